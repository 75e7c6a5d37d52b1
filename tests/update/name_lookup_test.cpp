#include "update/name_lookup.h"

#include <arpa/inet.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness/cpp/process_entries.h"

namespace tollimar::http {
namespace {

using namespace std::chrono_literals;

in_addr Ipv4(const char* dotted) {
  in_addr address{};
  // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_EQ(::inet_pton(AF_INET, dotted, &address), 1);
  return address;
}

std::string Dotted(in_addr address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// A stand-in for the system's resolver: answers 10.0.0.N for the Nth call
// once the test opens its gate, and counts its calls. The lookups own it
// through a shared_ptr, as the lookup threads must.
struct Gate {
  // Guards open, calls and finished, which the test and the lookup threads both touch.
  std::mutex mutex;
  // Signals both the opening and each finished lookup, so it is notified with notify_all:
  // notify_one could wake a waiter whose condition is still false.
  std::condition_variable changed;
  // Stays true once set, so lookups that start after Open() pass straight through.
  bool open = false;
  int calls = 0;
  int finished = 0;

  void Open() {
    const std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  // True once `count` lookups have returned; waits at most `limit`.
  bool WaitFinished(int count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return finished >= count; });
  }
  int Calls() {
    const std::lock_guard lock(mutex);
    return calls;
  }
};

BlockingLookup GatedLookup(const std::shared_ptr<Gate>& gate) {
  return [gate](const std::string&) -> std::optional<in_addr> {
    std::unique_lock lock(gate->mutex);
    const int call = ++gate->calls;
    // Waiting releases the mutex, which lets Open() and Calls() in while the lookup is blocked.
    gate->changed.wait(lock, [&] { return gate->open; });
    // Counted before the function returns, so WaitFinished() can succeed while the lookup thread
    // is still handing its answer over.
    ++gate->finished;
    gate->changed.notify_all();
    return Ipv4(("10.0.0." + std::to_string(call)).c_str());
  };
}

std::size_t ThreadCount() { return test::EntryCount("/proc/self/task"); }

struct AnswerCase {
  const char* host;
  LookupStatus status;
  const char* address;  // for kFound
};

TEST(NameLookups, PassesOnTheAnswerOfTheLookup) {
  NameLookups lookups([](const std::string& host) -> std::optional<in_addr> {
    if (host == "found.test") return Ipv4("192.0.2.7");
    if (host == "throwing.test") throw std::runtime_error("resolver broke");
    return std::nullopt;
  });
  const AnswerCase cases[] = {
      {"found.test", LookupStatus::kFound, "192.0.2.7"},
      {"missing.test", LookupStatus::kNotFound, nullptr},
      {"throwing.test", LookupStatus::kNotFound, nullptr},
  };
  for (const AnswerCase& row : cases) {
    SCOPED_TRACE(row.host);
    const LookupResult result = lookups.resolve(row.host, Clock::now() + 60s);
    EXPECT_EQ(result.status, row.status);
    if (row.address != nullptr) {
      EXPECT_EQ(Dotted(result.address), row.address);
    }
  }
}

// One entry of a resolver's answer.
struct AnswerEntry {
  int family;
  socklen_t length;
  const char* address;  // dotted; nullptr: no address at all
};

// getaddrinfo's answer is copied from only where it holds a whole IPv4
// address.
TEST(FirstIpv4Address, TakesTheFirstWholeIpv4Entry) {
  // The length must match exactly: the rows with 4 bytes and with the larger sockaddr_in6 are both
  // passed over.
  const socklen_t kWhole = sizeof(sockaddr_in);
  const struct {
    const char* name;
    std::vector<AnswerEntry> entries;
    const char* first;  // nullptr: none
  } cases[] = {
      {"no answer", {}, nullptr},
      {"one address", {{AF_INET, kWhole, "192.0.2.1"}}, "192.0.2.1"},
      {"the first of two", {{AF_INET, kWhole, "192.0.2.1"}, {AF_INET, kWhole, "192.0.2.2"}}, "192.0.2.1"},
      {"an IPv6 entry passed over", {{AF_INET6, sizeof(sockaddr_in6), "192.0.2.9"}, {AF_INET, kWhole, "192.0.2.2"}},
       "192.0.2.2"},
      {"a short address passed over", {{AF_INET, 4, "192.0.2.9"}, {AF_INET, kWhole, "192.0.2.2"}}, "192.0.2.2"},
      {"a long one passed over", {{AF_INET, sizeof(sockaddr_in6), "192.0.2.9"}}, nullptr},
      {"no address passed over", {{AF_INET, kWhole, nullptr}, {AF_INET, kWhole, "192.0.2.2"}}, "192.0.2.2"},
      {"only the wrong family", {{AF_UNIX, kWhole, "192.0.2.9"}}, nullptr},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // Room for the longest address an entry claims; filled as IPv4 all the same.
    std::vector<sockaddr_in6> storage(row.entries.size());
    // Both vectors get their full size here and must not grow afterwards, because ai_addr and
    // ai_next point into them.
    std::vector<addrinfo> answer(row.entries.size());
    for (std::size_t i = 0; i < row.entries.size(); ++i) {
      const AnswerEntry& entry = row.entries[i];
      sockaddr_in ipv4{};
      ipv4.sin_family = static_cast<sa_family_t>(entry.family);
      if (entry.address != nullptr) ipv4.sin_addr = Ipv4(entry.address);
      std::memcpy(&storage[i], &ipv4, sizeof ipv4);
      answer[i].ai_family = entry.family;
      answer[i].ai_socktype = SOCK_STREAM;
      answer[i].ai_addrlen = entry.length;
      answer[i].ai_addr = entry.address != nullptr ? reinterpret_cast<sockaddr*>(&storage[i]) : nullptr;
      answer[i].ai_next = i + 1 < answer.size() ? &answer[i + 1] : nullptr;
    }
    // An empty vector may return a non-null data(), so the row without entries passes nullptr
    // explicitly.
    const std::optional<in_addr> first = FirstIpv4Address(answer.empty() ? nullptr : answer.data());
    EXPECT_EQ(first.has_value(), row.first != nullptr);
    if (first && row.first != nullptr) {
      EXPECT_EQ(Dotted(*first), row.first);
    }
  }
}

TEST(NameLookups, GivesUpAtTheDeadlineWhileTheLookupGoesOn) {
  const auto gate = std::make_shared<Gate>();
  NameLookups lookups(GatedLookup(gate));
  EXPECT_EQ(lookups.resolve("ddns.test", Clock::now() + 50ms).status, LookupStatus::kTimedOut);
  EXPECT_EQ(lookups.resolve("ddns.test", Clock::now() - 1s).status, LookupStatus::kTimedOut);
  gate->Open();
  ASSERT_TRUE(gate->WaitFinished(1));
  EXPECT_EQ(gate->Calls(), 1);
}

// Whether the thread tid of this process is asleep, waiting for something
// (state S in its stat line, the field after the name in brackets).
bool IsAsleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t nameEnd = line.rfind(')');
  return nameEnd != std::string::npos && nameEnd + 2 < line.size() && line[nameEnd + 2] == 'S';
}

TEST(NameLookups, AnswerThatComesLateButBeforeTheDeadlineIsTaken) {
  const auto gate = std::make_shared<Gate>();
  NameLookups lookups(GatedLookup(gate));
  // The answer comes once the lookup is asking and the caller has gone to
  // sleep waiting for it.
  const pid_t caller = ::gettid();
  std::thread opener([gate, caller] {
    for (const auto until = Clock::now() + 10s;
         !(gate->Calls() == 1 && IsAsleep(caller)) && Clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
    gate->Open();
  });
  const LookupResult result = lookups.resolve("ddns.test", Clock::now() + 60s);
  opener.join();
  EXPECT_EQ(result.status, LookupStatus::kFound);
  EXPECT_EQ(Dotted(result.address), "10.0.0.1");
}

TEST(NameLookups, RepeatedCallsShareTheOneLookupInFlight) {
  const auto gate = std::make_shared<Gate>();
  NameLookups lookups(GatedLookup(gate));
  const std::size_t threadsBefore = ThreadCount();
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lookups.resolve("ddns.test", Clock::now() + 10ms).status, LookupStatus::kTimedOut);
  }
  EXPECT_EQ(gate->Calls(), 1);
  EXPECT_LE(ThreadCount(), threadsBefore + 1);

  // Once it has ended, the next call asks afresh. The lookup has ended when
  // its thread has handed the answer over and gone, not when the resolver
  // returned.
  gate->Open();
  ASSERT_TRUE(gate->WaitFinished(1));
  for (const auto until = Clock::now() + 10s; ThreadCount() > threadsBefore && Clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  const LookupResult next = lookups.resolve("ddns.test", Clock::now() + 60s);
  EXPECT_EQ(next.status, LookupStatus::kFound);
  EXPECT_EQ(Dotted(next.address), "10.0.0.2");
}

TEST(NameLookups, OtherHostsDoNotWaitForAStuckOne) {
  const auto gate = std::make_shared<Gate>();
  const BlockingLookup gated = GatedLookup(gate);
  NameLookups lookups([gated](const std::string& host) -> std::optional<in_addr> {
    if (host == "stuck.test") return gated(host);
    return Ipv4("192.0.2.8");
  });
  EXPECT_EQ(lookups.resolve("stuck.test", Clock::now() + 10ms).status, LookupStatus::kTimedOut);
  const LookupResult other = lookups.resolve("free.test", Clock::now() + 60s);
  EXPECT_EQ(other.status, LookupStatus::kFound);
  EXPECT_EQ(Dotted(other.address), "192.0.2.8");
  gate->Open();
  ASSERT_TRUE(gate->WaitFinished(1));
}

TEST(NameLookups, ALookupMayOutliveItsStarter) {
  const auto gate = std::make_shared<Gate>();
  {
    NameLookups lookups(GatedLookup(gate));
    EXPECT_EQ(lookups.resolve("ddns.test", Clock::now() + 10ms).status, LookupStatus::kTimedOut);
  }
  // The thread finishes after the object that started it is gone; under the
  // sanitizers a touch of freed memory would show here.
  gate->Open();
  ASSERT_TRUE(gate->WaitFinished(1));
}

}  // namespace
}  // namespace tollimar::http
