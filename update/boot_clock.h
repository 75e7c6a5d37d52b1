#pragma once
// A clock that goes on while the machine sleeps (CLOCK_BOOTTIME). The
// monotonic clock stops during sleep, so a period measured on it would
// leave out the time asleep: a laptop that slept through most of an hour
// would wait almost another hour after waking.
#include <time.h>

#include <chrono>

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

}  // namespace tollimar
