#include "app/wake_timer.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QSocketNotifier>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "posix/unique_fd.h"

namespace {

class BootWakeTimer final : public WakeTimer {
 public:
  using WakeTimer::WakeTimer;
  ~BootWakeTimer() override;

  bool wakeAt(tollimar::Clock::time_point deadline) override;
  void cancel() override;

 private:
  void expired();

  tollimar::UniqueFd timer_;
  QSocketNotifier* notifier_ = nullptr;
};

// The notifier goes before the timer it watches is closed.
BootWakeTimer::~BootWakeTimer() { delete notifier_; }

bool BootWakeTimer::wakeAt(tollimar::Clock::time_point deadline) {
  if (!timer_.valid()) {
    // Without an event loop in this thread nothing would ever read it.
    if (QAbstractEventDispatcher::instance(thread()) == nullptr) return false;
    tollimar::UniqueFd timer(::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!timer.valid()) return false;
    timer_ = std::move(timer);
    notifier_ = new QSocketNotifier(timer_.get(), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &BootWakeTimer::expired);
  }
  // All zeros would disarm it: a deadline at the clock's start (long past)
  // is taken as just after it.
  const auto since = std::max(deadline.time_since_epoch(), tollimar::Clock::duration{1});
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  itimerspec value{};
  value.it_value.tv_sec = static_cast<time_t>(seconds.count());
  value.it_value.tv_nsec = static_cast<long>(std::chrono::nanoseconds{since - seconds}.count());
  return ::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &value, nullptr) == 0;
}

void BootWakeTimer::cancel() {
  if (!timer_.valid()) return;
  const itimerspec disarmed{};
  ::timerfd_settime(timer_.get(), 0, &disarmed, nullptr);
}

void BootWakeTimer::expired() {
  std::uint64_t expirations = 0;
  // Nothing to read when the timer was armed anew or cancelled after it
  // fired: that wake is not due any more.
  if (::read(timer_.get(), &expirations, sizeof expirations) != static_cast<ssize_t>(sizeof expirations)) return;
  emit woke();
}

}  // namespace

WakeTimer* MakeBootWakeTimer(QObject* parent) { return new BootWakeTimer(parent); }
