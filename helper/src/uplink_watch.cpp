/*
 * Turns kernel rtnetlink traffic into a yes or no on whether the way out may have moved, and
 * separately picks the route a destination should take. start() joins one non-blocking socket to
 * the link, address and route groups; when its descriptor turns readable, takeEvents() drains it
 * and puts the kernel's messages through changesPath(). pickPath() shares no state with the
 * watcher: it judges only the route list its caller passes in.
 */
#include "uplink_watch.h"

#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orvik::nl {
namespace {

// Whether `address` lies in `network`/`prefix`.
bool within(const IpAddress& address, const IpAddress& network, int prefix) {
  if (address.family != network.family) return false;
  return networkOf(address, prefix) == networkOf(network, prefix);
}

}  // namespace

bool changesPath(const nlmsghdr* message, std::size_t length) {
  if (length < sizeof(nlmsghdr) || message->nlmsg_len > length) return false;
  switch (message->nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK:
    case RTM_NEWADDR:
    case RTM_DELADDR:
      return true;
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
      // NLMSG_LENGTH counts the header too, so past this check the whole rtmsg lies inside the
      // message.
      if (message->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
      const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(message));
      // A table above 255 is only in RTA_TABLE; the main table always fits the header.
      return r->rtm_table == RT_TABLE_MAIN;
    }
    default:
      return false;
  }
}

std::optional<RouteInfo> pickPath(const std::vector<RouteInfo>& routes,
                                  const IpAddress& destination, const std::vector<int>& skipOifs,
                                  std::uint32_t ownMetric) {
  const int full = static_cast<int>(destination.size() * 8);
  std::optional<RouteInfo> best;
  for (const auto& r : routes) {
    if (r.family != destination.family || r.table != RT_TABLE_MAIN || r.type != RTN_UNICAST ||
        r.oif <= 0 || !usable(r) ||
        std::find(skipOifs.begin(), skipOifs.end(), r.oif) != skipOifs.end()) {
      continue;
    }
    // A default route has prefix 0 and matches without a destination; a longer prefix that lacks
    // one is skipped.
    if (r.prefix > 0 && (!r.destination || !within(destination, *r.destination, r.prefix))) {
      continue;
    }
    if (r.prefix == full && r.metric == ownMetric) continue;
    // Prefix outranks metric: a /8 at metric 600 beats a default at 100. On a full tie the route
    // listed first stays.
    if (!best || r.prefix > best->prefix || (r.prefix == best->prefix && r.metric < best->metric)) {
      best = r;
    }
  }
  return best;
}

UplinkWatch::~UplinkWatch() { stop(); }

bool UplinkWatch::start(std::string& why) {
  stop();
  fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd_ < 0) {
    why = std::string("cannot open a netlink socket to watch the network: ") + std::strerror(errno);
    return false;
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups =
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    // The text is built before stop(), whose close() could overwrite errno.
    why = std::string("cannot watch the network: ") + std::strerror(errno);
    stop();
    return false;
  }
  return true;
}

void UplinkWatch::stop() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool UplinkWatch::takeEvents() {
  if (fd_ < 0) return false;
  bool changed = false;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    sockaddr_nl from{};
    socklen_t fromLength = sizeof from;
    const auto n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                              reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0 && errno == EINTR) continue;
    // The kernel reports an overrun once and clears it, so reading goes on with what is still
    // queued.
    if (n < 0 && errno == ENOBUFS) {
      changed = true;
      continue;
    }
    if (n <= 0) break;
    // Another process may send to our port; only the kernel speaks for the network.
    if (from.nl_family != AF_NETLINK || from.nl_pid != 0) continue;
    const auto size = static_cast<std::size_t>(n);
    for (std::size_t at = 0; at + sizeof(nlmsghdr) <= size;) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(buf.data() + at);
      // A length below the header size, such as 0, would keep the walk from advancing; the rest of
      // the datagram is dropped.
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > size - at) break;
      if (changesPath(h, size - at)) changed = true;
      // Messages start on 4-byte boundaries: a length of 45 advances 48. Stepping past the end
      // just fails the loop condition.
      at += NLMSG_ALIGN(h->nlmsg_len);
    }
  }
  return changed;
}

}  // namespace orvik::nl
