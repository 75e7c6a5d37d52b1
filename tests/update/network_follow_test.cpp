// Which network changes are followed by an update, and when: the decision on
// a clock the test moves by hand. Each row is a list of things that happen
// at given milliseconds (the network changes and the kernel sends a route
// notice, another update runs...) and the times the decision runs updates.
// The owner is simulated as the window runs it: it checks the network at
// checkDueAt(), and an update holds the thread for a while, during which
// route notices wait.
#include "update/network_follow.h"
#include "tests/support/row_name.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tollimar {
namespace {

using std::chrono::milliseconds;

std::uint32_t Ip(const char* text) {
  in_addr address{};
  EXPECT_EQ(::inet_pton(AF_INET, text, &address), 1) << text;
  return address.s_addr;
}

NetworkState Routed(const char* gateway, int device, const char* source, std::vector<const char*> addresses) {
  NetworkState state;
  state.route = DefaultRoute{Ip(gateway), device, source ? Ip(source) : 0};
  for (const char* address : addresses) state.addresses.push_back(Ip(address));
  return state;
}

NetworkState Unrouted(std::vector<const char*> addresses) {
  NetworkState state;
  for (const char* address : addresses) state.addresses.push_back(Ip(address));
  return state;
}

// One network, another, and the first with its default route gone (a link
// going down takes the route and leaves the address).
const NetworkState kHome = Routed("192.0.2.1", 2, nullptr, {"192.0.2.10"});
const NetworkState kCafe = Routed("198.51.100.1", 3, nullptr, {"198.51.100.20"});
const NetworkState kHomeDown = Unrouted({"192.0.2.10"});
const NetworkState kNothing = Unrouted({});

enum class Kind {
  kStart,   // the periodic update is switched on, with the network as state
  kStop,    // it is switched off
  kChange,  // the network becomes state; the kernel sends a notice
  kNotice,  // a notice that changes nothing the decision compares
  kOther,   // an update of another kind (Connect, a tick) runs, for ms
};

struct Event {
  std::int64_t at;
  Kind kind;
  NetworkState state{};
  std::int64_t ms = 0;
};

Event Start(std::int64_t at, const NetworkState& state) { return {at, Kind::kStart, state}; }
Event Stop(std::int64_t at) { return {at, Kind::kStop}; }
Event Change(std::int64_t at, const NetworkState& state) { return {at, Kind::kChange, state}; }
Event Notice(std::int64_t at) { return {at, Kind::kNotice}; }
Event Other(std::int64_t at, std::int64_t ms = 0) { return {at, Kind::kOther, {}, ms}; }

NetworkState With(NetworkState state, std::vector<const char*> more) {
  for (const char* address : more) state.addresses.push_back(Ip(address));
  return state;
}

struct FollowCase {
  std::string name;
  std::vector<Event> events;
  std::vector<std::int64_t> updates;  // when network-triggered updates run
  std::int64_t updateMs = 0;          // how long each of them holds the thread
};

void PrintTo(const FollowCase& row, std::ostream* out) { *out << row.name; }

class Owner {
 public:
  explicit Owner(std::int64_t updateMs)
      : updateMs_(updateMs), follow_(NetworkFollow::Timing{}, [this] { return now_; }) {}

  void Play(const std::vector<Event>& events, std::int64_t end) {
    for (const Event& event : events) {
      RunUntil(event.at);
      // An update holding the thread delays what comes meanwhile.
      now_ = std::max(now_, At(event.at));
      switch (event.kind) {
        case Kind::kStart:
          network_ = event.state;
          follow_.start(network_);
          break;
        case Kind::kStop:
          follow_.stop();
          break;
        case Kind::kChange:
          network_ = event.state;
          follow_.onRouteNotice();
          break;
        case Kind::kNotice:
          follow_.onRouteNotice();
          break;
        case Kind::kOther:
          follow_.onUpdate();
          now_ += milliseconds{event.ms};
          break;
      }
    }
    RunUntil(end);
  }

  const std::vector<std::int64_t>& updates() const { return updates_; }

 private:
  static tollimar::Clock::time_point At(std::int64_t ms) {
    return tollimar::Clock::time_point{milliseconds{ms}};
  }

  // Checks whenever the decision asks to, up to end.
  void RunUntil(std::int64_t end) {
    for (int guard = 0; guard < 1000; ++guard) {
      const std::optional<tollimar::Clock::time_point> at = follow_.checkDueAt();
      if (!at || *at > At(end)) return;
      now_ = std::max(now_, *at);
      if (follow_.onChecked(network_)) {
        updates_.push_back(std::chrono::duration_cast<milliseconds>(now_.time_since_epoch()).count());
        now_ += milliseconds{updateMs_};
      }
    }
    ADD_FAILURE() << "the decision asked for checks without end";
  }

  std::int64_t updateMs_;
  tollimar::Clock::time_point now_{};
  NetworkState network_;
  NetworkFollow follow_;
  std::vector<std::int64_t> updates_;
};

std::vector<FollowCase> Cases() {
  return {
      {"a burst is followed once, 2 s after its last notice",
       {Start(0, kNothing), Change(1000, kHomeDown), Change(1200, kHome), Notice(1300), Notice(1800)},
       {3800}},
      {"a route that appears is followed", {Start(0, kHomeDown), Change(1000, kHome)}, {3000}},
      {"the same state back within the quiet time changes nothing",
       {Start(0, kHome), Change(1000, kHomeDown), Change(2500, kHome)},
       {}},
      {"a notice that changes nothing is not followed", {Start(0, kHome), Notice(1000), Notice(50'000)}, {}},
      {"a move to another network is followed", {Start(0, kHome), Change(1000, kCafe)}, {3000}},
      {"gateway, device, source and addresses each count",
       {Start(0, kHome), Change(1000, Routed("192.0.2.2", 2, nullptr, {"192.0.2.10"})),
        Change(40'000, Routed("192.0.2.2", 4, nullptr, {"192.0.2.10"})),
        Change(80'000, Routed("192.0.2.2", 4, "192.0.2.10", {"192.0.2.10"})),
        Change(120'000, Routed("192.0.2.2", 4, "192.0.2.10", {"192.0.2.10", "203.0.113.5"}))},
       {3000, 42'000, 82'000, 122'000}},
      {"a change inside the 30 s is followed when they end",
       {Start(0, kHomeDown), Change(1000, kHome), Change(10'000, kCafe)},
       {3000, 33'000}},
      {"a flapping link is followed at most once per 30 s",
       {Start(0, kHome), Change(1000, kCafe), Change(6000, kHome), Change(11'000, kCafe), Change(16'000, kHome),
        Change(21'000, kCafe), Change(26'000, kHome), Change(31'000, kCafe), Change(36'000, kHome)},
       {3000, 38'000}},
      {"a change undone inside the 30 s is not followed",
       {Start(0, kHomeDown), Change(1000, kHome), Change(10'000, kCafe), Change(20'000, kHome)},
       {3000}},
      {"a burst at the end of the 30 s waits for its quiet",
       {Start(0, kHomeDown), Change(1000, kHome), Change(10'000, kCafe), Change(32'500, kCafe)},
       {3000, 34'500}},
      {"a route that goes and comes back is followed",
       {Start(0, kHome), Change(1000, kHomeDown), Change(60'000, kHome)},
       {62'000}},
      {"a route back inside the 30 s is followed when they end",
       {Start(0, kHomeDown), Change(1000, kHome), Change(10'000, kHomeDown), Change(20'000, kHome)},
       {3000, 33'000}},
      {"no default route, no update, whatever the addresses do",
       {Start(0, kNothing), Change(1000, kHomeDown), Change(10'000, Unrouted({"198.51.100.20"}))},
       {}},
      {"a tick that found no network is followed by the route's return",
       {Start(0, kHome), Change(1000, kHomeDown), Other(5000), Change(8000, kHome)},
       {10'000}},
      {"a tick while the route's loss settles is followed by its return",
       {Start(0, kHome), Change(1000, kHomeDown), Other(2000), Change(8000, kHome)},
       {10'000}},
      {"loopback and link-local addresses are not network changes",
       {Start(0, kHome), Change(1000, With(kHome, {"169.254.7.1"})),
        Change(40'000, With(kHome, {"169.254.7.1", "127.0.0.2"})), Change(80'000, With(kHome, {"127.0.0.2"}))},
       {}},
      {"periodic update off: nothing is followed",
       {Change(1000, kHomeDown), Change(5000, kHome), Change(40'000, kCafe)},
       {}},
      {"switched off while a change settles: nothing runs", {Start(0, kHome), Change(1000, kCafe), Stop(2000)}, {}},
      {"switched on again: the network as it is then is no change",
       {Start(0, kHome), Stop(1000), Change(2000, kCafe), Start(3000, kCafe), Notice(4000)},
       {}},
      {"other updates do not delay one for the network",
       {Start(0, kHomeDown), Other(500), Change(1000, kHome), Other(2500), Change(10'000, kCafe), Other(11'000)},
       {3000, 33'000}},
      {"an update of another kind that saw the new network makes one for it needless",
       {Start(0, kHomeDown), Change(1000, kHome), Change(10'000, kCafe), Other(20'000)},
       {3000}},
      // The update for the first change holds the thread for 20 s; the
      // notice of the second waits until it ends, and the 30 s count from
      // the first update's start.
      {"a change while a network update still runs",
       {Start(0, kHomeDown), Change(1000, kHome), Change(10'000, kCafe)},
       {3000, 33'000},
       20'000},
      {"a change while another update still runs",
       {Start(0, kHome), Other(5000, 20'000), Change(10'000, kCafe)},
       {27'000}},
  };
}

class FollowTable : public testing::TestWithParam<FollowCase> {};

TEST_P(FollowTable, Updates) {
  const FollowCase& row = GetParam();
  Owner owner(row.updateMs);
  owner.Play(row.events, 1'000'000);
  EXPECT_EQ(owner.updates(), row.updates);
}

INSTANTIATE_TEST_SUITE_P(Rows, FollowTable, testing::ValuesIn(Cases()), RowName());

TEST(GlobalIpv4, OnlyAddressesTheServiceCanSee) {
  struct Row {
    const char* address;
    bool global;
  };
  const Row rows[] = {{"192.0.2.10", true},    {"203.0.113.255", true}, {"10.0.0.1", true},
                      {"127.0.0.1", false},    {"127.255.0.9", false},  {"169.254.0.1", false},
                      {"169.254.255.254", false}, {"169.253.0.1", true}, {"169.255.0.1", true},
                      {"0.0.0.0", false},      {"0.1.2.3", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    EXPECT_EQ(IsGlobalIpv4(Ip(row.address)), row.global);
  }
}

}  // namespace
}  // namespace tollimar
