#include "app/message_timer.h"

#include <sys/timerfd.h>

#include <QAbstractEventDispatcher>
#include <QSocketNotifier>
#include <QThread>
#include <QtGlobal>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <stdexcept>

using std::chrono::milliseconds;

MessageTimer::MessageTimer(QObject* parent) : MessageTimer(tollimar::Countdown::kLongestStep, parent) {}

MessageTimer::MessageTimer(milliseconds longestStep, QObject* parent)
    : QObject(parent), countdown_(longestStep) {}

// The notifier goes before the timer it watches is closed.
MessageTimer::~MessageTimer() { delete notifier_; }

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
    countdown_.halt();
    throw std::runtime_error("Not enough timers available");
  }
}

void MessageTimer::stop() noexcept {
  if (armed_.count() != 0) {
    const itimerspec disarmed{};
    ::timerfd_settime(timer_.get(), 0, &disarmed, nullptr);
  }
  armed_ = milliseconds{0};
}

// Arms the timer, once, for the countdown's next step.
bool MessageTimer::arm() {
  const std::optional<milliseconds> step = countdown_.nextStep();
  if (!step) {
    stop();
    return true;
  }
  if (!timer_.valid()) {
    // Without an event loop in this thread nothing would ever read it.
    if (QAbstractEventDispatcher::instance(thread()) == nullptr) return false;
    tollimar::UniqueFd timer(::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!timer.valid()) return false;
    timer_ = std::move(timer);
    notifier_ = new QSocketNotifier(timer_.get(), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &MessageTimer::expired);
  }
  // Relative to now on the boot clock: a step that ends while the machine
  // sleeps has ended at waking.
  itimerspec value{};
  value.it_value.tv_sec = static_cast<time_t>(step->count() / 1000);
  value.it_value.tv_nsec = static_cast<long>(step->count() % 1000 * 1'000'000);
  if (::timerfd_settime(timer_.get(), 0, &value, nullptr) != 0) {
    armed_ = milliseconds{0};
    return false;
  }
  armed_ = *step;
  return true;
}

void MessageTimer::expired() {
  std::uint64_t expirations = 0;
  // Nothing to read when the timer was re-armed after it fired: no step has
  // ended, and nothing is due.
  if (::read(timer_.get(), &expirations, sizeof expirations) != static_cast<ssize_t>(sizeof expirations)) return;
  if (armed_.count() == 0) return;
  // The state is settled before the tick goes out, since its handler may
  // change it.
  const bool due = countdown_.onTimer();
  if (!arm()) {
    stop();
    countdown_.halt();
    qWarning("Not enough timers available: the periodic timer has stopped");
  }
  if (due) emit tick();
}
