#pragma once
// One way to wake at a deadline on the program's clock, the boot clock,
// which goes on while the machine sleeps: a deadline that passed during
// sleep wakes at once at waking. Qt's own timers run on the monotonic
// clock, which stops during sleep. The periodic update's timer and the
// network watch arm these; the window tests stand in for them with a clock
// they move by hand.
#include <QObject>

#include <functional>

#include "posix/clock.h"

class WakeTimer : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // Wakes once at deadline, or at once when it has passed, in place of any
  // wake asked for before. False when the system gives no timer; then
  // nothing is armed.
  virtual bool wakeAt(tollimar::Clock::time_point deadline) = 0;
  // No wake, not even one that fell due and is not delivered yet.
  virtual void cancel() = 0;

 signals:
  void woke();
};

// Makes a wake timer, a child of parent.
using WakeTimers = std::function<WakeTimer*(QObject* parent)>;

// The real one: a timerfd on CLOCK_BOOTTIME, armed with the absolute
// deadline and watched by this thread's event loop. It is made at the first
// wakeAt and kept for the timer's life; without an event loop in the thread,
// or without a descriptor left, there is no timer.
WakeTimer* MakeBootWakeTimer(QObject* parent);
