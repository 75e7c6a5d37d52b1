#pragma once
// The exchange's time limits and name resolution, chosen by the caller: the
// program uses the defaults, tests use short limits and their own resolver.
#include <netinet/in.h>

#include <chrono>
#include <functional>
#include <string>

#include "update/name_lookup.h"

namespace tollimar::http {

// The exchange blocks the window, so no wait is unbounded and all of them
// together stay under half a minute.

// Waiting for the host to accept the connection; a reachable host answers
// well within this even over a slow line.
inline constexpr std::chrono::milliseconds kConnectTimeout{10000};
// Longest wait for any one send or receive to make progress.
inline constexpr std::chrono::milliseconds kIdleTimeout{10000};
// The whole exchange, counted from the call, ends by then, whatever the
// server or the name servers do; looking up the host name counts against it.
inline constexpr std::chrono::milliseconds kExchangeDeadline{20000};

// The first IPv4 address of a host name or dotted address, or why there is
// none (LookupStatus). Ends by the deadline: when the deadline comes first,
// kTimedOut. The program's is ResolveIpv4 (update/name_lookup.h).
using Resolver = std::function<LookupResult(const std::string& host, Clock::time_point deadline)>;

struct ExchangeOptions {
  std::chrono::milliseconds connectTimeout = kConnectTimeout;
  std::chrono::milliseconds idleTimeout = kIdleTimeout;
  std::chrono::milliseconds deadline = kExchangeDeadline;
  Resolver resolve = ResolveIpv4;
};

}  // namespace tollimar::http
