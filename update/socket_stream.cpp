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

constexpr const char* kOutOfTime = "the exchange ran out of time";
constexpr const char* kQuiet = "the connection went quiet";

// Meant for kIdle and kDeadline only: any other end would read as quiet, so callers handle kFailed
// separately.
const char* TimeOutReason(WaitEnd wait) { return wait == WaitEnd::kDeadline ? kOutOfTime : kQuiet; }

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

  // connectTimeout stands in for the idle limit here, beside the overall deadline.
  const WaitEnd wait = WaitForDescriptor(socket.get(), POLLOUT, {connectTimeout, deadline});
  if (wait == WaitEnd::kIdle || wait == WaitEnd::kDeadline) return {{}, {"the connection was not accepted in time"}};
  if (wait == WaitEnd::kFailed) return {{}, {"cannot wait for the connection", errno}};
  // Writable means only that the attempt has ended, and a refused one ends that way too. SO_ERROR
  // tells which: 0 when connected, ECONNREFUSED for a closed port.
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  if (error != 0) return {{}, {"cannot connect", error}};
  return {std::move(socket), {}};
}

SocketError SendError(const SendResult& result) {
  switch (result.end) {
    case SendEnd::kSent:
      break;
    case SendEnd::kIdle:
      return {kQuiet};
    case SendEnd::kDeadline:
      return {kOutOfTime};
    case SendEnd::kSendFailed:
      return {"cannot send", result.systemError};
    case SendEnd::kWaitFailed:
      return {"cannot wait to send", result.systemError};
  }
  // An empty error stands for success.
  return {};
}

ReadResult SocketSource::read(char* buffer, std::size_t capacity) {
  for (;;) {
    // A server that never stops sending (interim replies without end, say)
    // never makes a read wait, so the deadline is checked here as well.
    if (Clock::now() >= limits_.deadline) return {ReadStatus::kTimedOut, 0, kOutOfTime};
    const ssize_t got = ::recv(fd_, buffer, capacity, 0);
    if (got > 0) return {ReadStatus::kData, static_cast<std::size_t>(got)};
    if (got == 0) return {ReadStatus::kClosed};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {ReadStatus::kFailed, 0, "cannot receive", errno};
    const WaitEnd wait = WaitForDescriptor(fd_, POLLIN, limits_);
    if (wait == WaitEnd::kIdle || wait == WaitEnd::kDeadline) return {ReadStatus::kTimedOut, 0, TimeOutReason(wait)};
    if (wait == WaitEnd::kFailed) return {ReadStatus::kFailed, 0, "cannot wait to receive", errno};
  }
}

void SocketSource::shortenIdleLimit(std::chrono::milliseconds limit) {
  limits_.idle = std::min(limits_.idle, limit);
}

}  // namespace tollimar::http
