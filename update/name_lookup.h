#pragma once
// Name lookups that a caller stops waiting for at its deadline.
//
// The system's resolver (getaddrinfo) cannot be interrupted, and its own
// time-outs come from resolv.conf: with a few silent name servers it blocks
// for minutes. So each lookup runs on a detached thread of its own and the
// caller waits for its answer no longer than its deadline. A lookup given up
// on runs to its end unwatched; while it runs, the next caller asking for the
// same host waits for that same lookup instead of starting another, so a
// repeating timer never piles up threads or sockets. Nothing waits for such a
// lookup at exit.
#include <netdb.h>
#include <netinet/in.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "posix/clock.h"

namespace tollimar::http {

// A lookup that blocks until it has its answer: the first IPv4 address of
// host, or nullopt. It runs on a detached thread that may outlive its caller
// and even the NameLookups that started it, so it must own everything it
// touches.
using BlockingLookup = std::function<std::optional<in_addr>(const std::string& host)>;

// How a lookup ended. The lookups report these kinds of their own; the
// exchange words them as its failures.
enum class LookupStatus {
  kFound,
  kNotFound,     // the name does not resolve (or the lookup failed)
  kTimedOut,     // the deadline came before the answer
  kCannotStart,  // no thread could be started for the lookup
};

struct LookupResult {
  LookupStatus status = LookupStatus::kNotFound;
  in_addr address{};    // for kFound
  int systemError = 0;  // the system's error number behind kCannotStart
};

// The first entry of getaddrinfo's answer that holds a whole IPv4 address
// (family AF_INET, an address of the length of sockaddr_in); entries of any
// other kind or length are passed over. Nothing when none does.
std::optional<in_addr> FirstIpv4Address(const addrinfo* answer);

// The system's resolver as the exchange's Resolver: getaddrinfo, IPv4 only,
// so /etc/hosts, nsswitch.conf and resolv.conf all apply. A dotted address
// needs no lookup. A lookup still running at the deadline is left to finish on
// a thread of its own (one NameLookups for the whole program), and this
// returns kTimedOut.
LookupResult ResolveIpv4(const std::string& host, Clock::time_point deadline);

class NameLookups {
 public:
  explicit NameLookups(BlockingLookup lookup);

  // The answer for host, or kTimedOut once the deadline has come first. A
  // lookup that throws has found nothing. kCannotStart when no thread can be
  // started for a new lookup.
  LookupResult resolve(const std::string& host, Clock::time_point deadline);

 private:
  struct Pending;
  struct Shared;
  static void Run(std::shared_ptr<Shared> shared, std::string host, std::shared_ptr<Pending> pending);

  // Shared with the lookup threads, which keep it alive as long as they run.
  std::shared_ptr<Shared> shared_;
};

}  // namespace tollimar::http
