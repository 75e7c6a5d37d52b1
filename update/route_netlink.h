#pragma once
// The kernel's own view of the IPv4 network, over rtnetlink (NETLINK_ROUTE):
// the route notices it sends when routes, addresses and links change, and a
// check of the default route and the addresses as they are. These come the
// same way whatever manages the network (NetworkManager, systemd-networkd,
// ifupdown, or nothing), and need no D-Bus.
#include <optional>
#include <unordered_map>

#include "posix/unique_fd.h"
#include "update/network_follow.h"

namespace tollimar {

// A socket joined to the kernel's notices about IPv4 routes and addresses
// and about links, for an event loop to watch.
class RouteNotices {
 public:
  // Opens the socket (non-blocking); valid() is false, with errno set, when
  // the system refuses.
  RouteNotices();

  bool valid() const noexcept { return socket_.valid(); }
  int descriptor() const noexcept { return socket_.get(); }

  // Reads every notice waiting, without blocking. True when one of them may
  // mean the network changed: an IPv4 default route of the main table added
  // or removed; a global IPv4 address added or removed; a link that went up
  // or down, or went away (the kernel takes the routes through a link that
  // goes down without a notice of its own); or notices that were lost
  // because the socket's buffer ran over. Loopback and link-local
  // addresses, other routes, and link notices that change neither state
  // (wireless drivers send them all the time) are not.
  bool readPending();

 private:
  UniqueFd socket_;
  // The up and running flags of each link, as last heard.
  std::unordered_map<int, unsigned> linkFlags_;
};

// Asks the kernel for the IPv4 default route (the main table's unicast one
// of the lowest metric whose link is up) and the IPv4 addresses.
// nullopt, with errno set, when it cannot.
std::optional<NetworkState> ReadNetworkState();

}  // namespace tollimar
