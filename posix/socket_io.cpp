#include "posix/socket_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace tollimar {

void PauseBefore(Clock::time_point deadline, std::chrono::milliseconds longest, const Now& now) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now());
  ::poll(nullptr, 0, static_cast<int>(std::clamp(left, std::chrono::milliseconds{0}, longest).count()));
}

WaitEnd WaitForDescriptor(int fd, short events, const WaitLimits& limits) {
  const Clock::time_point until = std::min(Clock::now() + limits.idle, limits.deadline);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return until == limits.deadline ? WaitEnd::kDeadline : WaitEnd::kIdle;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready > 0) return WaitEnd::kReady;
    if (ready < 0 && errno != EINTR) return WaitEnd::kFailed;
  }
}

SendResult SendAll(int fd, std::string_view bytes, const WaitLimits& limits) {
  while (!bytes.empty()) {
    if (Clock::now() >= limits.deadline) return {SendEnd::kDeadline};
    // MSG_NOSIGNAL: a reset peer is an error here, not a SIGPIPE that ends the program.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {SendEnd::kSendFailed, errno};
    switch (WaitForDescriptor(fd, POLLOUT, limits)) {
      case WaitEnd::kReady:
        break;
      case WaitEnd::kIdle:
        return {SendEnd::kIdle};
      case WaitEnd::kDeadline:
        return {SendEnd::kDeadline};
      case WaitEnd::kFailed:
        return {SendEnd::kWaitFailed, errno};
    }
  }
  return {};
}

}  // namespace tollimar
