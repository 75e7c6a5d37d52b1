/*
 * Joins a countdown, which decides when a tick is due, to a wake timer, which calls back at that
 * deadline; a changed setting or a wake-up arms the timer for the next one.
 */
#include "app/message_timer.h"

#include <QtGlobal>

#include <optional>
#include <stdexcept>

MessageTimer::MessageTimer(QObject* parent) : MessageTimer(tollimar::Clock::now, MakeBootWakeTimer, parent) {}

MessageTimer::MessageTimer(const tollimar::Now& now, const WakeTimers& wakeTimers, QObject* parent)
    : QObject(parent), countdown_(now), wake_(wakeTimers(this)) {
  connect(wake_, &WakeTimer::woke, this, &MessageTimer::woke);
}

void MessageTimer::setPeriod(std::uint32_t period) {
  if (countdown_.setPeriod(period)) restart();
}

void MessageTimer::setEnabled(bool enabled) {
  if (countdown_.setEnabled(enabled)) restart();
}

void MessageTimer::restart() {
  const std::optional<tollimar::Clock::time_point> deadline = countdown_.deadline();
  if (!deadline) {
    wake_->cancel();
    return;
  }
  if (!wake_->wakeAt(*deadline)) {
    // Halted before the throw, so that isActive() does not report a countdown that no wake-up will
    // ever serve.
    countdown_.halt();
    wake_->cancel();
    throw std::runtime_error("Not enough timers available");
  }
}

void MessageTimer::woke() {
  // The state is settled before the tick goes out, since its handler may
  // change it.
  const bool due = countdown_.onTimer();
  if (const std::optional<tollimar::Clock::time_point> deadline = countdown_.deadline()) {
    if (!wake_->wakeAt(*deadline)) {
      // Only a warning, unlike restart(): this runs from the event loop, with no caller to catch
      // an error. A tick already due still goes out below.
      countdown_.halt();
      qWarning("Not enough timers available: the periodic timer has stopped");
    }
  }
  if (due) emit tick();
}
