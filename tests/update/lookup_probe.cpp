// Runs one exchange through the system's resolver and says how it ended and
// how long it took:
//
//   lookup_probe ADDRESS [DEADLINE_MS]
//
// Prints "completed in N ms: B bytes" or "failed in N ms: REASON"; exits 0
// when the exchange completed, 1 when it failed, 2 on bad arguments. Without
// DEADLINE_MS the exchange runs under the program's own deadline. It returns
// from main while a lookup it gave up on may still be running: the process
// must end at once all the same.
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "update/activation.h"
#include "update/exchange_options.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: lookup_probe ADDRESS [DEADLINE_MS]\n");
    return 2;
  }
  tollimar::http::ExchangeOptions options;
  if (argc == 3) {
    try {
      options.deadline = std::chrono::milliseconds(std::stol(argv[2]));
    } catch (const std::exception&) {
      std::fprintf(stderr, "lookup_probe: '%s' is not a number of milliseconds\n", argv[2]);
      return 2;
    }
  }
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed = [start] {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  };
  try {
    const std::string body = tollimar::http::PostActivationRequest(argv[1], "dmn=PROBE", options);
    std::printf("completed in %lld ms: %zu bytes\n", elapsed(), body.size());
    return 0;
  } catch (const tollimar::EActivationFailed& error) {
    std::printf("failed in %lld ms: %s\n", elapsed(), error.what());
    return 1;
  }
}
