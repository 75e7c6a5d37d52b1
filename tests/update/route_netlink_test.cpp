// The route and address notices and the look at the network, against the
// real kernel: each test runs in a network namespace of its own (root
// needed, else skipped), built with ip(8) from veth pairs (this machine's
// kernel has no dummy links) and addresses of the documentation ranges.
// Nothing leaves the namespace: what is sent into a veth ends at its peer.
#include "update/route_netlink.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace tollimar {
namespace {

std::uint32_t Address(const char* text) {
  in_addr address{};
  EXPECT_EQ(::inet_pton(AF_INET, text, &address), 1) << text;
  return address.s_addr;
}

// Runs ip(8) with commands, one a line as `ip -batch` takes them.
bool RunIp(const std::string& commands) {
  FILE* ip = ::popen("ip -batch - 2>&1", "w");
  if (ip == nullptr) return false;
  std::fputs(commands.c_str(), ip);
  return ::pclose(ip) == 0;
}

// Reads what `ip -oneline link show` prints, each link's flags between < and >.
std::optional<std::vector<std::string>> LinkFlags() {
  FILE* ip = ::popen("ip -oneline link show 2>&1", "r");
  if (ip == nullptr) return std::nullopt;
  std::string out;
  char chunk[4096];
  while (const std::size_t got = std::fread(chunk, 1, sizeof chunk, ip)) out.append(chunk, got);
  if (::pclose(ip) != 0) return std::nullopt;
  std::vector<std::string> links;
  for (std::size_t open = out.find('<'); open != std::string::npos; open = out.find('<', open + 1)) {
    const std::size_t close = out.find('>', open);
    if (close == std::string::npos) break;
    links.push_back("," + out.substr(open + 1, close - open - 1) + ",");
  }
  return links;
}

// Waits until the kernel has sent the link notices it owes, then makes sure
// every socket has them. A veth's carrier follows its peer at once (LOWER_UP),
// but the kernel takes a carrier into the link's state (running or not,
// NO-CARRIER) later, from a work queue of its own, and sends the link's
// notice only then: a link that is up is settled when it shows exactly one of
// the two. The work queue changes the state and sends the notice in one hold
// of the kernel's rtnl lock, which a change of an IPv4 address takes too: one
// made once the links show settled returns only after those notices were
// handed to every socket. It is a loopback address added and taken away
// again, which counts as no change and leaves nothing behind. For a few
// seconds at most.
bool LinksSettled() {
  for (int look = 0; look < 500; ++look) {
    const std::optional<std::vector<std::string>> links = LinkFlags();
    if (!links) {
      ADD_FAILURE() << "ip link show failed";
      return false;
    }
    const bool settled = std::all_of(links->begin(), links->end(), [](const std::string& flags) {
      const bool up = flags.find(",UP,") != std::string::npos;
      const bool carrier = flags.find(",LOWER_UP,") != std::string::npos;
      const bool running = flags.find(",NO-CARRIER,") == std::string::npos;
      return !up || carrier == running;
    });
    if (settled) return RunIp("address add 127.0.0.99/8 dev lo\naddress del 127.0.0.99/8 dev lo\n");
    ::poll(nullptr, 0, 10);
  }
  ADD_FAILURE() << "the links' carriers did not settle";
  return false;
}

// Two veth pairs, a0-a1 and b0-b1, all up; a0 holds 192.0.2.10/24 and b0
// 198.51.100.10/24. The peers hold no address: the gateways .1 are only on
// the far side of the link, as a router would be.
constexpr char kTwoLinks[] =
    "link set lo up\n"
    "link add a0 type veth peer name a1\n"
    "link add b0 type veth peer name b1\n"
    "link set a0 up\nlink set a1 up\nlink set b0 up\nlink set b1 up\n"
    "address add 192.0.2.10/24 dev a0\n"
    "address add 198.51.100.10/24 dev b0\n";

class RouteNetlink : public testing::Test {
 protected:
  void SetUp() override {
    if (std::system("ip -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "ip(8) missing (Debian package iproute2)";
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace of our own (root needed)";
    ASSERT_TRUE(RunIp(kTwoLinks));
    ASSERT_TRUE(LinksSettled());
  }

  // A new namespace with the two links, as at the start.
  static void Afresh() {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    ASSERT_TRUE(RunIp(kTwoLinks));
  }

  static int Index(const char* name) { return static_cast<int>(::if_nametoindex(name)); }
};

struct LookCase {
  const char* name;
  const char* commands;
  // The default route the look must find; gateway nullptr: none.
  const char* gateway;
  const char* device = nullptr;
  const char* source = nullptr;
};

TEST_F(RouteNetlink, LooksAtTheDefaultRouteAndTheAddresses) {
  const LookCase rows[] = {
      {"no default route", "", nullptr},
      {"a default route", "route add default via 192.0.2.1 dev a0\n", "192.0.2.1", "a0"},
      {"with a source address", "route replace default via 192.0.2.1 dev a0 src 192.0.2.10\n", "192.0.2.1", "a0",
       "192.0.2.10"},
      {"the lowest metric wins",
       "route del default\n"
       "route add default via 192.0.2.1 dev a0 metric 100\n"
       "route add default via 198.51.100.1 dev b0 metric 50\n",
       "198.51.100.1", "b0"},
      {"the next when it goes", "route del default via 198.51.100.1 dev b0 metric 50\n", "192.0.2.1", "a0"},
      {"the peer gone down (no carrier) takes it", "link set a1 down\n", nullptr},
      {"the carrier back brings it back", "link set a1 up\n", "192.0.2.1", "a0"},
      {"a link set down takes it", "link set a0 down\n", nullptr},
      {"other tables do not count",
       "link set a0 up\n"
       "route add default via 198.51.100.1 dev b0 table 100\n",
       nullptr},
      {"nor a blackhole", "route add blackhole default\n", nullptr},
      {"a point-to-point default without a gateway", "route add default dev b0 metric 10\n", "0.0.0.0", "b0"},
  };
  for (const LookCase& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(RunIp(row.commands));
    // A carrier that comes or goes reaches the routes a moment later (the
    // kernel passes link changes on from a work queue of its own): the look
    // is taken again until the route is there or gone as the row expects,
    // for a few seconds at most.
    std::optional<NetworkState> state = ReadNetworkState();
    for (int look = 0; look < 250 && state && state->route.has_value() != (row.gateway != nullptr); ++look) {
      ::poll(nullptr, 0, 20);
      state = ReadNetworkState();
    }
    ASSERT_TRUE(state.has_value()) << std::strerror(errno);
    if (row.gateway == nullptr) {
      EXPECT_FALSE(state->route.has_value());
    } else {
      ASSERT_TRUE(state->route.has_value());
      EXPECT_EQ(state->route->gateway, Address(row.gateway));
      EXPECT_EQ(state->route->device, Index(row.device));
      EXPECT_EQ(state->route->source, row.source ? Address(row.source) : 0);
    }
    std::vector<std::uint32_t> addresses = state->addresses;
    std::sort(addresses.begin(), addresses.end());
    std::vector<std::uint32_t> expected = {Address("127.0.0.1"), Address("192.0.2.10"), Address("198.51.100.10")};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(addresses, expected);
  }
}

struct NoticeCase {
  const char* name;
  const char* before;  // before the socket opens
  const char* change;
  bool changed;        // ReadPending's answer
};

TEST_F(RouteNetlink, NoticesOfChangesAndOnlyOfThose) {
  const NoticeCase rows[] = {
      {"a default route appears", "", "route add default via 192.0.2.1 dev a0\n", true},
      {"the default route goes", "route add default via 192.0.2.1 dev a0\n", "route del default\n", true},
      {"its gateway changes", "route add default via 192.0.2.1 dev a0\n",
       "route replace default via 192.0.2.2 dev a0\n", true},
      {"it moves to another link", "route add default via 192.0.2.1 dev a0\n",
       "route replace default via 198.51.100.1 dev b0\n", true},
      {"its link goes down", "route add default via 192.0.2.1 dev a0\n", "link set a0 down\n", true},
      {"the link comes back up", "link set a0 down\n", "link set a0 up\n", true},
      {"its carrier goes", "route add default via 192.0.2.1 dev a0\n", "link set a1 down\n", true},
      {"its carrier comes back", "route add default via 192.0.2.1 dev a0\nlink set a1 down\n", "link set a1 up\n",
       true},
      {"a new link", "", "link add c0 type veth peer name c1\n", false},
      {"its link goes away", "route add default via 192.0.2.1 dev a0\n", "link del a0\n", true},
      {"a global address is added", "", "address add 203.0.113.7/24 dev a0\n", true},
      {"a global address is removed", "", "address del 198.51.100.10/24 dev b0\n", true},
      {"a link-local address", "", "address add 169.254.10.20/16 dev a0\n", false},
      {"a loopback address", "", "address add 127.0.0.2/8 dev lo\n", false},
      {"an IPv6 address", "", "address add 2001:db8::10/64 dev a0 nodad\n", false},
      {"a route that is not a default one", "", "route add 203.0.113.0/24 via 192.0.2.1 dev a0\n", false},
      {"a default route of another table", "", "route add default via 192.0.2.1 dev a0 table 100\n", false},
  };
  for (const NoticeCase& row : rows) {
    SCOPED_TRACE(row.name);
    Afresh();
    ASSERT_TRUE(RunIp(row.before));
    // The socket learns the links' state as it opens: a notice of a carrier
    // that comes later than that would be a change of its own.
    ASSERT_TRUE(LinksSettled());
    RouteNotices notices;
    ASSERT_TRUE(notices.valid()) << std::strerror(errno);
    EXPECT_FALSE(notices.readPending());
    ASSERT_TRUE(RunIp(row.change));
    // Every notice of the change is read at once: those the kernel sends as
    // ip's request runs, and those of the carriers it takes in later.
    ASSERT_TRUE(LinksSettled());
    EXPECT_EQ(notices.readPending(), row.changed);
    EXPECT_FALSE(notices.readPending());
  }
}

TEST_F(RouteNetlink, TheSocketIsReadableWhenANoticeWaits) {
  RouteNotices notices;
  ASSERT_TRUE(notices.valid());
  pollfd watch{notices.descriptor(), POLLIN, 0};
  EXPECT_EQ(::poll(&watch, 1, 0), 0);
  ASSERT_TRUE(RunIp("route add default via 192.0.2.1 dev a0\n"));
  EXPECT_EQ(::poll(&watch, 1, 1000), 1);
  EXPECT_TRUE(notices.readPending());
  EXPECT_EQ(::poll(&watch, 1, 0), 0);
}

// Notices the socket had no room for are lost; what they said is unknown,
// so the network must be looked at.
TEST_F(RouteNetlink, LostNoticesCountAsAChange) {
  RouteNotices notices;
  ASSERT_TRUE(notices.valid());
  const int small = 4096;
  ASSERT_EQ(::setsockopt(notices.descriptor(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  std::string many;
  for (int i = 1; i <= 250; ++i) many += "address add 127.0.1." + std::to_string(i) + "/8 dev lo\n";
  ASSERT_TRUE(RunIp(many));
  EXPECT_TRUE(notices.readPending());
  EXPECT_FALSE(notices.readPending());
}

}  // namespace
}  // namespace tollimar
