#pragma once
// A timer in the manner of a message-based one: a period in milliseconds, held
// as an unsigned 32-bit number, and an enabled flag. While it is enabled with
// a period other than 0, it ticks once a period, through the event loop. The
// counting is tollimar::Countdown's; this object only arms a Qt timer for it.
#include <QObject>

#include <chrono>
#include <cstdint>

#include "update/countdown.h"

class MessageTimer : public QObject {
  Q_OBJECT

 public:
  static constexpr std::uint32_t kDesignPeriod = tollimar::Countdown::kDesignPeriod;

  // Disabled, with the design period.
  explicit MessageTimer(QObject* parent = nullptr);
  // Counts down in steps of at most longestStep, so tests can make a short
  // period take several steps.
  MessageTimer(std::chrono::milliseconds longestStep, QObject* parent);

  std::uint32_t period() const noexcept { return countdown_.period(); }
  bool isEnabled() const noexcept { return countdown_.isEnabled(); }

  // Setting the value already held changes nothing: a running countdown goes
  // on. A different value stops the timer and, if it is then enabled with a
  // period other than 0, starts a fresh countdown of one full period.
  // Throws std::runtime_error("Not enough timers available") when the system
  // gives no timer; the timer then stays stopped.
  void setPeriod(std::uint32_t period);
  void setEnabled(bool enabled);

  // Whether a countdown is running.
  bool isActive() const noexcept { return timerId_ != 0; }
  // Time to the next tick, rounded up; -1 ms when no countdown is running.
  std::chrono::milliseconds remainingTime() const { return countdown_.remainingTime(); }
  // The interval the underlying Qt timer is armed with; 0 when not running.
  std::chrono::milliseconds armedInterval() const noexcept { return armed_; }

 signals:
  void tick();

 protected:
  void timerEvent(QTimerEvent* event) override;

 private:
  void restart();
  void stop() noexcept;
  bool arm();

  tollimar::Countdown countdown_;
  int timerId_ = 0;
  std::chrono::milliseconds armed_{0};
};
