#pragma once
// When the network changes, the service should hear from the program within
// seconds: it learns the user's address from the source of the request. This
// is the decision, without Qt and on a clock it is given: route notices of
// the kernel (about routes, addresses and links) come in; once they have
// been quiet for a while the owner checks the network (reads its state from
// the kernel); the decision says whether one update is to run. The owner
// reads the kernel (update/route_netlink.*) and runs the update.
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "posix/clock.h"

namespace tollimar {

// The IPv4 default route the kernel would use: the main table's unicast one
// of the lowest metric.
struct DefaultRoute {
  std::uint32_t gateway = 0;  // in network byte order; 0: none (a point-to-point link)
  int device = 0;             // interface index
  std::uint32_t source = 0;   // the route's preferred source address; 0: none given

  friend bool operator==(const DefaultRoute&, const DefaultRoute&) = default;
};

// The machine's IPv4 network: the default route, and the addresses (network
// byte order). The service speaks IPv4 only, and only global addresses
// count: loopback and link-local ones never reach it.
struct NetworkState {
  std::optional<DefaultRoute> route;
  std::vector<std::uint32_t> addresses;

  friend bool operator==(const NetworkState&, const NetworkState&) = default;
};

// Whether an IPv4 address (network byte order) can be a source the service
// sees: not 0.0.0.0/8, loopback (127.0.0.0/8) or link-local (169.254.0.0/16).
bool IsGlobalIpv4(std::uint32_t address) noexcept;

// The waits of NetworkFollow, with the program's values as defaults.
struct NetworkFollowTiming {
  // Route notices come in bursts (a link coming up sends a dozen): the
  // network is checked once they have been quiet this long.
  std::chrono::milliseconds quietTime{2000};
  // Updates run for network changes at least this far apart, so a
  // flapping link or VPN cannot hammer the service; a change within the
  // gap is followed when it ends.
  std::chrono::milliseconds updateGap{30000};
};

class NetworkFollow {
 public:
  using Timing = NetworkFollowTiming;

  explicit NetworkFollow(Timing timing = {}, Now now = Clock::now);

  // Follows the network from the state it is in now, for which nothing is
  // run; or stops following and forgets everything.
  void start(const NetworkState& now);
  void stop() noexcept;
  bool isFollowing() const noexcept { return following_; }

  // A route notice of the kernel, which may mean the network changed: the
  // check waits until they have been quiet for the quiet time.
  void onRouteNotice();

  // When the owner is to check the network next; nullopt: not until a
  // route notice comes.
  std::optional<Clock::time_point> checkDueAt() const;

  // The owner checked the network (at or after checkDueAt()) and found it
  // so. True when one update is to run now: a default route is there, and
  // it or the addresses differ from what the last update saw, or the
  // network was found gone since then. The update counts as run from now.
  bool onChecked(const NetworkState& found);

  // An update runs, of any kind (Connect, the timer, the start, or the one
  // onChecked asked for): it sees the network as last checked. It does not
  // delay a coming one. For the update onChecked asked for this changes
  // nothing: that one is counted already.
  void onUpdate();

 private:
  Timing timing_;
  Now now_;
  bool following_ = false;
  NetworkState lastChecked_;
  NetworkState seenByUpdate_;
  bool goneSinceUpdate_ = false;
  std::optional<Clock::time_point> quietAt_;  // the route notices have been quiet for the quiet time
  std::optional<Clock::time_point> lastNetworkUpdate_;
  bool waitingForGap_ = false;  // a change waits for the update gap to end
};

}  // namespace tollimar
