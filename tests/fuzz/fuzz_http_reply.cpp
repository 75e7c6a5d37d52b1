// libFuzzer target: arbitrary server bytes through the reply reader.
//
// The first byte chooses how the bytes arrive (the size of each read, and
// how the source ends after them); the rest is what the server sends. The
// same bytes are then read again in one piece: how a reply is split into
// reads must never change how the exchange ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <string>

#include "update/http_byte_source.h"
#include "update/http_reply.h"

namespace {

using tollimar::http::kBodyLimit;
using tollimar::http::ReadReply;
using tollimar::http::ReadStatus;
using tollimar::http::ReplyOutcome;
using tollimar::http::StringSource;

constexpr std::size_t kPieceSizes[8] = {SIZE_MAX, 1, 2, 3, 7, 64, 4095, 65537};
constexpr ReadStatus kEnds[4] = {ReadStatus::kClosed, ReadStatus::kFailed, ReadStatus::kTimedOut,
                                 ReadStatus::kClosed};

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "reply reader: %s\n", what);
  std::abort();
}

void CheckOutcome(const ReplyOutcome& outcome, std::size_t inputSize) {
  if (outcome.body.has_value() == !outcome.failure.empty()) {
    Broken("an outcome must carry either a body or a reason for the failure");
  }
  if (outcome.body && outcome.body->size() > kBodyLimit) Broken("the body is over its limit");
  if (outcome.body && outcome.body->size() > inputSize) Broken("the body holds more than arrived");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  // The bytes are only ever read as chars.
  const std::string reply(reinterpret_cast<const char*>(data + 1), size - 1);
  const ReadStatus end = kEnds[(mode >> 3) & 3];

  StringSource split(reply, kPieceSizes[mode & 7], end);
  const ReplyOutcome outcome = ReadReply(split);
  CheckOutcome(outcome, reply.size());

  StringSource whole(reply, SIZE_MAX, end);
  const ReplyOutcome reference = ReadReply(whole);
  if (outcome.body != reference.body) Broken("the outcome depends on how the reply was split into reads");
  return 0;
}
