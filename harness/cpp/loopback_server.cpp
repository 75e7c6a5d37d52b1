#include "harness/cpp/loopback_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace tollimar::test {
namespace {

using Clock = std::chrono::steady_clock;

// Bound of every wait inside a step (for a whole request, for room to send,
// for the client to close after ours): a test never hangs on its server.
constexpr std::chrono::milliseconds kStepLimit{10000};

[[noreturn]] void Fail(const char* what) { throw std::runtime_error(std::string(what) + ": " + std::strerror(errno)); }

// Asks the kernel which port it picked when the socket was bound to port 0, so the socket must be
// bound already.
std::uint16_t BoundPort(int socket) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) Fail("getsockname");
  return ntohs(address.sin_port);
}

// The socket is bound but not listening: the server calls listen() itself after setting its
// options, and RefusingPort leaves it out. The caller owns the descriptor.
int BoundLoopbackSocket() {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) Fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;  // an ephemeral port
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(socket);
    Fail("bind");
  }
  return socket;
}

// The path is appended as it stands, so it needs its own leading slash.
std::string LoopbackAddress(std::uint16_t port, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

// ASCII only, so the header match does not depend on the locale.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// True once the bytes hold a request head and the body its Content-Length announces.
bool HoldsWholeRequest(const std::string& bytes) {
  const std::size_t headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string::npos) return false;
  std::size_t length = 0;
  constexpr std::string_view kName = "\r\ncontent-length:";
  // Each match is the line break before a header line. Stopping at headEnd keeps a body that
  // contains "Content-Length:" from being taken for a header.
  for (std::size_t at = 0; (at = bytes.find("\r\n", at)) < headEnd; at += 2) {
    if (bytes.size() - at < kName.size() ||
        !std::equal(kName.begin(), kName.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char want, char got) { return want == Lower(got); })) {
      continue;
    }
    for (std::size_t digit = at + kName.size(); digit < headEnd; ++digit) {
      if (bytes[digit] >= '0' && bytes[digit] <= '9') {
        length = length * 10 + static_cast<std::size_t>(bytes[digit] - '0');
      } else if (bytes[digit] != ' ') {
        break;
      }
    }
    break;
  }
  // Without a Content-Length the head alone is enough. For "POST / HTTP/1.0", then
  // "Content-Length: 11", headEnd is 35, so the request is whole at 35 + 4 + 11 = 50 bytes.
  return bytes.size() >= headEnd + 4 + length;
}

// One connection being served: its socket, the stop signal, and its log.
class Session {
 public:
  Session(int fd, int wake) : fd_(fd), wake_(wake) {}
  ~Session() { ::close(fd_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  ConnectionLog log;

  // Runs one step; false when the script ends with it.
  bool Run(const ServerStep& step) {
    switch (step.kind) {
      case ServerStep::Kind::kAwaitRequest:
        return WaitWhile([this] { return !HoldsWholeRequest(log.received); }, Clock::now() + kStepLimit);
      case ServerStep::Kind::kAwaitBytes:
        // The count runs from the start of the connection, not from this step: after a 50-byte
        // request, a count of 60 waits for 10 more bytes.
        return WaitWhile([&] { return log.received.size() < step.count; }, Clock::now() + kStepLimit);
      case ServerStep::Kind::kSend:
        for (std::size_t i = 0; i < step.count; ++i) {
          if (!SendAll(step.bytes)) return false;
          // The pause follows each send, the last one too: three sends with 50 ms pauses take at
          // least 150 ms. Input is still recorded meanwhile.
          if (step.pause.count() > 0 && !WaitWhile([] { return true; }, Clock::now() + step.pause)) return false;
        }
        return true;
      case ServerStep::Kind::kPause:
        return WaitWhile([] { return true; }, Clock::now() + step.pause);
      case ServerStep::Kind::kClose:
        CloseInOrder();
        return false;
      case ServerStep::Kind::kReset: {
        // Lingering switched on with a time of zero makes close() drop the connection with RST
        // instead of FIN.
        const linger abort{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        return false;  // the destructor's close sends the reset
      }
    }
    return false;
  }

  // Sends FIN, then reads until the client closes too, so that no request
  // byte is left unread (which would turn our close into a reset).
  void CloseInOrder() {
    ::shutdown(fd_, SHUT_WR);
    // One deadline for the whole drain; arriving data does not renew it.
    const Clock::time_point until = Clock::now() + kStepLimit;
    while (Wait(until, false) == Event::kData) {
    }
  }

  bool stopping() const { return stopping_; }

 private:
  enum class Event { kTimeout, kData, kWritable, kEnd, kStop };

  // One wait for data, or for room to send when wantWrite, until `until`.
  Event Wait(Clock::time_point until, bool wantWrite) {
    for (;;) {
      // Rounded up, so that 0.3 ms left waits 1 ms rather than timing out early, and held at zero
      // or above, because poll() takes a negative timeout as no limit.
      const auto left = std::max<std::chrono::milliseconds::rep>(
          0, std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count());
      const short events = static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0));
      pollfd fds[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
      const int ready = ::poll(fds, 2, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return Event::kTimeout;
      // Looked at before the socket, so a busy client cannot delay a stop. The byte is left in the
      // pipe on purpose: Serve() polls the same end and must see it too.
      if (fds[1].revents != 0) {
        stopping_ = true;
        return Event::kStop;
      }
      // Input is taken before room to send is reported, so a client that sends while we do is
      // still recorded. Hang-ups and errors also go through recv(), which tells them from
      // remaining data.
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buffer[65536];
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got > 0) {
          log.received.append(buffer, static_cast<std::size_t>(got));
          return Event::kData;
        }
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        return Event::kEnd;
      }
      if ((fds[0].revents & POLLOUT) != 0) return Event::kWritable;
    }
  }

  // Records what arrives while `waiting()` holds, until `until`. False when
  // the client hung up or the server is stopping.
  template <typename Predicate>
  bool WaitWhile(Predicate waiting, Clock::time_point until) {
    while (waiting()) {
      switch (Wait(until, false)) {
        case Event::kTimeout:
          // Running out of time is no failure: a pause ends this way, and an await step that got
          // too little lets the script go on.
          return true;
        case Event::kEnd:
          // A client that only shuts down its sending side also counts, since recv() returns 0 for
          // both.
          log.clientHungUp = true;
          return false;
        case Event::kStop:
          return false;
        case Event::kData:
        case Event::kWritable:
          break;
      }
    }
    return true;
  }

  // Sends everything or returns false. The socket does not block, so a full send buffer leads to
  // Wait(), where input and the stop signal are still noticed.
  bool SendAll(std::string_view bytes) {
    Clock::time_point until = Clock::now() + kStepLimit;
    while (!bytes.empty()) {
      // Without MSG_NOSIGNAL, writing to a client that has gone would raise SIGPIPE and by default
      // end the whole test process.
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(sent));
        // Progress renews the limit, so a slow reader may take longer than kStepLimit in total,
        // but not stall that long.
        until = Clock::now() + kStepLimit;
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        log.clientHungUp = true;  // EPIPE or ECONNRESET: the client is gone
        return false;
      }
      switch (Wait(until, true)) {
        case Event::kTimeout:
        case Event::kStop:
          return false;
        case Event::kEnd:
          log.clientHungUp = true;
          return false;
        case Event::kData:
        case Event::kWritable:
          break;
      }
    }
    return true;
  }

  int fd_;
  int wake_;
  bool stopping_ = false;
};

}  // namespace

ServerStep AwaitRequest() { return {ServerStep::Kind::kAwaitRequest, {}}; }
ServerStep AwaitBytes(std::size_t total) { return {ServerStep::Kind::kAwaitBytes, {}, total}; }
ServerStep Send(std::string bytes) { return {ServerStep::Kind::kSend, std::move(bytes)}; }
ServerStep Trickle(std::string bytes, std::size_t times, std::chrono::milliseconds pause) {
  return {ServerStep::Kind::kSend, std::move(bytes), times, pause};
}
ServerStep Pause(std::chrono::milliseconds length) { return {ServerStep::Kind::kPause, {}, 1, length}; }
ServerStep Close() { return {ServerStep::Kind::kClose, {}}; }
ServerStep Reset() { return {ServerStep::Kind::kReset, {}}; }

LoopbackServer::LoopbackServer(ServerScript script, ServerSocketOptions options)
    : LoopbackServer(std::vector<ServerScript>{std::move(script)}, options) {}

LoopbackServer::LoopbackServer(std::vector<ServerScript> scripts, ServerSocketOptions options)
    : scripts_(std::move(scripts)) {
  // Serve() indexes with size() - 1, which would wrap around on an empty list. The empty script
  // put in closes the connection in order at once.
  if (scripts_.empty()) scripts_.emplace_back();
  listener_ = BoundLoopbackSocket();
  // Set on the listener before listen(), so that accepted connections start
  // with it and announce a window to match from their first segment.
  if (options.receiveBuffer > 0 &&
      ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer, sizeof options.receiveBuffer) != 0) {
    Fail("setsockopt SO_RCVBUF");
  }
  if (options.maxSegment > 0 &&
      ::setsockopt(listener_, IPPROTO_TCP, TCP_MAXSEG, &options.maxSegment, sizeof options.maxSegment) != 0) {
    Fail("setsockopt TCP_MAXSEG");
  }
  if (::listen(listener_, 16) != 0) Fail("listen");
  port_ = BoundPort(listener_);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) Fail("pipe2");
  wakeRead_ = wake[0];
  wakeWrite_ = wake[1];
  // Started last, because Serve() uses the listener and the pipe as soon as it runs. Clients may
  // connect before it first polls: listen() already queues them.
  thread_ = std::thread([this] { Serve(); });
}

LoopbackServer::~LoopbackServer() {
  const char stop = 's';
  (void)!::write(wakeWrite_, &stop, 1);
  // The thread must be finished before the descriptors are closed, as it may still be polling
  // them.
  thread_.join();
  ::close(listener_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

std::string LoopbackServer::Address(std::string_view path) const { return LoopbackAddress(port_, path); }

// Counts connections that are over, not merely accepted. False when the limit passes with fewer
// than count.
bool LoopbackServer::WaitForConnections(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return handled_.wait_for(lock, limit, [&] { return logs_.size() >= count; });
}

std::size_t LoopbackServer::ConnectionsHandled() const {
  std::lock_guard lock(mutex_);
  return logs_.size();
}

// Returns a copy, so the caller can read it without the lock while the thread adds more; an index
// not reached yet gives an empty log.
ConnectionLog LoopbackServer::Connection(std::size_t index) const {
  std::lock_guard lock(mutex_);
  return index < logs_.size() ? logs_[index] : ConnectionLog{};
}

void LoopbackServer::Serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (connection < 0) continue;
    // Connection n gets script n, and the last script repeats: with two scripts, connections 0, 1,
    // 2, 3 run scripts 0, 1, 1, 1. The lock is not held while a script runs, so other threads can
    // query meanwhile.
    ConnectionLog log = RunScript(connection, scripts_[std::min(ConnectionsHandled(), scripts_.size() - 1)]);
    {
      std::lock_guard lock(mutex_);
      logs_.push_back(std::move(log));
    }
    handled_.notify_all();
  }
}

ConnectionLog LoopbackServer::RunScript(int connection, const ServerScript& script) {
  Session session(connection, wakeRead_);
  bool goOn = true;
  for (const ServerStep& step : script) {
    goOn = session.Run(step);
    if (!goOn) break;
  }
  // A script that runs out without Close or Reset still ends with an orderly close. After a false
  // step the session's destructor just closes the socket.
  if (goOn) session.CloseInOrder();
  // The log is moved out before the destructor closes the socket, and Serve() stores it after
  // that, so a logged connection is already closed on our side.
  return std::move(session.log);
}

// With no listen() on the bound socket, connection attempts are refused, and holding it keeps the
// port from being given to another program. The port is read from socket_, which therefore has to
// be initialised first.
RefusingPort::RefusingPort() : socket_(BoundLoopbackSocket()), port_(BoundPort(socket_)) {}

RefusingPort::~RefusingPort() { ::close(socket_); }

std::string RefusingPort::Address(std::string_view path) const { return LoopbackAddress(port_, path); }

}  // namespace tollimar::test
