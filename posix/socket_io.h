#pragma once
// Bounded waits and writes on a non-blocking socket, and bounded pauses. Every wait is a poll()
// with a limit; a signal that interrupts one is no failure, the wait goes on
// within the same limits. The exchange's connection goes through these, and
// the lock file's tries are paced by PauseBefore.
#include <chrono>
#include <string_view>

#include "posix/clock.h"

namespace tollimar {

// The limits of the waits on a socket: no single wait longer than idle, and
// none past deadline.
struct WaitLimits {
  std::chrono::milliseconds idle;
  Clock::time_point deadline;
};

// How a wait ended.
enum class WaitEnd {
  kReady,     // ready for the events asked for, or in error, or hung up
  kIdle,      // the idle limit passed first
  kDeadline,  // the deadline came first
  kFailed,    // poll() failed: errno says why
};

// Waits until fd is ready for events (POLLIN, POLLOUT), within limits.
WaitEnd WaitForDescriptor(int fd, short events, const WaitLimits& limits);

// Sleeps for longest, or less where deadline on now's clock comes first: the
// pause between two tries of something that must be tried again.
void PauseBefore(Clock::time_point deadline, std::chrono::milliseconds longest, const Now& now = Clock::now);

// How writing ended.
enum class SendEnd {
  kSent,        // every byte went
  kIdle,        // the socket took nothing for the idle limit
  kDeadline,    // the deadline came with bytes still to go
  kSendFailed,  // send() failed (a closed or reset peer): systemError says why
  kWaitFailed,  // poll() failed: systemError says why
};

struct SendResult {
  SendEnd end = SendEnd::kSent;
  int systemError = 0;  // errno, with kSendFailed and kWaitFailed

  bool sent() const noexcept { return end == SendEnd::kSent; }
};

// Writes all of bytes to the non-blocking socket fd, waiting within limits
// while its buffer is full; a write the system takes whole is one write. A
// peer that has gone is a failure (EPIPE), never a SIGPIPE.
SendResult SendAll(int fd, std::string_view bytes, const WaitLimits& limits);

}  // namespace tollimar
