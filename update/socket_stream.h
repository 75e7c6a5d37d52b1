#pragma once
// The exchange's connection: a non-blocking TCP socket whose every wait is
// bounded by poll(). Failures are values that keep the system's error number;
// the exchange turns them into its one error at its edge.
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "posix/socket_io.h"
#include "posix/unique_fd.h"
#include "update/http_byte_source.h"

namespace tollimar::http {

// Why a socket operation failed: a short reason and the system's error number
// (errno), 0 where a time limit ended it. Empty when nothing failed.
struct SocketError {
  std::string_view reason;
  int systemError = 0;

  explicit operator bool() const noexcept { return !reason.empty(); }
  std::string message() const { return DescribeFailure(reason, systemError); }
};

// A connected socket, or why there is none.
struct Connection {
  UniqueFd socket;
  SocketError error;
};

// Opens one TCP connection, waiting until it is up, `connectTimeout` has
// passed or the deadline has come.
Connection ConnectTcp(in_addr address, std::uint16_t port, std::chrono::milliseconds connectTimeout,
                      Clock::time_point deadline);

// The exchange's words for how a SendAll (posix/socket_io.h) ended: empty
// when every byte went.
SocketError SendError(const SendResult& result);

// The receiving side of a connection as a byte source. Its limits are the
// exchange's: idle for one wait, deadline for the whole exchange.
class SocketSource final : public ByteSource {
 public:
  SocketSource(int fd, WaitLimits limits) : fd_(fd), limits_(limits) {}
  ReadResult read(char* buffer, std::size_t capacity) override;
  void shortenIdleLimit(std::chrono::milliseconds limit) override;

 private:
  int fd_;
  WaitLimits limits_;
};

}  // namespace tollimar::http
