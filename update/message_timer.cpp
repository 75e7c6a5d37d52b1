#include "update/message_timer.h"

#include <QTimerEvent>
#include <QtGlobal>

#include <algorithm>
#include <limits>
#include <stdexcept>

using std::chrono::milliseconds;

MessageTimer::MessageTimer(QObject* parent) : MessageTimer(kLongestStep, parent) {}

MessageTimer::MessageTimer(milliseconds longestStep, QObject* parent)
    : QObject(parent),
      m_longestStep(std::clamp(longestStep, milliseconds{1}, milliseconds{std::numeric_limits<int>::max()})) {}

void MessageTimer::setPeriod(std::uint32_t period) {
  if (period == m_period) return;
  m_period = period;
  restart();
}

void MessageTimer::setEnabled(bool enabled) {
  if (enabled == m_enabled) return;
  m_enabled = enabled;
  restart();
}

milliseconds MessageTimer::remainingTime() const {
  if (!isActive()) return milliseconds{-1};
  const Clock::duration left = std::max(m_deadline - Clock::now(), Clock::duration::zero());
  return std::chrono::ceil<milliseconds>(left);
}

void MessageTimer::restart() {
  stop();
  if (!m_enabled || m_period == 0) return;
  const milliseconds period{m_period};
  m_deadline = Clock::now() + period;
  if (!armFor(period)) throw std::runtime_error("Not enough timers available");
}

void MessageTimer::stop() noexcept {
  if (m_timerId != 0) killTimer(m_timerId);
  m_timerId = 0;
  m_armed = milliseconds{0};
}

// Arms the Qt timer for the next step of the countdown: the time remaining,
// rounded up so that it never fires before the deadline, but no longer than
// the longest step. A Qt timer repeats, so one already armed with that
// interval is left running.
bool MessageTimer::armFor(Clock::duration remaining) {
  const milliseconds interval = std::min(std::chrono::ceil<milliseconds>(remaining), m_longestStep);
  if (m_timerId != 0 && interval == m_armed) return true;
  if (m_timerId != 0) killTimer(m_timerId);
  // The default coarse timer may be off by 5 %, minutes for an hour's period.
  m_timerId = startTimer(static_cast<int>(interval.count()), Qt::PreciseTimer);
  m_armed = m_timerId != 0 ? interval : milliseconds{0};
  return m_timerId != 0;
}

void MessageTimer::timerEvent(QTimerEvent* event) {
  if (event->timerId() != m_timerId) {
    QObject::timerEvent(event);
    return;
  }
  const Clock::time_point now = Clock::now();
  if (now < m_deadline) {
    // One step of a long countdown is over, or Qt woke a little early.
    if (!armFor(m_deadline - now)) {
      stop();
      qWarning("Not enough timers available: the periodic timer has stopped");
    }
    return;
  }
  // The next tick falls one period after this one's deadline. If the thread
  // was blocked past that as well, the ticks that fell due meanwhile collapse
  // into this one and the countdown starts afresh from now: a blocked thread
  // gets one tick when its loop runs again, never a burst. The state is
  // settled before the tick goes out, since its handler may change it.
  const milliseconds period{m_period};
  m_deadline += period;
  if (m_deadline <= now) m_deadline = now + period;
  if (!armFor(m_deadline - now)) {
    stop();
    qWarning("Not enough timers available: the periodic timer has stopped");
  }
  emit tick();
}
