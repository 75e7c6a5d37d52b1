#include "update/socket_stream.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <utility>

namespace tollimar::http {
namespace {

enum class Wait { kReady, kIdle, kDeadline, kError };

// Waits for `events` on fd, at most `idle` and never past the deadline.
Wait WaitFor(int fd, short events, std::chrono::milliseconds idle, Clock::time_point deadline) {
  const Clock::time_point until = std::min(Clock::now() + idle, deadline);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return until == deadline ? Wait::kDeadline : Wait::kIdle;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready > 0) return Wait::kReady;
    if (ready < 0 && errno != EINTR) return Wait::kError;
  }
}

const char* TimeOutReason(Wait wait) {
  return wait == Wait::kDeadline ? "the exchange ran out of time" : "the connection went quiet";
}

}  // namespace

Connection ConnectTcp(in_addr address, std::uint16_t port, std::chrono::milliseconds connectTimeout,
                      Clock::time_point deadline) {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return {{}, {"cannot create a socket", errno}};
  // The head and the body are two writes; without this the body would wait
  // for the acknowledgement of the head.
  const int on = 1;
  ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr = address;
  // sockaddr_in is passed as the generic sockaddr the call takes.
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) {
    return {std::move(socket), {}};
  }
  if (errno != EINPROGRESS) return {{}, {"cannot connect", errno}};

  const Wait wait = WaitFor(socket.get(), POLLOUT, connectTimeout, deadline);
  if (wait == Wait::kIdle || wait == Wait::kDeadline) return {{}, {"the connection was not accepted in time"}};
  if (wait == Wait::kError) return {{}, {"cannot wait for the connection", errno}};
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  if (error != 0) return {{}, {"cannot connect", error}};
  return {std::move(socket), {}};
}

SocketError SendAll(int fd, std::string_view bytes, const WaitLimits& limits) {
  while (!bytes.empty()) {
    if (Clock::now() >= limits.deadline) return {TimeOutReason(Wait::kDeadline)};
    // MSG_NOSIGNAL: a reset peer is an error here, not a SIGPIPE that ends the program.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {"cannot send", errno};
    const Wait wait = WaitFor(fd, POLLOUT, limits.idle, limits.deadline);
    if (wait == Wait::kIdle || wait == Wait::kDeadline) return {TimeOutReason(wait)};
    if (wait == Wait::kError) return {"cannot wait to send", errno};
  }
  return {};
}

ReadResult SocketSource::Read(char* buffer, std::size_t capacity) {
  for (;;) {
    // A server that never stops sending (interim replies without end, say)
    // never makes a read wait, so the deadline is checked here as well.
    if (Clock::now() >= limits_.deadline) return {ReadStatus::kTimedOut, 0, TimeOutReason(Wait::kDeadline)};
    const ssize_t got = ::recv(fd_, buffer, capacity, 0);
    if (got > 0) return {ReadStatus::kData, static_cast<std::size_t>(got)};
    if (got == 0) return {ReadStatus::kClosed};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {ReadStatus::kFailed, 0, "cannot receive", errno};
    const Wait wait = WaitFor(fd_, POLLIN, limits_.idle, limits_.deadline);
    if (wait == Wait::kIdle || wait == Wait::kDeadline) return {ReadStatus::kTimedOut, 0, TimeOutReason(wait)};
    if (wait == Wait::kError) return {ReadStatus::kFailed, 0, "cannot wait to receive", errno};
  }
}

void SocketSource::ShortenIdleLimit(std::chrono::milliseconds limit) {
  limits_.idle = std::min(limits_.idle, limit);
}

}  // namespace tollimar::http
