#pragma once
// Reading the reply to the activation request and deciding on it.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "update/http_byte_source.h"

namespace tollimar::http {

// Longest line of a reply, counted up to but not including its LF (a CR
// before the LF counts): the service's own limit for every line it reads.
inline constexpr std::size_t kLineLimit = 16384;

// Largest body a completed reply may carry. The service answers with short
// messages; a broken or hostile server must not be able to exhaust memory.
inline constexpr std::size_t kBodyLimit = 1048576;

// Largest header block (its lines without their line ends), for the same
// reason: the line limit alone does not bound the number of lines.
inline constexpr std::size_t kHeaderBlockLimit = 1048576;

// A failing reply's body is read and discarded, but only while data keeps
// coming: the exchange gives up after this long without any.
inline constexpr std::chrono::milliseconds kFailingBodyIdleLimit{2000};

// How reading a reply ended: the body of a reply that completes the exchange,
// or a short description of why the exchange fails.
struct ReplyOutcome {
  std::optional<std::string> body;  // set when the exchange completes
  std::string failure;              // set when it does not
};

// Reads one reply from source (status line, again after each interim 100,
// header block, body) and decides on it.
ReplyOutcome ReadReply(ByteSource& source);

}  // namespace tollimar::http
