#include "app/message_timer.h"

#include <QTimerEvent>
#include <QtGlobal>

#include <optional>
#include <stdexcept>

using std::chrono::milliseconds;

MessageTimer::MessageTimer(QObject* parent) : MessageTimer(tollimar::Countdown::kLongestStep, parent) {}

MessageTimer::MessageTimer(milliseconds longestStep, QObject* parent)
    : QObject(parent), m_countdown(longestStep) {}

void MessageTimer::setPeriod(std::uint32_t period) {
  if (m_countdown.setPeriod(period)) restart();
}

void MessageTimer::setEnabled(bool enabled) {
  if (m_countdown.setEnabled(enabled)) restart();
}

void MessageTimer::restart() {
  stop();
  if (!m_countdown.isRunning()) return;
  if (!arm()) {
    m_countdown.Halt();
    throw std::runtime_error("Not enough timers available");
  }
}

void MessageTimer::stop() noexcept {
  if (m_timerId != 0) killTimer(m_timerId);
  m_timerId = 0;
  m_armed = milliseconds{0};
}

// Arms the Qt timer for the countdown's next step. A Qt timer repeats, so one
// already armed with that interval is left running.
bool MessageTimer::arm() {
  const std::optional<milliseconds> step = m_countdown.nextStep();
  if (!step) {
    stop();
    return true;
  }
  if (m_timerId != 0 && *step == m_armed) return true;
  if (m_timerId != 0) killTimer(m_timerId);
  // The default coarse timer may be off by 5 %, minutes for an hour's period.
  // https://doc.qt.io/qt-6/qt.html#TimerType-enum
  m_timerId = startTimer(static_cast<int>(step->count()), Qt::PreciseTimer);
  m_armed = m_timerId != 0 ? *step : milliseconds{0};
  return m_timerId != 0;
}

void MessageTimer::timerEvent(QTimerEvent* event) {
  if (event->timerId() != m_timerId) {
    QObject::timerEvent(event);
    return;
  }
  // The state is settled before the tick goes out, since its handler may
  // change it.
  const bool due = m_countdown.OnTimer();
  if (!arm()) {
    stop();
    m_countdown.Halt();
    qWarning("Not enough timers available: the periodic timer has stopped");
  }
  if (due) emit tick();
}
