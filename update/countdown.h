#pragma once
// The periodic update's countdown, without Qt: a period in milliseconds, held
// as an unsigned 32-bit number, and an enabled flag. While it is enabled with
// a period other than 0, it falls due once a period, counted from a fixed
// deadline. The deadline is on the boot clock, which goes on while the
// machine sleeps: a tick that fell due during sleep is due at waking. The
// caller owns the actual timer (a timer on the same clock in the window): it
// arms it for nextStep() and calls onTimer() each time it fires.
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include "posix/clock.h"

namespace tollimar {

class Countdown {
 public:
  // The design state: disabled, one hour.
  static constexpr std::uint32_t kDesignPeriod = 3'600'000;
  // The timer takes any period whole, so the program wakes once a tick. A
  // countdown may still be given a shorter longest step (tests do, to make
  // a short period take several): a longer period is then counted down in
  // steps of at most that length, each measured from the same fixed
  // deadline, so the steps add no error.
  static constexpr std::chrono::milliseconds kLongestStep{std::numeric_limits<std::uint32_t>::max()};

  // Disabled, with the design period. longestStep is bounded to 1 ms ..
  // kLongestStep; now is the clock (tests pass their own).
  explicit Countdown(std::chrono::milliseconds longestStep = kLongestStep, Now now = Clock::now);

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

  // The interval to arm the timer with for what remains: rounded up, so that
  // it never fires before the deadline, and no longer than the longest step.
  // nullopt when the countdown does not run.
  std::optional<std::chrono::milliseconds> nextStep() const;

  // The timer has fired. True when the deadline has come: a tick is due. The
  // next deadline is one period after this one; if that has passed too (the
  // thread was blocked), the ticks that fell due meanwhile collapse into this
  // one and the countdown starts afresh from now: one tick, never a burst.
  // The same holds for ticks that fell due while the machine slept.
  // False when one step of a long countdown is over, or the timer woke early.
  bool onTimer();

  // Time to the deadline, rounded up; -1 ms when the countdown does not run.
  std::chrono::milliseconds remainingTime() const;

 private:
  void restart();

  std::chrono::milliseconds longestStep_;
  Now now_;
  std::uint32_t period_ = kDesignPeriod;
  bool enabled_ = false;
  bool running_ = false;
  Clock::time_point deadline_{};
};

}  // namespace tollimar
