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
  lastLooked_ = Visible(now);
  seenByUpdate_ = lastLooked_;
}

void NetworkFollow::stop() noexcept {
  following_ = false;
  lastLooked_ = {};
  seenByUpdate_ = {};
  goneSinceUpdate_ = false;
  settledAt_.reset();
  lastNetworkUpdate_.reset();
  waitingForSpacing_ = false;
}

void NetworkFollow::onNotice() {
  if (following_) settledAt_ = now_() + timing_.settle;
}

std::optional<Clock::time_point> NetworkFollow::lookAt() const {
  if (!following_) return std::nullopt;
  // Within a burst, the look after it decides, spacing or not.
  if (settledAt_) return settledAt_;
  if (waitingForSpacing_ && lastNetworkUpdate_) return *lastNetworkUpdate_ + timing_.spacing;
  return std::nullopt;
}

bool NetworkFollow::onLook(const NetworkState& looked) {
  if (!following_) return false;
  const Clock::time_point now = now_();
  // A look while notices are still coming settles nothing.
  if (settledAt_ && now < *settledAt_) return false;
  settledAt_.reset();
  waitingForSpacing_ = false;
  NetworkState state = Visible(looked);
  lastLooked_ = state;
  if (!state.route) {
    // No update can reach the service now; the route's return is a change.
    goneSinceUpdate_ = true;
    return false;
  }
  if (!goneSinceUpdate_ && state == seenByUpdate_) return false;
  if (lastNetworkUpdate_ && now < *lastNetworkUpdate_ + timing_.spacing) {
    waitingForSpacing_ = true;
    return false;
  }
  lastNetworkUpdate_ = now;
  seenByUpdate_ = std::move(state);
  goneSinceUpdate_ = false;
  return true;
}

void NetworkFollow::onOtherUpdate() {
  if (!following_) return;
  seenByUpdate_ = lastLooked_;
  goneSinceUpdate_ = false;
}

}  // namespace tollimar
