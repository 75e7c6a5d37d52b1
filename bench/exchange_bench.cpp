// One whole activation exchange against a loopback server that answers at
// once, done by PostActivationRequest and by libcurl with the same request,
// for a short reply and for a body of about 1,000,000 bytes (Content-Length
// and chunked). Beside them the floor: the same request in the same two
// writes over a bare socket (connect, write, read to the close, nothing
// parsed), what the kernel and the loopback server cost on their own.
// Prints Google Benchmark's table, then each case's times side by side with
// their ratios (ours / libcurl, 0.8 or less is the target; ours / the floor,
// 1.15 or less).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/cpp/loopback_server.h"
#include "update/activation.h"
#include "update/http_request.h"

namespace {

using tollimar::test::AwaitRequest;
using tollimar::test::Close;
using tollimar::test::LoopbackServer;
using tollimar::test::Send;

constexpr std::size_t kLargeBody = 1000000;
const std::string kForm = "dmn=ABC123";  // encodes to itself

enum class Reply { kShort, kLength, kChunked };

std::string ReplyBytes(Reply reply) {
  const std::string large(kLargeBody, 'b');
  switch (reply) {
    case Reply::kShort:
      return "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";
    case Reply::kLength:
      return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(kLargeBody) + "\r\n\r\n" + large;
    case Reply::kChunked: {
      std::string bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
      for (std::size_t at = 0; at < large.size(); at += 16384) {
        const std::string piece = large.substr(at, 16384);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        bytes += size + piece + "\r\n";
      }
      return bytes + "0\r\n\r\n";
    }
  }
  return {};
}

std::size_t BodySize(Reply reply) { return reply == Reply::kShort ? 0 : kLargeBody; }

// One server per kind of reply, for the whole run.
LoopbackServer& ServerFor(Reply reply) {
  static std::map<Reply, std::unique_ptr<LoopbackServer>> servers;
  std::unique_ptr<LoopbackServer>& server = servers[reply];
  if (!server) server = std::make_unique<LoopbackServer>(tollimar::test::ServerScript{AwaitRequest(), Send(ReplyBytes(reply)), Close()});
  return *server;
}

void BM_Ours(benchmark::State& state, Reply reply) {
  const std::string address = ServerFor(reply).Address();
  for (auto _ : state) {
    std::string body = tollimar::PostActivationRequest(address, kForm);
    if (body.size() != BodySize(reply)) state.SkipWithError("wrong body");
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(BodySize(reply)));
}

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// The same POST: HTTP/1.0, the same header lines, no proxy, nothing reused.
std::string CurlPost(const std::string& address) {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const char* line : {"Connection: keep-alive", "Content-Type: application/x-www-form-urlencoded",
                           "Host: 127.0.0.1", "Accept: text/html, */*"}) {
    headers = curl_slist_append(headers, line);
  }
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Mozilla/3.0 (compatible; Indy Library)");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, kForm.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(kForm.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode result = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  if (result != CURLE_OK) body = curl_easy_strerror(result);
  return body;
}

void BM_Curl(benchmark::State& state, Reply reply) {
  const std::string address = ServerFor(reply).Address();
  for (auto _ : state) {
    std::string body = CurlPost(address);
    if (body.size() != BodySize(reply)) state.SkipWithError("wrong body");
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(BodySize(reply)));
}

// The floor: the request PostActivationRequest puts on the wire, made once
// outside the loop and written the way the exchange must write it (the head
// in one write, the body in a second, with TCP_NODELAY so that the second
// does not wait for the acknowledgement of the first), on a blocking socket
// to the address given as such (ours reads a dotted address without asking
// anyone); then every byte read until the server closes is kept, as the
// exchange keeps the body, but nothing is parsed.
// Written in one piece instead, the short exchange takes about 8 us of its
// 50 to 60 less (the server is woken once, not twice), with our code or
// without: the two writes cost that whoever makes them.
std::string BareExchange(const sockaddr_in& peer, std::string_view head, std::string_view body) {
  std::string received;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return received;
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const auto write = [fd](std::string_view bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0 && write(head) && write(body)) {
    static char buffer[65536];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      received.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return received;
}

void BM_Floor(benchmark::State& state, Reply reply) {
  const LoopbackServer& server = ServerFor(reply);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(server.port());
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto target = tollimar::http::ParseActivationAddress(server.Address());
  const std::string body = tollimar::http::EncodeFormLine(kForm);
  const std::string head = tollimar::http::BuildRequestHead(target->host, target->path, body.size());
  const std::size_t replySize = ReplyBytes(reply).size();
  for (auto _ : state) {
    std::string received = BareExchange(peer, head, body);
    if (received.size() != replySize) state.SkipWithError("wrong reply");
    benchmark::DoNotOptimize(received);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(BodySize(reply)));
}

// The three of each case run next to each other, so that all see the same machine load.
BENCHMARK_CAPTURE(BM_Ours, short_reply, Reply::kShort)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Curl, short_reply, Reply::kShort)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Floor, short_reply, Reply::kShort)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Ours, length_1MB, Reply::kLength)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Curl, length_1MB, Reply::kLength)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Floor, length_1MB, Reply::kLength)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Ours, chunked_1MB, Reply::kChunked)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Curl, chunked_1MB, Reply::kChunked)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Floor, chunked_1MB, Reply::kChunked)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Whether a run was stopped by SkipWithError: Google Benchmark 1.7 says so in
// error_occurred, 1.8 and later in skipped (which also tells a skip with a
// mere message apart; neither kind has a time worth keeping).
template <typename Run>
bool Skipped(const Run& run) {
  if constexpr (requires { run.error_occurred; }) {
    return run.error_occurred;
  } else {
    // NotSkipped is the enumeration's zero; named here, 1.7 would not compile.
    return run.skipped != decltype(run.skipped){};
  }
}

// The console table, and each case's real time kept for the ratios: the
// median when the run is repeated (--benchmark_repetitions=N), else the one run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (Skipped(run) || (run.run_type != Run::RT_Iteration && !median)) continue;
      // "BM_Ours/short_reply/real_time": who, then which case.
      const std::string name = run.benchmark_name();
      const std::size_t slash = name.find('/');
      const std::string label = name.substr(slash + 1, name.find('/', slash + 1) - slash - 1);
      times_[name.substr(0, slash)][label] = run.GetAdjustedRealTime();
    }
  }

  void PrintRatios() const {
    std::printf("\n%-14s %10s %13s %11s %10s %10s\n", "case", "ours (us)", "libcurl (us)", "floor (us)",
                "/ libcurl", "/ floor");
    for (const auto& [label, time] : Times("BM_Ours")) {
      const double curl = Time("BM_Curl", label);
      const double floor = Time("BM_Floor", label);
      std::printf("%-14s %10.1f %13.1f %11.1f %10.2f %10.2f\n", label.c_str(), time, curl, floor, time / curl,
                  time / floor);
    }
  }

 private:
  const std::map<std::string, double>& Times(const std::string& who) const {
    static const std::map<std::string, double> none;
    const auto found = times_.find(who);
    return found == times_.end() ? none : found->second;
  }
  // NaN when that run is missing, so its ratio prints as nan.
  double Time(const std::string& who, const std::string& label) const {
    const auto found = Times(who).find(label);
    return found == Times(who).end() ? std::nan("") : found->second;
  }

  std::map<std::string, std::map<std::string, double>> times_;  // who, then case
};

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  curl_global_cleanup();
  return 0;
}
