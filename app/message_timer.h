#pragma once
// A timer in the manner of a message-based one: a period in milliseconds, held
// as an unsigned 32-bit number, and an enabled flag. While it is enabled with
// a period other than 0, it ticks once a period, through the event loop. The
// counting is tollimar::Countdown's, on the clock that goes on while the
// machine sleeps; this object arms a wake timer on that same clock for its
// deadline, once per tick, so that a tick that fell due during sleep comes
// as soon as the machine wakes.
#include <QObject>

#include <chrono>
#include <cstdint>

#include "app/wake_timer.h"
#include "update/countdown.h"

class MessageTimer : public QObject {
  Q_OBJECT

 public:
  static constexpr std::uint32_t kDesignPeriod = tollimar::Countdown::kDesignPeriod;

  // Disabled, with the design period; on the boot clock with a real timer,
  // or on a test's clock and its wake timers.
  explicit MessageTimer(QObject* parent = nullptr);
  MessageTimer(const tollimar::Now& now, const WakeTimers& wakeTimers, QObject* parent);

  std::uint32_t period() const noexcept { return countdown_.period(); }
  bool isEnabled() const noexcept { return countdown_.isEnabled(); }

  // Setting the value already held changes nothing: a running countdown goes
  // on. A different value stops the timer and, if it is then enabled with a
  // period other than 0, starts a fresh countdown of one full period.
  // Throws std::runtime_error("Not enough timers available") when the system
  // gives no timer (no timerfd, or a thread without an event loop to watch
  // it); the timer then stays stopped.
  void setPeriod(std::uint32_t period);
  void setEnabled(bool enabled);

  // Whether a countdown is running.
  bool isActive() const noexcept { return countdown_.isRunning(); }
  // Time to the next tick, rounded up; -1 ms when no countdown is running.
  std::chrono::milliseconds remainingTime() const { return countdown_.remainingTime(); }

 signals:
  void tick();

 private:
  void restart();
  void woke();

  tollimar::Countdown countdown_;
  WakeTimer* wake_;
};
