#pragma once
// A timer in the manner of a message-based one: a period in milliseconds, held
// as an unsigned 32-bit number, and an enabled flag. While it is enabled with
// a period other than 0, it ticks once a period, through the event loop. The
// counting is tollimar::Countdown's, on the clock that goes on while the
// machine sleeps; this object arms a timer on that same clock for it (a
// timerfd on CLOCK_BOOTTIME, watched by the event loop), so that a tick that
// fell due during sleep comes as soon as the machine wakes. Qt's own timers
// run on the monotonic clock, which stops during sleep.
#include <QObject>

#include <chrono>
#include <cstdint>

#include "posix/unique_fd.h"
#include "update/countdown.h"

class QSocketNotifier;

class MessageTimer : public QObject {
  Q_OBJECT

 public:
  static constexpr std::uint32_t kDesignPeriod = tollimar::Countdown::kDesignPeriod;

  // Disabled, with the design period.
  explicit MessageTimer(QObject* parent = nullptr);
  // Counts down in steps of at most longestStep, so tests can make a short
  // period take several steps.
  MessageTimer(std::chrono::milliseconds longestStep, QObject* parent);
  ~MessageTimer() override;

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
  bool isActive() const noexcept { return armed_.count() != 0; }
  // Time to the next tick, rounded up; -1 ms when no countdown is running.
  std::chrono::milliseconds remainingTime() const { return countdown_.remainingTime(); }
  // The interval the underlying timer is armed with; 0 when not running.
  std::chrono::milliseconds armedInterval() const noexcept { return armed_; }

 signals:
  void tick();

 private:
  void restart();
  void stop() noexcept;
  bool arm();
  void expired();

  tollimar::Countdown countdown_;
  tollimar::UniqueFd timer_;  // made at the first start, kept for the timer's life
  QSocketNotifier* notifier_ = nullptr;
  std::chrono::milliseconds armed_{0};
};
