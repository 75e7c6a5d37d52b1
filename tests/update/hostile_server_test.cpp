// Servers that are broken or hostile on purpose. Whatever they do, the
// exchange must end as a failure by its own limits (its deadline, the caps on
// the header block and the body), hold memory within what those caps allow,
// leave no descriptor open, and never let a signal end the process.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "harness/cpp/loopback_server.h"
#include "harness/cpp/process_entries.h"
#include "update/activation.h"
#include "update/exchange_options.h"
#include "update/http_reply.h"

namespace tollimar {
namespace {

using namespace std::chrono_literals;
using test::AwaitBytes;
using test::AwaitRequest;
using test::Close;
using test::LoopbackServer;
using test::OpenDescriptors;
using test::Pause;
using test::Reset;
using test::Send;
using test::ServerScript;
using test::ServerSocketOptions;
using test::Trickle;

// The deadline of the rows that the deadline must end: shorter than the
// program's 20 s so the rows stay quick, and shorter than the idle limit, so
// that nothing else could have ended them.
constexpr std::chrono::milliseconds kDeadline = 3s;
static_assert(kDeadline < http::kIdleTimeout);
// The deadline of the rows that a cap must end: the program's own, so that
// the cap shows even on a slow machine or under valgrind.
constexpr std::chrono::milliseconds kCapDeadline = http::kExchangeDeadline;

// What the caps let one exchange hold at its peak: the header block and the
// body at their limits, one line over the line limit, a read's worth of
// buffer, each possibly twice while a string grows. Rounded up generously;
// what matters is that it stays far below what an unbounded reader would take
// from these servers (tens to hundreds of MiB).
constexpr std::size_t kMemoryBound = 16u << 20;

// Peak resident memory from now on: the kernel's high-water mark is set back
// to the current resident size, where that is allowed.
class PeakMemory {
 public:
  PeakMemory() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    reset_ = static_cast<bool>(clear);
    start_ = test::StatusKiB("VmRSS").value_or(0) * 1024;
  }
  // nullopt when the high-water mark could not be set back.
  std::optional<std::size_t> Growth() const {
    const std::optional<std::size_t> peakKiB = test::StatusKiB("VmHWM");
    if (!reset_ || !peakKiB) return std::nullopt;
    const std::size_t peak = *peakKiB * 1024;
    return peak > start_ ? peak - start_ : 0;
  }

 private:
  bool reset_ = false;
  std::size_t start_ = 0;
};

// SIGPIPE with its default action, which ends the process, for the life of
// the object: a parent that ignores it must not hide a write to a reset
// connection that forgot to refuse the signal.
class DefaultSigpipe {
 public:
  DefaultSigpipe() { old_ = ::signal(SIGPIPE, SIG_DFL); }
  ~DefaultSigpipe() { ::signal(SIGPIPE, old_); }
  DefaultSigpipe(const DefaultSigpipe&) = delete;
  DefaultSigpipe& operator=(const DefaultSigpipe&) = delete;

 private:
  void (*old_)(int) = SIG_DFL;
};

std::string Repeat(const std::string& piece, std::size_t times) {
  std::string all;
  all.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) all += piece;
  return all;
}

const std::string kOkHead = "HTTP/1.0 200 OK\r\n";
const std::string kFailingHead = "HTTP/1.0 500 Internal Server Error\r\n\r\n";

// The descriptions the exchange gives for what ended it.
const std::string kRanOutOfTime = "the exchange ran out of time";
const std::string kBodyTooLong = "the reply body is longer than";
const std::string kHeaderBlockTooLong = "the header block is longer than";
const std::string kReset = "cannot receive: Connection reset by peer";
const std::string kFailingStatus = "the reply has status 500";
const std::string kCutShort = "the connection closed after 100 of the 1048576 bytes of the body";
const std::string kNoChunkSize = "a chunk-size line does not start with a hexadecimal digit";

struct HostileCase {
  std::string name;
  ServerScript script;
  std::string failure;  // the start of the failure's description: what ended it
  // Whether the server still had steps to go when the client closed, which
  // shows that the exchange stopped on its own; not so where the server
  // itself resets.
  bool clientHungUp = true;
  std::chrono::milliseconds deadline = kDeadline;
  std::string code = "ABC123";
  ServerSocketOptions socket = {};
};

void PrintTo(const HostileCase& row, std::ostream* out) { *out << row.name; }

std::vector<HostileCase> HostileCases() {
  // 1 KiB every 10 ms: about 300 KiB by the deadline, well under the body cap.
  const auto slowly = [](std::size_t seconds) { return Trickle(std::string(1024, 'x'), seconds * 100, 10ms); };
  // 64 KiB as fast as the client takes it, 8 MiB in all: the cap comes first.
  const test::ServerStep fast = Trickle(std::string(65536, 'x'), 128, 0ms);
  return {
      // Slowloris: the head comes one byte a second, so no wait is ever idle
      // for long; only the deadline ends it.
      {"SlowlorisHeaders", {AwaitRequest(), Send("H"), Trickle("X", 60, 1s)}, kRanOutOfTime},
      {"SlowlorisHeaderLines", {AwaitRequest(), Send(kOkHead), Trickle("a", 60, 1s)}, kRanOutOfTime},

      // Interim replies without end, as fast as the client takes them: every
      // read finds data at once, so no wait ever expires; the deadline must
      // still end it.
      {"EndlessInterimReplies",
       {AwaitRequest(), Trickle(Repeat("HTTP/1.1 100 Continue\r\n\r\n", 2000), 100000, 0ms)}, kRanOutOfTime},

      // A 2xx body without a length that never ends.
      {"EndlessBodyFast", {AwaitRequest(), Send(kOkHead + "\r\n"), fast}, kBodyTooLong, true, kCapDeadline},
      {"EndlessBodySlow", {AwaitRequest(), Send(kOkHead + "\r\n"), slowly(60)}, kRanOutOfTime},
      {"EndlessChunkedBody",
       {AwaitRequest(), Send(kOkHead + "Transfer-Encoding: chunked\r\n\r\n"),
        Trickle("10000\r\n" + std::string(65536, 'x') + "\r\n", 128, 0ms)},
       kBodyTooLong, true, kCapDeadline},

      // A failing reply whose body never ends: its body is read and thrown
      // away only while the caps and the deadline allow.
      {"FailingEndlessBodyFast", {AwaitRequest(), Send(kFailingHead), fast}, kFailingStatus, true, kCapDeadline},
      {"FailingEndlessBodySlow", {AwaitRequest(), Send(kFailingHead), slowly(60)}, kFailingStatus},

      // A hundred thousand tiny header lines, then silence, and an endless
      // stream of the shortest lines there are: each line must not cost more
      // memory than its bytes on the wire.
      {"HundredThousandTinyHeaderLines",
       {AwaitRequest(), Send(kOkHead + Repeat("a:b\r\n", 100000)), Pause(60s)}, kRanOutOfTime},
      {"EndlessTinyHeaderLines", {AwaitRequest(), Send(kOkHead), Trickle(Repeat("a\n", 32768), 128, 0ms)},
       kHeaderBlockTooLong, true, kCapDeadline},

      // A body that promises more than comes: a close before its length is
      // reached, or a chunk-size line without a size, fails at once.
      {"PromisedLengthCutShortByClose",
       {AwaitRequest(), Send(kOkHead + "Content-Length: 1048576\r\n\r\n" + std::string(100, 'x')), Close()},
       kCutShort, false, kCapDeadline},
      {"ChunkSizeLineWithoutSizeThenSilence",
       {AwaitRequest(), Send(kOkHead + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n"), Pause(60s)},
       kNoChunkSize, true, kCapDeadline},

      // Resets.
      {"ResetInTheMiddleOfAChunk",
       {AwaitRequest(), Send(kOkHead + "Transfer-Encoding: chunked\r\n\r\n100\r\nabc"), Pause(100ms), Reset()},
       kReset, false, kCapDeadline},
      // The server reads a little of a long request (a 20,000-byte code,
      // 60,004 bytes once encoded), then resets while the client is still
      // sending: the client must fail, not die of SIGPIPE.
      {"ResetWhileTheRequestIsSent", {AwaitBytes(1000), Reset()}, "cannot send", false, kCapDeadline,
       std::string(20000, '\xC6'), ServerSocketOptions{2048, 536}},
  };
}

class HostileServer : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileServer, EndsAsAFailureWithinTheExchangesOwnLimits) {
  const HostileCase& row = GetParam();
  const DefaultSigpipe sigpipe;
  LoopbackServer server(row.script, row.socket);
  const std::set<int> before = OpenDescriptors();
  http::ExchangeOptions options;
  options.deadline = row.deadline;

  const PeakMemory memory;
  std::string failure;
  try {
    const std::string body = http::PostActivationRequest(server.Address(), "dmn=" + row.code, options);
    ADD_FAILURE() << "the exchange completed with a body of " << body.size() << " bytes";
  } catch (const EActivationFailed& error) {
    failure = error.what();
  }
  const std::optional<std::size_t> growth = memory.Growth();

  EXPECT_EQ(failure.rfind(row.failure, 0), 0u) << "failed with: " << failure;
  ASSERT_TRUE(server.WaitForConnections(1));
  EXPECT_EQ(server.Connection(0).clientHungUp, row.clientHungUp);
  EXPECT_EQ(OpenDescriptors(), before);
  if (growth) {
    RecordProperty("peak_rss_growth_bytes", std::to_string(*growth));
    EXPECT_LE(*growth, kMemoryBound) << "peak resident memory grew by " << *growth << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, HostileServer, testing::ValuesIn(HostileCases()),
                         [](const testing::TestParamInfo<HostileCase>& param) { return param.param.name; });

}  // namespace
}  // namespace tollimar
