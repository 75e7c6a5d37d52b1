#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "harness/cpp/activation_wire.h"
#include "harness/cpp/loopback_server.h"
#include "tests/update/form_cases.h"
#include "update/activation.h"
#include "update/exchange_options.h"

namespace tollimar {
namespace {

using namespace std::chrono_literals;
using test::AwaitBytes;
using test::AwaitRequest;
using test::Close;
using test::LoopbackServer;
using test::Pause;
using test::Reset;
using test::Send;
using test::ServerScript;
using test::Trickle;

using test::ExpectedRequest;
using test::kEmptyOkReply;

using http::tables::RequestCase;
using http::tables::RequestCases;

// Each row has its own server, so connection 0 is that row's. The expected length counts the
// encoded body: the code 50% travels as dmn=50%25, which is 9 bytes.
TEST(ActivationRequest, GoesOnTheWireByteForByte) {
  for (const RequestCase& row : RequestCases()) {
    SCOPED_TRACE(row.name);
    LoopbackServer server({AwaitRequest(), Send(kEmptyOkReply), Close()});
    EXPECT_EQ(PostActivationRequest(server.Address(), "dmn=" + row.code), "");
    ASSERT_TRUE(server.WaitForConnections(1));
    EXPECT_EQ(server.Received(0), ExpectedRequest("127.0.0.1", row.contentLength, row.body));
  }
}

TEST(ActivationRequest, HostHeaderIsTheHostAsWritten) {
  LoopbackServer server({AwaitRequest(), Send(kEmptyOkReply), Close()});
  http::ExchangeOptions options;
  std::string asked;
  options.resolve = [&asked](const std::string& host, tollimar::Clock::time_point deadline) {
    asked = host;
    return http::ResolveIpv4("127.0.0.1", deadline);
  };
  const std::string address = "http://Service.Example:" + std::to_string(server.port()) + "/activate.php";
  EXPECT_EQ(http::PostActivationRequest(address, "dmn=ABC123", options), "");
  ASSERT_TRUE(server.WaitForConnections(1));
  EXPECT_EQ(asked, "Service.Example");
  EXPECT_EQ(server.Received(0), ExpectedRequest("Service.Example", "10", "dmn=ABC123"));
}

// The first reply offers a cookie and a kept-open connection. The second request must still arrive
// on a new connection with the same bytes, and the earlier failure must not affect its result.
TEST(ActivationRequest, EachExchangeStandsAlone) {
  LoopbackServer server(std::vector<ServerScript>{
      {AwaitRequest(), Send("HTTP/1.1 500 Error\r\nSet-Cookie: a=b\r\nConnection: keep-alive\r\n\r\n"), Close()},
      {AwaitRequest(), Send(kEmptyOkReply), Close()}});
  EXPECT_THROW(PostActivationRequest(server.Address(), "dmn=ABC123"), EActivationFailed);
  EXPECT_EQ(PostActivationRequest(server.Address(), "dmn=ABC123"), "");
  ASSERT_TRUE(server.WaitForConnections(2));
  EXPECT_EQ(server.Received(0), ExpectedRequest("127.0.0.1", "10", "dmn=ABC123"));
  EXPECT_EQ(server.Received(1), server.Received(0));
}

TEST(ActivationRequest, UnresolvableHostFails) {
  http::ExchangeOptions options;
  options.resolve = [](const std::string&, tollimar::Clock::time_point) {
    return http::LookupResult{http::LookupStatus::kNotFound};
  };
  EXPECT_THROW(http::PostActivationRequest("http://nowhere.invalid/activate.php", "dmn=ABC123", options),
               EActivationFailed);
}

TEST(ActivationRequest, RefusedConnectionFails) {
  const test::RefusingPort closed;
  EXPECT_THROW(PostActivationRequest(closed.Address(), "dmn=ABC123"), EActivationFailed);
}

TEST(ActivationRequest, MalformedAddressFails) {
  EXPECT_THROW(PostActivationRequest("https://127.0.0.1/activate.php", "dmn=ABC123"), EActivationFailed);
}

// A server's behaviour in time, the limits the exchange runs under, and what
// the exchange must give: a body, or nullopt for a failure. clientHungUp says
// that the exchange closed the connection while the server still had steps
// to go, which shows that it stopped waiting on its own.
struct ServerCase {
  std::string name;
  ServerScript script;
  std::optional<std::string> body;
  bool clientHungUp = false;
  // The default limits outlast the scripts, whose longest pause is 8 s. A row that expects
  // idleness or the deadline to end the exchange has to set a shorter one.
  std::chrono::milliseconds idle = 30s;
  std::chrono::milliseconds deadline = 60s;
  std::string code = "ABC123";
};

// GoogleTest finds this overload by argument type and prints the row's name instead of the bytes
// of the struct.
void PrintTo(const ServerCase& row, std::ostream* out) { *out << row.name; }

std::vector<ServerCase> ServerCases() {
  const std::string failing = "HTTP/1.0 404 Not Found\r\n\r\npartial";
  return {
      {"Completes", {AwaitRequest(), Send("HTTP/1.0 200 OK\r\n\r\nWrong code"), Close()}, "Wrong code"},
      {"ClosesWithoutAnswer", {AwaitRequest(), Close()}, std::nullopt},
      {"EarlyCloseFails",
       {AwaitRequest(), Send("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc"), Close()}, std::nullopt},
      {"CloseRightAfterTheHeadFails",
       {AwaitRequest(), Send("HTTP/1.0 200 OK\r\nContent-Length: 40\r\n\r\n"), Close()}, std::nullopt},
      // A server that keeps the connection open after a chunked body in
      // capitals: the exchange ends with the last chunk, not at a time limit.
      {"ChunkedInCapitalsEndsWithTheLastChunk",
       {AwaitRequest(), Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"),
        Pause(8s)},
       "hello", true},
      {"LengthReachedWithoutWaitingForMore",
       {AwaitRequest(), Send("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nOKAY"), Pause(8s)}, "OK", true},
      {"ResetBeforeReply", {AwaitRequest(), Reset()}, std::nullopt},
      {"ResetInBody", {AwaitRequest(), Send("HTTP/1.0 200 OK\r\n\r\npartial"), Pause(100ms), Reset()},
       std::nullopt},
      {"ResetDuringLongRequestBody", {AwaitBytes(1000), Reset()}, std::nullopt, false, 30s, 60s,
       std::string(8 << 20, 'a')},
      {"NeverAnswers", {Pause(8s)}, std::nullopt, true, 200ms},
      {"TrickleStopsAtDeadline",
       {AwaitRequest(), Send("HTTP/1.0 200 OK\r\n\r\n"), Trickle("x", 100, 50ms)}, std::nullopt, true, 30s, 500ms},
      {"FailingBodyGivenUpAfterTwoQuietSeconds", {AwaitRequest(), Send(failing), Pause(8s)}, std::nullopt, true},
      {"FailingBodyTrickleStopsAtDeadline", {AwaitRequest(), Send(failing), Trickle("x", 100, 50ms)},
       std::nullopt, true, 30s, 500ms},
  };
}

class ServerBehaviour : public testing::TestWithParam<ServerCase> {};

TEST_P(ServerBehaviour, EndsTheExchangeAsItShould) {
  const ServerCase& row = GetParam();
  LoopbackServer server(row.script);
  http::ExchangeOptions options;
  options.idleTimeout = row.idle;
  options.deadline = row.deadline;
  std::optional<std::string> body;
  std::string failure;
  try {
    // If this throws, the assignment does not happen and body stays nullopt, which is how a row
    // states a failure. An empty body would be a success.
    body = http::PostActivationRequest(server.Address(), "dmn=" + row.code, options);
  } catch (const EActivationFailed& error) {
    failure = error.what();
  }
  EXPECT_EQ(body, row.body) << failure;
  ASSERT_TRUE(server.WaitForConnections(1));
  EXPECT_EQ(server.Connection(0).clientHungUp, row.clientHungUp);
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique, so
// the row names have no blanks.
INSTANTIATE_TEST_SUITE_P(Exchanges, ServerBehaviour, testing::ValuesIn(ServerCases()),
                         [](const testing::TestParamInfo<ServerCase>& param) { return param.param.name; });

}  // namespace
}  // namespace tollimar
