#pragma once
// A clock the window tests move by hand, and the wake timers armed on it
// (FormEnvironment's now and wakeTimers, MessageTimer's, NetworkWatch's):
// moving it on wakes each timer whose deadline it passes, at its deadline,
// earliest first. Nothing here sleeps.
#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "app/wake_timer.h"
#include "posix/clock.h"

class HandClock {
 public:
  using time_point = tollimar::Clock::time_point;
  using duration = tollimar::Clock::duration;

  // One wake timer on this clock.
  class Timer final : public WakeTimer {
   public:
    Timer(HandClock& clock, QObject* parent) : WakeTimer(parent), clock_(clock) { clock_.timers_.push_back(this); }
    ~Timer() override { std::erase(clock_.timers_, this); }
    bool wakeAt(time_point deadline) override {
      if (clock_.noTimers_) return false;
      deadline_ = deadline;
      return true;
    }
    void cancel() override { deadline_.reset(); }
    std::optional<time_point> deadline() const { return deadline_; }
    void wake() {
      deadline_.reset();
      emit woke();
    }

   private:
    HandClock& clock_;
    std::optional<time_point> deadline_;
  };

  tollimar::Now now() {
    return [this] { return now_; };
  }
  WakeTimers wakeTimers() {
    return [this](QObject* parent) -> WakeTimer* { return new Timer(*this, parent); };
  }
  time_point time() const { return now_; }

  // The event loop runs for length: every wake falls due on time, the ones
  // armed by a wake's handler included.
  void run(duration length) {
    const time_point end = now_ + length;
    while (Timer* next = soonestDueBy(end)) {
      now_ = std::max(now_, *next->deadline());
      next->wake();
    }
    now_ = end;
  }
  template <typename Rep, typename Period>
  void run(std::chrono::duration<Rep, Period> length) {
    run(std::chrono::duration_cast<duration>(length));
  }

  // The thread is held up, or the machine asleep, for length: the timers
  // that fell due meanwhile wake once each, at its end.
  void jump(duration length) {
    now_ += length;
    std::vector<Timer*> due;
    for (Timer* timer : timers_) {
      if (timer->deadline() && *timer->deadline() <= now_) due.push_back(timer);
    }
    std::sort(due.begin(), due.end(), [](Timer* a, Timer* b) { return *a->deadline() < *b->deadline(); });
    for (Timer* timer : due) {
      if (std::find(timers_.begin(), timers_.end(), timer) != timers_.end() && timer->deadline()) timer->wake();
    }
  }

  // The deadline of the soonest wake armed; nothing when none is.
  std::optional<time_point> soonestWake() const {
    std::optional<time_point> soonest;
    for (const Timer* timer : timers_) {
      if (timer->deadline() && (!soonest || *timer->deadline() < *soonest)) soonest = timer->deadline();
    }
    return soonest;
  }

  // From now on no timer can be armed, as when the system gives none.
  void refuseTimers(bool refuse = true) { noTimers_ = refuse; }

 private:
  Timer* soonestDueBy(time_point end) const {
    Timer* soonest = nullptr;
    for (Timer* timer : timers_) {
      if (timer->deadline() && *timer->deadline() <= end &&
          (soonest == nullptr || *timer->deadline() < *soonest->deadline())) {
        soonest = timer;
      }
    }
    return soonest;
  }

  time_point now_{std::chrono::hours{1000}};
  std::vector<Timer*> timers_;
  bool noTimers_ = false;
};
