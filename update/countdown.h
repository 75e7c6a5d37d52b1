#pragma once
// The periodic update's countdown, without Qt: a period in milliseconds, held
// as an unsigned 32-bit number, and an enabled flag. While it is enabled with
// a period other than 0, it falls due once a period, counted from a fixed
// deadline. The deadline is on the boot clock, which goes on while the
// machine sleeps: a tick that fell due during sleep is due at waking. The
// caller owns the actual timer (a timer on the same clock in the window): it
// arms it for deadline() and calls onTimer() each time it fires.
#include <chrono>
#include <cstdint>
#include <optional>

#include "posix/clock.h"

namespace tollimar {

class Countdown {
 public:
  // The design state: disabled, one hour.
  static constexpr std::uint32_t kDesignPeriod = 3'600'000;
  // Disabled, with the design period; now is the clock (tests pass their own).
  explicit Countdown(Now now = Clock::now);

  std::uint32_t period() const noexcept { return period_; }
  bool isEnabled() const noexcept { return enabled_; }
  // Whether the countdown runs: enabled, a period other than 0, not halted.
  bool isRunning() const noexcept { return running_; }

  // Setting the value already held changes nothing and returns false: a
  // running countdown goes on. A different value returns true and starts a
  // fresh countdown of one full period if the countdown is then enabled with
  // a period other than 0, or stops it.
  bool setPeriod(std::uint32_t period);
  bool setEnabled(bool enabled);

  // Stops the countdown while it stays enabled: its timer could not be armed.
  void halt() noexcept { running_ = false; }

  // When the timer is to fire next; nullopt when the countdown does not run.
  std::optional<Clock::time_point> deadline() const;

  // The timer has fired. True when the deadline has come: a tick is due. The
  // next deadline is one period after this one; if that has passed too (the
  // thread was blocked), the ticks that fell due meanwhile collapse into this
  // one and the countdown starts afresh from now: one tick, never a burst.
  // The same holds for ticks that fell due while the machine slept.
  // False when the timer woke early.
  bool onTimer();

  // Time to the deadline, rounded up; -1 ms when the countdown does not run.
  std::chrono::milliseconds remainingTime() const;

 private:
  void restart();

  Now now_;
  std::uint32_t period_ = kDesignPeriod;
  bool enabled_ = false;
  bool running_ = false;
  Clock::time_point deadline_{};
};

}  // namespace tollimar
