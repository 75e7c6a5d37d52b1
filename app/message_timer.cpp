#include "app/message_timer.h"

#include <QTimerEvent>
#include <QtGlobal>

#include <optional>
#include <stdexcept>

using std::chrono::milliseconds;

MessageTimer::MessageTimer(QObject* parent) : MessageTimer(tollimar::Countdown::kLongestStep, parent) {}

MessageTimer::MessageTimer(milliseconds longestStep, QObject* parent)
    : QObject(parent), countdown_(longestStep) {}

void MessageTimer::setPeriod(std::uint32_t period) {
  if (countdown_.setPeriod(period)) restart();
}

void MessageTimer::setEnabled(bool enabled) {
  if (countdown_.setEnabled(enabled)) restart();
}

void MessageTimer::restart() {
  stop();
  if (!countdown_.isRunning()) return;
  if (!arm()) {
    countdown_.Halt();
    throw std::runtime_error("Not enough timers available");
  }
}

void MessageTimer::stop() noexcept {
  if (timerId_ != 0) killTimer(timerId_);
  timerId_ = 0;
  armed_ = milliseconds{0};
}

// Arms the Qt timer for the countdown's next step. A Qt timer repeats, so one
// already armed with that interval is left running.
bool MessageTimer::arm() {
  const std::optional<milliseconds> step = countdown_.nextStep();
  if (!step) {
    stop();
    return true;
  }
  if (timerId_ != 0 && *step == armed_) return true;
  if (timerId_ != 0) killTimer(timerId_);
  // The default coarse timer may be off by 5 %, minutes for an hour's period.
  // https://doc.qt.io/qt-6/qt.html#TimerType-enum
  timerId_ = startTimer(static_cast<int>(step->count()), Qt::PreciseTimer);
  armed_ = timerId_ != 0 ? *step : milliseconds{0};
  return timerId_ != 0;
}

void MessageTimer::timerEvent(QTimerEvent* event) {
  if (event->timerId() != timerId_) {
    QObject::timerEvent(event);
    return;
  }
  // The state is settled before the tick goes out, since its handler may
  // change it.
  const bool due = countdown_.OnTimer();
  if (!arm()) {
    stop();
    countdown_.Halt();
    qWarning("Not enough timers available: the periodic timer has stopped");
  }
  if (due) emit tick();
}
