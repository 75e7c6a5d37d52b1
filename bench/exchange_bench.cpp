// One whole activation exchange against a loopback server that answers at
// once, done by PostActivationRequest and by libcurl with the same request,
// for a short reply and for a body of about 1,000,000 bytes (Content-Length
// and chunked). Prints Google Benchmark's table, then each case's times side
// by side with their ratio (ours / libcurl; 0.8 or less is the target).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/loopback_server.h"
#include "update/activation.h"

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

// Pairs run next to each other, so that both see the same machine load.
BENCHMARK_CAPTURE(BM_Ours, short_reply, Reply::kShort)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Curl, short_reply, Reply::kShort)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Ours, length_1MB, Reply::kLength)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Curl, length_1MB, Reply::kLength)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Ours, chunked_1MB, Reply::kChunked)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Curl, chunked_1MB, Reply::kChunked)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The console table, and each case's real time kept for the ratios: the
// median when the run is repeated (--benchmark_repetitions=N), else the one run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.error_occurred || (run.run_type != Run::RT_Iteration && !median)) continue;
      // "BM_Ours/short_reply/real_time": who, then which case.
      const std::string name = run.benchmark_name();
      const std::size_t slash = name.find('/');
      const std::string label = name.substr(slash + 1, name.find('/', slash + 1) - slash - 1);
      (name.starts_with("BM_Ours") ? ours_ : curl_)[label] = run.GetAdjustedRealTime();
    }
  }

  void PrintRatios() const {
    std::printf("\n%-14s %14s %14s %8s\n", "case", "ours (us)", "libcurl (us)", "ratio");
    for (const auto& [label, time] : ours_) {
      const auto other = curl_.find(label);
      if (other == curl_.end()) continue;
      std::printf("%-14s %14.1f %14.1f %8.2f\n", label.c_str(), time, other->second, time / other->second);
    }
  }

 private:
  std::map<std::string, double> ours_;
  std::map<std::string, double> curl_;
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
