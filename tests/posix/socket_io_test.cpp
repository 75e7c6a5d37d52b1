// Whole writes and bounded waits on a socket, over a socket pair whose
// buffers are kept small so that the writer fills them quickly.
#include "posix/socket_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "posix/unique_fd.h"

namespace tollimar {
namespace {

using namespace std::chrono_literals;

struct SocketPair {
  UniqueFd writer;  // non-blocking, as the program's sockets are
  UniqueFd reader;
};

SocketPair SmallSocketPair() {
  int ends[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  SocketPair pair{UniqueFd(ends[0]), UniqueFd(ends[1])};
  const int size = 4096;
  ::setsockopt(pair.writer.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(pair.reader.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::fcntl(pair.writer.get(), F_SETFL, ::fcntl(pair.writer.get(), F_GETFL) | O_NONBLOCK);
  return pair;
}

// Bytes that show where each came from, so that a piece sent twice or left
// out does not go unnoticed.
std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

WaitLimits Limits(std::chrono::milliseconds idle, std::chrono::milliseconds deadline) {
  return {idle, Clock::now() + deadline};
}

TEST(SendAll, DeliversEveryByteInOrderThroughPartialWrites) {
  SocketPair pair = SmallSocketPair();
  const std::string bytes = Pattern(1 << 20);
  std::string received;
  std::thread reader([&received, fd = pair.reader.get()] {
    char buffer[1500];
    for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) != 0;) {
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) break;
      received.append(buffer, static_cast<std::size_t>(count));
    }
  });
  const SendResult result = SendAll(pair.writer.get(), bytes, Limits(10s, 60s));
  pair.writer.close();
  reader.join();
  EXPECT_EQ(result.end, SendEnd::kSent);
  EXPECT_EQ(received.size(), bytes.size());
  EXPECT_TRUE(received == bytes);
}

// A peer that stops reading ends the write by whichever limit comes first;
// one that has gone ends it at once, without a SIGPIPE.
TEST(SendAll, EndsAtTheFirstLimitOrWhenThePeerHasGone) {
  const struct {
    const char* name;
    bool peerGone;
    std::chrono::milliseconds idle;
    std::chrono::milliseconds deadline;
    SendEnd end;
    int systemError;
  } cases[] = {
      {"quiet for the idle limit", false, 100ms, 60s, SendEnd::kIdle, 0},
      {"the deadline before the idle limit", false, 60s, 100ms, SendEnd::kDeadline, 0},
      {"the peer gone", true, 60s, 60s, SendEnd::kSendFailed, EPIPE},
  };
  // A SIGPIPE would end the test program here.
  const auto previous = ::signal(SIGPIPE, SIG_DFL);
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    SocketPair pair = SmallSocketPair();
    if (row.peerGone) pair.reader.close();
    const auto start = Clock::now();
    const SendResult result = SendAll(pair.writer.get(), Pattern(1 << 20), Limits(row.idle, row.deadline));
    EXPECT_EQ(result.end, row.end);
    EXPECT_EQ(result.systemError, row.systemError);
    EXPECT_LT(Clock::now() - start, 30s);
  }
  ::signal(SIGPIPE, previous);
}

// A signal that interrupts a wait does not end it: the write still ends by
// its idle limit, not as a failed wait.
TEST(SendAll, SignalDuringTheWaitIsNoFailure) {
  struct sigaction ignoring {};
  ignoring.sa_handler = [](int) {};
  sigemptyset(&ignoring.sa_mask);
  ignoring.sa_flags = 0;  // no SA_RESTART: poll() returns EINTR
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGALRM, &ignoring, &previous), 0);
  SocketPair pair = SmallSocketPair();
  itimerval timer{};
  timer.it_value.tv_usec = 50000;
  timer.it_interval.tv_usec = 50000;
  ASSERT_EQ(::setitimer(ITIMER_REAL, &timer, nullptr), 0);
  const SendResult result = SendAll(pair.writer.get(), Pattern(1 << 20), Limits(300ms, 60s));
  const itimerval stop{};
  ::setitimer(ITIMER_REAL, &stop, nullptr);
  ::sigaction(SIGALRM, &previous, nullptr);
  EXPECT_EQ(result.end, SendEnd::kIdle);
  EXPECT_EQ(result.systemError, 0);
}

}  // namespace
}  // namespace tollimar
