// The exchange through the system's resolver (getaddrinfo), against the
// stand-in name server that tests/update/dns_sandbox.sh sets up in private
// namespaces. Outside the sandbox every test skips itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/cpp/activation_wire.h"
#include "harness/cpp/loopback_server.h"
#include "harness/cpp/process_entries.h"
#include "tests/support/temp_dir.h"
#include "update/activation.h"
#include "update/exchange_options.h"

extern char** environ;

namespace tollimar {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::AwaitRequest;
using test::Close;
using test::EntryCount;
using test::kEmptyOkReply;
using test::LoopbackServer;
using test::OpenDescriptors;
using test::Send;

const std::string kNotResolved = "the host name does not resolve";
const std::string kOutOfTime = "the host name did not resolve in time";
// resolv.conf in the sandbox gives each try 30 s, so a lookup of the silent
// name that ends sooner was ended by the exchange's own deadline.
constexpr auto kResolverTimeout = 30s;

std::string Address(const std::string& host, std::uint16_t port) {
  return "http://" + host + ":" + std::to_string(port) + "/activate.php";
}

// The failure of one exchange; empty when it completed (with an empty body).
std::string ExchangeFailure(const std::string& address, std::chrono::milliseconds deadline) {
  http::ExchangeOptions options;
  options.deadline = deadline;
  try {
    EXPECT_EQ(http::PostActivationRequest(address, "dmn=ABC123", options), "");
    return "";
  } catch (const EActivationFailed& error) {
    return error.what();
  }
}

// How many queries for name the stand-in name server has had so far.
int QueriesFor(const std::string& name) {
  std::ifstream log(std::getenv("TOLLIMAR_DNS_QUERY_LOG"));
  int count = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.rfind(name + " ", 0) == 0) ++count;
  }
  return count;
}

class SystemResolver : public testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TOLLIMAR_DNS_QUERY_LOG") == nullptr) {
      GTEST_SKIP() << "runs only inside tests/update/dns_sandbox.sh";
    }
  }
};

struct ResolverCase {
  const char* name;
  const char* host;
  std::chrono::milliseconds deadline;
  std::string failure;  // empty: the exchange completes
};

class SystemResolverCases : public SystemResolver, public testing::WithParamInterface<ResolverCase> {};

TEST_P(SystemResolverCases, ExchangeEndsAsTheNameServerAnswers) {
  const ResolverCase& row = GetParam();
  LoopbackServer server({AwaitRequest(), Send(kEmptyOkReply), Close()});
  const auto start = Clock::now();
  EXPECT_EQ(ExchangeFailure(Address(row.host, server.port()), row.deadline), row.failure);
  const auto elapsed = Clock::now() - start;
  RecordProperty("elapsed_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  if (row.failure.empty()) {
    ASSERT_TRUE(server.WaitForConnections(1));
    EXPECT_NE(server.Received(0).find("\r\nHost: " + std::string(row.host) + "\r\n"), std::string::npos);
  } else {
    EXPECT_EQ(server.ConnectionsHandled(), 0u);
  }
  if (row.failure == kOutOfTime) {
    EXPECT_LT(elapsed, kResolverTimeout);
  }
}

INSTANTIATE_TEST_SUITE_P(
    NameServers, SystemResolverCases,
    testing::Values(ResolverCase{"AnswersAtOnce", "ddns.test", 20s, ""},
                    ResolverCase{"AnswersAfterThreeSeconds", "slow.ddns.test", 20s, ""},
                    // With 20 s to go, only the NXDOMAIN answer can end it with this reason.
                    ResolverCase{"NoSuchName", "missing.ddns.test", 20s, kNotResolved},
                    ResolverCase{"NeverAnswers", "silent.ddns.test", 2s, kOutOfTime}),
    [](const testing::TestParamInfo<ResolverCase>& param) { return std::string(param.param.name); });

TEST_F(SystemResolver, NextExchangeWaitsForTheLookupTheLastOneGaveUpOn) {
  LoopbackServer server({AwaitRequest(), Send(kEmptyOkReply), Close()});
  const std::string address = Address("slow.ddns.test", server.port());
  const int queriesBefore = QueriesFor("slow.ddns.test");
  // The answer comes after 3 s: the first exchange gives up after one, the
  // second finds that lookup still running and takes its answer.
  EXPECT_EQ(ExchangeFailure(address, 1s), kOutOfTime);
  EXPECT_EQ(ExchangeFailure(address, 20s), "");
  EXPECT_EQ(QueriesFor("slow.ddns.test"), queriesBefore + 1);
}

TEST_F(SystemResolver, RepeatedExchangesAgainstASilentServerKeepThreadsAndDescriptorsBounded) {
  const test::RefusingPort port;
  const std::string address = Address("silent.ddns.test", port.port());
  const std::size_t threadsBefore = EntryCount("/proc/self/task");
  const std::size_t descriptorsBefore = OpenDescriptors().size();
  const int queriesBefore = QueriesFor("silent.ddns.test");
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ExchangeFailure(address, 200ms), kOutOfTime);
  }
  // At most the one lookup in flight for the host: its thread and its socket.
  EXPECT_LE(EntryCount("/proc/self/task"), threadsBefore + 1);
  EXPECT_LE(OpenDescriptors().size(), descriptorsBefore + 1);
  EXPECT_LE(QueriesFor("silent.ddns.test"), queriesBefore + 1);
}

TEST_F(SystemResolver, ProgramWhoseLookupStillHangsExitsAtOnce) {
  const test::TempDir dir;
  const std::string output = (dir / "probe.out").string();
  posix_spawn_file_actions_t actions;
  ASSERT_EQ(posix_spawn_file_actions_init(&actions), 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string probe = TOLLIMAR_LOOKUP_PROBE;
  std::string address = "http://silent.ddns.test:9/activate.php";
  std::string deadline = "300";
  std::vector<char*> argv{probe.data(), address.data(), deadline.data(), nullptr};
  pid_t child = -1;
  const int spawned = posix_spawn(&child, probe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);

  // The probe gives up on the lookup after 0.3 s and returns from main; a
  // join at exit would keep it until the resolver's own 30 s and more had
  // passed. Wait well short of that.
  int status = 0;
  pid_t ended = 0;
  const auto until = Clock::now() + kResolverTimeout - 5s;
  while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 && Clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  if (ended == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the probe was still running with its lookup hanging";
  }
  ASSERT_EQ(ended, child);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(dir.Read("probe.out").find("failed in "), std::string::npos);
  EXPECT_NE(dir.Read("probe.out").find(kOutOfTime), std::string::npos) << dir.Read("probe.out");
}

}  // namespace
}  // namespace tollimar
