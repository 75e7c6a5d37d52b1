#pragma once
// The one clock of the program's timed parts: CLOCK_BOOTTIME, which goes on
// while the machine sleeps. The monotonic clock stops during sleep, so a
// period measured on it would leave out the time asleep: a laptop that
// slept through most of an hour would wait almost another hour after
// waking. A part that needs the time is given a Now, which tests replace
// with a clock they move by hand.
#include <time.h>

#include <chrono>
#include <functional>

namespace tollimar {

struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return time_point(std::chrono::seconds{now.tv_sec} + std::chrono::nanoseconds{now.tv_nsec});
  }
};

using Clock = BootClock;
// Where a timed part reads the time.
using Now = std::function<Clock::time_point()>;

}  // namespace tollimar
