#pragma once
// The exchange's connection: a non-blocking TCP socket whose every wait is
// bounded by poll(). Failures throw EActivationFailed.
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string_view>

#include "update/http_byte_source.h"

namespace tollimar::http {

using Clock = std::chrono::steady_clock;

// Owns a file descriptor and closes it on every path.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Limits of every wait on a connection.
struct WaitLimits {
  std::chrono::milliseconds idle;  // for one wait
  Clock::time_point deadline;      // for the whole exchange
};

// Opens one TCP connection, waiting until it is up, `connectTimeout` has
// passed or the deadline has come.
UniqueFd ConnectTcp(in_addr address, std::uint16_t port, std::chrono::milliseconds connectTimeout,
                    Clock::time_point deadline);

// Writes all of bytes; a write the system takes whole is one write.
void SendAll(int fd, std::string_view bytes, const WaitLimits& limits);

// The receiving side of a connection as a byte source.
class SocketSource final : public ByteSource {
 public:
  SocketSource(int fd, WaitLimits limits) : fd_(fd), limits_(limits) {}
  ReadResult Read(char* buffer, std::size_t capacity) override;
  void ShortenIdleLimit(std::chrono::milliseconds limit) override;

 private:
  int fd_;
  WaitLimits limits_;
};

}  // namespace tollimar::http
