#include "update/network_follow.h"

#include <algorithm>
#include <utility>

namespace tollimar {

namespace {

// The part of a state the service could tell apart: the route, and the
// global addresses in order, each once.
NetworkState Visible(NetworkState state) {
  std::erase_if(state.addresses, [](std::uint32_t address) { return !IsGlobalIpv4(address); });
  std::sort(state.addresses.begin(), state.addresses.end());
  state.addresses.erase(std::unique(state.addresses.begin(), state.addresses.end()), state.addresses.end());
  return state;
}

}  // namespace

bool IsGlobalIpv4(std::uint32_t address) noexcept {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&address);
  if (bytes[0] == 0 || bytes[0] == 127) return false;
  return !(bytes[0] == 169 && bytes[1] == 254);
}

NetworkFollow::NetworkFollow(Timing timing, Now now) : timing_(timing), now_(std::move(now)) {}

void NetworkFollow::start(const NetworkState& now) {
  stop();
  following_ = true;
  lastChecked_ = Visible(now);
  seenByUpdate_ = lastChecked_;
}

void NetworkFollow::stop() noexcept {
  following_ = false;
  lastChecked_ = {};
  seenByUpdate_ = {};
  goneSinceUpdate_ = false;
  quietAt_.reset();
  lastNetworkUpdate_.reset();
  waitingForGap_ = false;
}

void NetworkFollow::onRouteNotice() {
  if (following_) quietAt_ = now_() + timing_.quietTime;
}

std::optional<Clock::time_point> NetworkFollow::checkDueAt() const {
  if (!following_) return std::nullopt;
  // Within a burst, the check after it decides, gap or not.
  if (quietAt_) return quietAt_;
  if (waitingForGap_ && lastNetworkUpdate_) return *lastNetworkUpdate_ + timing_.updateGap;
  return std::nullopt;
}

bool NetworkFollow::onChecked(const NetworkState& found) {
  if (!following_) return false;
  const Clock::time_point now = now_();
  // A check while route notices are still coming decides nothing.
  if (quietAt_ && now < *quietAt_) return false;
  quietAt_.reset();
  waitingForGap_ = false;
  NetworkState state = Visible(found);
  lastChecked_ = state;
  if (!state.route) {
    // No update can reach the service now; the route's return is a change.
    goneSinceUpdate_ = true;
    return false;
  }
  if (!goneSinceUpdate_ && state == seenByUpdate_) return false;
  if (lastNetworkUpdate_ && now < *lastNetworkUpdate_ + timing_.updateGap) {
    waitingForGap_ = true;
    return false;
  }
  lastNetworkUpdate_ = now;
  seenByUpdate_ = std::move(state);
  goneSinceUpdate_ = false;
  return true;
}

void NetworkFollow::onUpdate() {
  if (!following_) return;
  seenByUpdate_ = lastChecked_;
  goneSinceUpdate_ = false;
}

}  // namespace tollimar
