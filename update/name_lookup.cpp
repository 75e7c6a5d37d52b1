#include "update/name_lookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace tollimar::http {

// One lookup in flight and its answer once it has one.
struct NameLookups::Pending {
  std::condition_variable answered;
  bool done = false;
  std::optional<in_addr> address;
};

struct NameLookups::Shared {
  explicit Shared(BlockingLookup function) : lookup(std::move(function)) {}

  const BlockingLookup lookup;
  std::mutex mutex;  // guards inFlight and every Pending
  std::unordered_map<std::string, std::shared_ptr<Pending>> inFlight;
};

NameLookups::NameLookups(BlockingLookup lookup) : shared_(std::make_shared<Shared>(std::move(lookup))) {}

LookupResult NameLookups::resolve(const std::string& host, Clock::time_point deadline) {
  std::unique_lock lock(shared_->mutex);
  std::shared_ptr<Pending>& slot = shared_->inFlight[host];
  if (!slot) {
    slot = std::make_shared<Pending>();
    try {
      std::thread(&NameLookups::Run, shared_, host, slot).detach();
    } catch (const std::system_error& error) {
      shared_->inFlight.erase(host);
      return {LookupStatus::kCannotStart, {}, error.code().value()};
    } catch (...) {
      shared_->inFlight.erase(host);
      throw;
    }
  }
  const std::shared_ptr<Pending> pending = slot;
  if (!pending->answered.wait_until(lock, deadline, [&pending] { return pending->done; })) {
    return {LookupStatus::kTimedOut};
  }
  if (!pending->address) return {LookupStatus::kNotFound};
  return {LookupStatus::kFound, *pending->address};
}

void NameLookups::Run(std::shared_ptr<Shared> shared, std::string host, std::shared_ptr<Pending> pending) {
  std::optional<in_addr> address;
  try {
    address = shared->lookup(host);
  } catch (...) {
    // Nothing found; an exception must not end the program from this thread.
    address.reset();
  }
  const std::lock_guard lock(shared->mutex);
  pending->address = address;
  pending->done = true;
  // From now on a caller asking for this host starts a fresh lookup.
  shared->inFlight.erase(host);
  pending->answered.notify_all();
}

namespace {

// The first IPv4 address getaddrinfo gives for host.
std::optional<in_addr> FirstIpv4(const std::string& host, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
  const std::optional<in_addr> first = FirstIpv4Address(found);
  if (found != nullptr) ::freeaddrinfo(found);
  return first;
}

}  // namespace

std::optional<in_addr> FirstIpv4Address(const addrinfo* answer) {
  for (const addrinfo* entry = answer; entry != nullptr; entry = entry->ai_next) {
    // An IPv4 address is copied only from where there is one, whole: the
    // hints asked for no other kind, but an NSS module may answer as it likes.
    if (entry->ai_family != AF_INET || entry->ai_addr == nullptr ||
        entry->ai_addrlen != sizeof(sockaddr_in) || entry->ai_addr->sa_family != AF_INET) {
      continue;
    }
    sockaddr_in address{};
    std::memcpy(&address, entry->ai_addr, sizeof address);
    return address.sin_addr;
  }
  return std::nullopt;
}

LookupResult ResolveIpv4(const std::string& host, Clock::time_point deadline) {
  // A dotted address is read without asking anyone: no thread needed.
  if (const std::optional<in_addr> numeric = FirstIpv4(host, AI_NUMERICHOST)) {
    return {LookupStatus::kFound, *numeric};
  }

  // Lives until exit; the lookup threads share its state, so whether it has
  // been destroyed by then does not matter to them.
  static NameLookups lookups([](const std::string& name) { return FirstIpv4(name, 0); });
  return lookups.resolve(host, deadline);
}

}  // namespace tollimar::http
