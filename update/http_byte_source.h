#pragma once
// Where the reply reader gets its bytes: the connection in the program, a
// byte string in tests and fuzzing.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace tollimar::http {

// What one read from a byte source gave.
enum class ReadStatus {
  kData,      // one or more bytes
  kClosed,    // the peer closed its side in order: no more bytes will come
  kTimedOut,  // nothing arrived within the source's time limits
  kFailed,    // any other error, such as a connection reset
};

struct ReadResult {
  ReadStatus status;
  std::size_t count = 0;         // bytes stored, with kData
  std::string_view reason = {};  // short cause, with kTimedOut and kFailed
  int systemError = 0;           // the system's error number (errno) behind kFailed, if any
};

// A failure's description: the reason, and after it the system's words for
// its error number when there is one ("cannot connect: Connection refused").
inline std::string DescribeFailure(std::string_view reason, int systemError) {
  std::string text(reason);
  if (systemError != 0) text.append(": ").append(std::strerror(systemError));
  return text;
}

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Stores between 1 and capacity bytes (capacity >= 1) at buffer and
  // returns kData, or returns one of the other statuses. Waits no longer than
  // the source's own limits allow.
  virtual ReadResult read(char* buffer, std::size_t capacity) = 0;
  // From now on, gives up when nothing arrives for `limit`, if that is
  // shorter than the source's own idle limit. A byte string never waits.
  virtual void shortenIdleLimit(std::chrono::milliseconds limit) { (void)limit; }
};

// A byte string handed out in pieces of at most pieceSize bytes (whole by
// default), then `end` for every further read.
class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string bytes, std::size_t pieceSize = SIZE_MAX,
                        ReadStatus end = ReadStatus::kClosed)
      : bytes_(std::move(bytes)), pieceSize_(std::max<std::size_t>(pieceSize, 1)), end_(end) {}

  ReadResult read(char* buffer, std::size_t capacity) override {
    if (offset_ == bytes_.size()) {
      return {end_, 0, end_ == ReadStatus::kClosed ? "" : "the byte string ended in an error"};
    }
    const std::size_t count = std::min({capacity, pieceSize_, bytes_.size() - offset_});
    std::memcpy(buffer, bytes_.data() + offset_, count);
    offset_ += count;
    return {ReadStatus::kData, count};
  }

 private:
  std::string bytes_;
  std::size_t pieceSize_;
  ReadStatus end_;
  std::size_t offset_ = 0;
};

}  // namespace tollimar::http
