#include "update/route_netlink.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace tollimar {

namespace {

using Bytes = std::span<const std::byte>;

// Netlink lays out messages and attributes on 4-byte boundaries.
constexpr std::size_t Aligned(std::size_t length) noexcept { return (length + 3) & ~std::size_t{3}; }

// Large enough for any one datagram of the kernel's: it never sends more
// than a page or 8 KiB in one (netlink_recvmsg's dump size), and notices
// are far smaller.
constexpr std::size_t kReceiveBuffer = 32 * 1024;

// The fixed part of a message's or an attribute's header, read from
// wherever it lies in the buffer.
template <typename T>
std::optional<T> ReadStruct(Bytes bytes) {
  if (bytes.size() < sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, bytes.data(), sizeof(T));
  return value;
}

struct Message {
  nlmsghdr header;
  Bytes payload;  // after the header, up to the message's length
};

// The messages of one datagram, in order; a malformed one ends the list.
std::vector<Message> SplitMessages(Bytes datagram) {
  std::vector<Message> messages;
  while (const std::optional<nlmsghdr> header = ReadStruct<nlmsghdr>(datagram)) {
    if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > datagram.size()) break;
    messages.push_back({*header, datagram.subspan(Aligned(sizeof(nlmsghdr)),
                                                  header->nlmsg_len - Aligned(sizeof(nlmsghdr)))});
    datagram = datagram.subspan(std::min<std::size_t>(Aligned(header->nlmsg_len), datagram.size()));
  }
  return messages;
}

// Calls found(type, value) for each attribute after a fixed header of
// headerSize bytes.
template <typename Found>
void ForEachAttribute(Bytes payload, std::size_t headerSize, Found found) {
  if (payload.size() < Aligned(headerSize)) return;
  Bytes rest = payload.subspan(Aligned(headerSize));
  while (const std::optional<rtattr> attribute = ReadStruct<rtattr>(rest)) {
    if (attribute->rta_len < sizeof(rtattr) || attribute->rta_len > rest.size()) return;
    found(attribute->rta_type, rest.subspan(Aligned(sizeof(rtattr)), attribute->rta_len - Aligned(sizeof(rtattr))));
    rest = rest.subspan(std::min<std::size_t>(Aligned(attribute->rta_len), rest.size()));
  }
}

std::optional<std::uint32_t> ReadU32(Bytes value) { return ReadStruct<std::uint32_t>(value); }

// An IPv4 default route of the main table, with what the comparison needs.
struct RouteEntry {
  DefaultRoute route;
  std::uint32_t metric = 0;
  bool usable = false;  // unicast, its link up
};

std::optional<RouteEntry> ReadDefaultRoute(Bytes payload) {
  const std::optional<rtmsg> header = ReadStruct<rtmsg>(payload);
  if (!header || header->rtm_family != AF_INET || header->rtm_dst_len != 0) return std::nullopt;
  std::uint32_t table = header->rtm_table;
  RouteEntry entry;
  ForEachAttribute(payload, sizeof(rtmsg), [&](unsigned short type, Bytes value) {
    const std::uint32_t number = ReadU32(value).value_or(0);
    switch (type) {
      case RTA_TABLE: table = number; break;
      case RTA_GATEWAY: entry.route.gateway = number; break;
      case RTA_OIF: entry.route.device = static_cast<int>(number); break;
      case RTA_PREFSRC: entry.route.source = number; break;
      case RTA_PRIORITY: entry.metric = number; break;
      default: break;
    }
  });
  if (table != RT_TABLE_MAIN) return std::nullopt;
  // A route whose link has lost its carrier, or whose link is down, leads
  // nowhere until it comes back.
  entry.usable = header->rtm_type == RTN_UNICAST && (header->rtm_flags & (RTNH_F_LINKDOWN | RTNH_F_DEAD)) == 0;
  return entry;
}

// The address of an IPv4 address message: its local address (on a
// point-to-point link, IFA_ADDRESS is the peer's).
std::optional<std::uint32_t> ReadAddress(Bytes payload) {
  const std::optional<ifaddrmsg> header = ReadStruct<ifaddrmsg>(payload);
  if (!header || header->ifa_family != AF_INET) return std::nullopt;
  std::optional<std::uint32_t> local;
  std::optional<std::uint32_t> address;
  ForEachAttribute(payload, sizeof(ifaddrmsg), [&](unsigned short type, Bytes value) {
    if (type == IFA_LOCAL) local = ReadU32(value);
    if (type == IFA_ADDRESS) address = ReadU32(value);
  });
  return local ? local : address;
}

UniqueFd OpenRouteSocket(std::uint32_t groups) {
  UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | (groups != 0 ? SOCK_NONBLOCK : 0), NETLINK_ROUTE));
  if (!socket.valid()) return socket;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    const int error = errno;
    socket.close();
    errno = error;
  }
  return socket;
}

// Receives one datagram from the kernel; 0 bytes when the wait ran out or
// it failed (errno says which), and datagrams from anyone but the kernel
// are dropped.
std::size_t ReceiveFromKernel(int socket, std::vector<std::byte>& buffer) {
  for (;;) {
    sockaddr_nl from{};
    socklen_t fromLength = sizeof from;
    const ssize_t got = ::recvfrom(socket, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                   &fromLength);
    if (got < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (from.nl_pid != 0) continue;
    if (got == 0) {
      errno = EPROTO;
      return 0;
    }
    return static_cast<std::size_t>(got);
  }
}

// Runs one dump request (RTM_GETROUTE, RTM_GETADDR, RTM_GETLINK) for a family
// and hands each message of its answer (RTM_NEWROUTE...) to take. False, with errno set, when the kernel
// refuses or does not answer.
template <typename Take>
bool Dump(int socket, std::uint16_t type, std::uint16_t answerType, std::uint32_t sequence, Take take,
          unsigned char family = AF_INET) {
  struct {
    nlmsghdr header;
    rtgenmsg family;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = sequence;
  request.family.rtgen_family = family;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return false;
  }
  std::vector<std::byte> buffer(kReceiveBuffer);
  for (;;) {
    const std::size_t got = ReceiveFromKernel(socket, buffer);
    if (got == 0) return false;
    for (const Message& message : SplitMessages(Bytes(buffer.data(), got))) {
      if (message.header.nlmsg_seq != sequence) continue;
      if (message.header.nlmsg_type == NLMSG_DONE) return true;
      if (message.header.nlmsg_type == NLMSG_ERROR) {
        const std::optional<nlmsgerr> error = ReadStruct<nlmsgerr>(message.payload);
        errno = error && error->error < 0 ? -error->error : EPROTO;
        return false;
      }
      if (message.header.nlmsg_type == answerType) take(message.payload);
    }
  }
}

// A dump's wait for the kernel, which answers at once: only against the
// unforeseen, as the window waits meanwhile.
constexpr std::chrono::seconds kAnswerWait{1};

void LimitWait(int socket) {
  const timeval limit{static_cast<time_t>(kAnswerWait.count()), 0};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

constexpr unsigned kUpAndRunning = IFF_UP | IFF_RUNNING;

}  // namespace

RouteNotices::RouteNotices()
    : socket_(OpenRouteSocket(RTMGRP_IPV4_ROUTE | RTMGRP_IPV4_IFADDR | RTMGRP_LINK)) {
  if (!socket_.valid()) return;
  // The links' state now, so that the first notice of a link that comes up
  // or gets its carrier back tells a change (a route whose carrier came back
  // leads somewhere again, without a notice of its own).
  UniqueFd dump = OpenRouteSocket(0);
  if (!dump.valid()) return;
  LimitWait(dump.get());
  Dump(
      dump.get(), RTM_GETLINK, RTM_NEWLINK, 1,
      [this](Bytes payload) {
        if (const std::optional<ifinfomsg> link = ReadStruct<ifinfomsg>(payload)) {
          linkFlags_[link->ifi_index] = link->ifi_flags & kUpAndRunning;
        }
      },
      AF_UNSPEC);
}

bool RouteNotices::readPending() {
  bool changed = false;
  std::vector<std::byte> buffer(kReceiveBuffer);
  for (;;) {
    const std::size_t got = ReceiveFromKernel(socket_.get(), buffer);
    if (got == 0) {
      // Notices were dropped while nobody read: what they said is unknown.
      if (errno == ENOBUFS) {
        changed = true;
        continue;
      }
      return changed;
    }
    for (const Message& message : SplitMessages(Bytes(buffer.data(), got))) {
      switch (message.header.nlmsg_type) {
        case RTM_NEWROUTE:
        case RTM_DELROUTE:
          if (ReadDefaultRoute(message.payload)) changed = true;
          break;
        case RTM_NEWADDR:
        case RTM_DELADDR:
          if (const std::optional<std::uint32_t> address = ReadAddress(message.payload)) {
            if (IsGlobalIpv4(*address)) changed = true;
          }
          break;
        case RTM_NEWLINK:
          if (const std::optional<ifinfomsg> link = ReadStruct<ifinfomsg>(message.payload)) {
            const unsigned flags = link->ifi_flags & kUpAndRunning;
            const auto [known, first] = linkFlags_.try_emplace(link->ifi_index, flags);
            // A link not heard of before is a new one, without routes yet:
            // those that come get notices of their own.
            if (!first && known->second != flags) changed = true;
            known->second = flags;
          }
          break;
        case RTM_DELLINK:
          if (const std::optional<ifinfomsg> link = ReadStruct<ifinfomsg>(message.payload)) {
            linkFlags_.erase(link->ifi_index);
            changed = true;
          }
          break;
        default:
          break;
      }
    }
  }
}

std::optional<NetworkState> ReadNetworkState() {
  UniqueFd socket = OpenRouteSocket(0);
  if (!socket.valid()) return std::nullopt;
  LimitWait(socket.get());

  NetworkState state;
  std::optional<RouteEntry> best;
  const bool routes = Dump(socket.get(), RTM_GETROUTE, RTM_NEWROUTE, 1, [&](Bytes payload) {
    const std::optional<RouteEntry> entry = ReadDefaultRoute(payload);
    if (entry && entry->usable && (!best || entry->metric < best->metric)) best = entry;
  });
  if (!routes) return std::nullopt;
  if (best) state.route = best->route;
  const bool addresses = Dump(socket.get(), RTM_GETADDR, RTM_NEWADDR, 2, [&](Bytes payload) {
    if (const std::optional<std::uint32_t> address = ReadAddress(payload)) state.addresses.push_back(*address);
  });
  if (!addresses) return std::nullopt;
  return state;
}

}  // namespace tollimar
