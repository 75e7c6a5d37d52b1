#include "update/countdown.h"

#include <algorithm>
#include <utility>

namespace tollimar {

using std::chrono::milliseconds;

Countdown::Countdown(Now now) : now_(std::move(now)) {}

bool Countdown::setPeriod(std::uint32_t period) {
  if (period == period_) return false;
  period_ = period;
  restart();
  return true;
}

bool Countdown::setEnabled(bool enabled) {
  // Halt() leaves enabled_ set, so passing true after it returns here without restarting.
  if (enabled == enabled_) return false;
  enabled_ = enabled;
  restart();
  return true;
}

void Countdown::restart() {
  running_ = enabled_ && period_ != 0;
  if (running_) deadline_ = now_() + milliseconds{period_};
}

std::optional<Clock::time_point> Countdown::deadline() const {
  if (!running_) return std::nullopt;
  return deadline_;
}

bool Countdown::onTimer() {
  if (!running_) return false;
  const Clock::time_point now = now_();
  if (now < deadline_) return false;
  const milliseconds period{period_};
  deadline_ += period;
  if (deadline_ <= now) deadline_ = now + period;
  return true;
}

milliseconds Countdown::remainingTime() const {
  if (!running_) return milliseconds{-1};
  const Clock::duration left = std::max(deadline_ - now_(), Clock::duration::zero());
  return std::chrono::ceil<milliseconds>(left);
}

}  // namespace tollimar
