/*
 * Builds rtnetlink requests as raw bytes, sends them to the kernel over a netlink socket and turns
 * the answers back into route and address values. The build functions fill a message through
 * Builder; Socket stamps it with a sequence number and reads until the answer to that number is
 * complete. The parse functions check lengths before they read, and return nothing for a message
 * they cannot use. On top of these, the functions at the end answer questions about the machine:
 * the route to an address, the default route's device and the subnets on a device.
 */
#include "netlink.h"

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace orvik::nl {
namespace {

// Grows one message in order: header, fixed body, then attributes. For an IPv4 route the header
// takes 16 bytes and rtmsg 12; a 4-byte attribute adds 8, its own 4-byte header included.
class Builder {
 public:
  Builder(std::uint16_t type, std::uint16_t flags) : bytes_(NLMSG_HDRLEN, 0) {
    auto* h = header();
    h->nlmsg_type = type;
    h->nlmsg_flags = flags;
  }
  template <typename T>
  void body(const T& value) {
    append(&value, sizeof value);
  }
  void attr(std::uint16_t type, const void* data, std::size_t size) {
    rtattr a{};
    a.rta_type = type;
    // The length covers the attribute header and the data but not the padding that append adds
    // after them, as the kernel expects.
    a.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    append(&a, sizeof a);
    append(data, size);
  }
  void attrU32(std::uint16_t type, std::uint32_t value) { attr(type, &value, sizeof value); }
  Bytes finish() {
    // The total is known only now, so finish must come last; it also moves the bytes out, which
    // leaves the builder spent.
    header()->nlmsg_len = static_cast<std::uint32_t>(bytes_.size());
    return std::move(bytes_);
  }

 private:
  // Looked up afresh on each use, since growing the vector may move its storage.
  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(bytes_.data()); }
  void append(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
    // Netlink wants each part to start on a 4-byte boundary; the gap is filled with zeros.
    bytes_.resize(NLMSG_ALIGN(bytes_.size()), 0);
  }
  Bytes bytes_;
};

std::optional<IpAddress> addressAttr(int family, const rtattr* a) {
  IpAddress ip;
  ip.family = family;
  // A payload that is not exactly the family's size (4 bytes for IPv4, 16 for IPv6) is refused, so
  // the copy below neither overruns nor leaves half an address.
  if (RTA_PAYLOAD(a) != ip.size()) return std::nullopt;
  std::memcpy(ip.bytes.data(), RTA_DATA(a), ip.size());
  return ip;
}

}  // namespace

Bytes buildRoute(std::uint16_t type, const Route& route, int oif, bool exclusive) {
  std::uint16_t flags = NLM_F_REQUEST | NLM_F_ACK;
  // With `exclusive` the kernel answers EEXIST for a route already there, which lets a caller tell
  // its own route from one it merely found.
  if (type == RTM_NEWROUTE) flags |= NLM_F_CREATE | (exclusive ? NLM_F_EXCL : 0);
  Builder b(type, flags);
  rtmsg rt{};
  rt.rtm_family = static_cast<unsigned char>(route.destination.family);
  rt.rtm_dst_len = static_cast<unsigned char>(route.prefix);
  rt.rtm_table = RT_TABLE_MAIN;
  rt.rtm_type = route.unreachable ? RTN_UNREACHABLE : RTN_UNICAST;
  if (type == RTM_NEWROUTE) {
    rt.rtm_protocol = RTPROT_STATIC;
    // A route straight onto a device reaches only its link; everything else is global.
    rt.rtm_scope = (!route.unreachable && !route.gateway && route.destination.family == AF_INET)
                       ? RT_SCOPE_LINK
                       : RT_SCOPE_UNIVERSE;
  } else {
    rt.rtm_scope = RT_SCOPE_NOWHERE;  // any scope
  }
  b.body(rt);
  b.attr(RTA_DST, route.destination.bytes.data(), route.destination.size());
  b.attrU32(RTA_PRIORITY, route.metric);
  if (route.gateway) b.attr(RTA_GATEWAY, route.gateway->bytes.data(), route.gateway->size());
  // Index 0 names no interface, so a route without a device, such as an unreachable one, goes out
  // without this attribute.
  if (oif > 0) b.attrU32(RTA_OIF, static_cast<std::uint32_t>(oif));
  return b.finish();
}

Bytes buildRouteLookup(const IpAddress& destination) {
  // Asks for no acknowledgement: the route itself is the answer, and Socket::query stops at the
  // first reply when neither the ACK nor the DUMP flag is set.
  Builder b(RTM_GETROUTE, NLM_F_REQUEST);
  rtmsg rt{};
  rt.rtm_family = static_cast<unsigned char>(destination.family);
  // A full-length prefix, 32 or 128 bits, because the question is about a single host.
  rt.rtm_dst_len = static_cast<unsigned char>(destination.size() * 8);
  b.body(rt);
  b.attr(RTA_DST, destination.bytes.data(), destination.size());
  return b.finish();
}

Bytes buildRouteDump(int family) {
  Builder b(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP);
  rtmsg rt{};
  rt.rtm_family = static_cast<unsigned char>(family);
  b.body(rt);
  return b.finish();
}

Bytes buildAddress(int ifindex, const IpAddress& address, int prefix) {
  Builder b(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
  ifaddrmsg ifa{};
  ifa.ifa_family = static_cast<unsigned char>(address.family);
  ifa.ifa_prefixlen = static_cast<unsigned char>(prefix);
  // No duplicate detection: the address is usable at once, and nothing else is on this link.
  ifa.ifa_flags = address.family == AF_INET6 ? IFA_F_NODAD : 0;
  ifa.ifa_index = static_cast<unsigned>(ifindex);
  b.body(ifa);
  // Both attributes carry our own address, which tells the kernel that there is no separate peer
  // address.
  b.attr(IFA_LOCAL, address.bytes.data(), address.size());
  b.attr(IFA_ADDRESS, address.bytes.data(), address.size());
  return b.finish();
}

Bytes buildLinkSet(int ifindex, int mtu, bool up) {
  Builder b(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK);
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = ifindex;
  ifi.ifi_flags = up ? IFF_UP : 0;
  // The change mask limits the request to the up flag; the link's other flags stay as they are.
  // With `up` false the same mask takes the link down.
  ifi.ifi_change = IFF_UP;
  b.body(ifi);
  // An `mtu` of 0 or less leaves the device's current MTU alone.
  if (mtu > 0) b.attrU32(IFLA_MTU, static_cast<std::uint32_t>(mtu));
  return b.finish();
}

Bytes buildLinkDelete(int ifindex) {
  Builder b(RTM_DELLINK, NLM_F_REQUEST | NLM_F_ACK);
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = ifindex;
  b.body(ifi);
  return b.finish();
}

Bytes buildAddressDump(int family) {
  Builder b(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP);
  ifaddrmsg ifa{};
  ifa.ifa_family = static_cast<unsigned char>(family);
  b.body(ifa);
  return b.finish();
}

// `length` is what remains in the buffer from `h` on. The header is read only once that is known
// to hold one, and the body only once nlmsg_len covers it.
std::optional<AddressInfo> parseAddress(const nlmsghdr* h, std::size_t length) {
  if (length < NLMSG_HDRLEN || h->nlmsg_len > length || h->nlmsg_type != RTM_NEWADDR ||
      h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) {
    return std::nullopt;
  }
  const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
  const int family = ifa->ifa_family;
  if (family != AF_INET && family != AF_INET6) return std::nullopt;
  AddressInfo info;
  info.ifindex = static_cast<int>(ifa->ifa_index);
  info.scope = ifa->ifa_scope;
  info.prefix = ifa->ifa_prefixlen;
  std::optional<IpAddress> local, address;
  // Signed, because RTA_NEXT subtracts each aligned attribute from it and may take it below zero
  // after the last one; RTA_OK then ends the loop.
  int left = static_cast<int>(IFA_PAYLOAD(h));
  for (const rtattr* a = IFA_RTA(ifa); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    // On a point-to-point link IFA_ADDRESS is the peer's; IFA_LOCAL is ours.
    if (a->rta_type == IFA_LOCAL) local = addressAttr(family, a);
    if (a->rta_type == IFA_ADDRESS) address = addressAttr(family, a);
  }
  // IPv6 addresses without a peer usually come with IFA_ADDRESS alone, so either attribute is
  // enough.
  if (!local && !address) return std::nullopt;
  info.address = local ? *local : *address;
  if (info.prefix > static_cast<int>(info.address.size() * 8)) return std::nullopt;
  return info;
}

IpAddress networkOf(const IpAddress& address, int prefix) {
  IpAddress out = address;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int bits = std::clamp(prefix - static_cast<int>(i * 8), 0, 8);
    out.bytes[i] &= static_cast<std::uint8_t>(0xff00 >> bits);
  }
  return out;
}

std::optional<RouteInfo> parseRoute(const nlmsghdr* h, std::size_t length) {
  if (length < NLMSG_HDRLEN || h->nlmsg_len > length || h->nlmsg_type != RTM_NEWROUTE ||
      h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
    return std::nullopt;
  }
  const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
  RouteInfo r;
  r.family = rt->rtm_family;
  if (r.family != AF_INET && r.family != AF_INET6) return std::nullopt;
  r.type = rt->rtm_type;
  // This header field has just 8 bits; the RTA_TABLE attribute, when present, replaces it below
  // with the full 32-bit table number.
  r.table = rt->rtm_table;
  r.prefix = rt->rtm_dst_len;
  r.flags = rt->rtm_flags;
  int left = static_cast<int>(RTM_PAYLOAD(h));
  for (const rtattr* a = RTM_RTA(rt); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    switch (a->rta_type) {
      case RTA_DST:
        r.destination = addressAttr(r.family, a);
        break;
      case RTA_GATEWAY:
        r.gateway = addressAttr(r.family, a);
        break;
      case RTA_OIF:
        if (RTA_PAYLOAD(a) == 4) std::memcpy(&r.oif, RTA_DATA(a), 4);
        break;
      case RTA_PRIORITY:
        if (RTA_PAYLOAD(a) == 4) std::memcpy(&r.metric, RTA_DATA(a), 4);
        break;
      case RTA_TABLE:
        if (RTA_PAYLOAD(a) == 4) std::memcpy(&r.table, RTA_DATA(a), 4);
        break;
      default:
        break;
    }
  }
  return r;
}

bool usable(const RouteInfo& route) { return (route.flags & (RTNH_F_LINKDOWN | RTNH_F_DEAD)) == 0; }

Socket::Socket() {
  fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd_ < 0) return;
  // Errors should not echo the whole request back.
  const int one = 1;
  ::setsockopt(fd_, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
  timeval tv{5, 0};  // the kernel answers at once; this only bounds a surprise
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Binding with port id 0 lets the kernel pick a unique one. On failure fd_ goes back to -1, so
  // later sends return EBADF.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

// Takes the message by reference because it writes the sequence number into it. Returns 0 or an
// errno value.
int Socket::send(Bytes& message) {
  if (fd_ < 0) return EBADF;
  auto* h = reinterpret_cast<nlmsghdr*>(message.data());
  h->nlmsg_seq = ++seq_;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  while (true) {
    const auto n = ::sendto(fd_, message.data(), message.size(), 0,
                            reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(message.size()) ? 0 : (errno ? errno : EIO);
  }
}

// The message must ask for an acknowledgement: a successful change has no other answer, and
// without one query would wait until the receive timeout.
int Socket::change(Bytes message) {
  return query(std::move(message), [](const nlmsghdr*, std::size_t) {});
}

// Hands data messages to `each` until the request is settled: a dump ends at NLMSG_DONE, an
// acknowledged request at NLMSG_ERROR, a plain one after its first reply. Returns 0 or an errno
// value; `each` may already have run when an error comes back.
int Socket::query(Bytes message, const std::function<void(const nlmsghdr*, std::size_t)>& each) {
  if (const int e = send(message)) return e;
  const auto* sent = reinterpret_cast<const nlmsghdr*>(message.data());
  const bool dump = sent->nlmsg_flags & NLM_F_DUMP;
  const bool acked = sent->nlmsg_flags & NLM_F_ACK;
  std::vector<std::uint8_t> buf(64 * 1024);
  while (true) {
    const auto n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    const auto size = static_cast<std::size_t>(n);
    for (std::size_t at = 0; at + sizeof(nlmsghdr) <= size;) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(buf.data() + at);
      const std::size_t left = size - at;
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > left) return EIO;
      // Moves on before the checks below, so that `continue` cannot read the same message again.
      // Messages start at aligned offsets: one of 61 bytes puts the next 64 bytes further on.
      at += NLMSG_ALIGN(h->nlmsg_len);
      if (h->nlmsg_seq != seq_) continue;  // a late answer to an earlier request
      if (h->nlmsg_type == NLMSG_DONE) return 0;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EIO;
        // The kernel sends negative errno values here, and 0 is the acknowledgement of success.
        return -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
      }
      each(h, left);
      if (!dump && !acked) return 0;
    }
  }
}

// An empty result with `error` 0 means that the kernel answered with something parseRoute does not
// take.
std::optional<RouteInfo> lookupRoute(Socket& socket, const IpAddress& destination, int& error) {
  std::optional<RouteInfo> found;
  error = socket.query(buildRouteLookup(destination),
                       [&](const nlmsghdr* h, std::size_t len) { found = parseRoute(h, len); });
  if (error) return std::nullopt;
  return found;
}

std::string defaultRouteDevice(Socket& socket, int family) {
  int best = 0;
  std::uint32_t bestMetric = std::numeric_limits<std::uint32_t>::max();
  socket.query(buildRouteDump(family), [&](const nlmsghdr* h, std::size_t len) {
    const auto r = parseRoute(h, len);
    // The dump can list routes of other tables and types; what counts is a live unicast default
    // route (prefix 0) in the main table that names a device.
    if (!r || r->prefix != 0 || r->table != RT_TABLE_MAIN || r->type != RTN_UNICAST ||
        r->oif <= 0 || !usable(*r)) {
      return;
    }
    // The lowest metric wins, and the first listed wins a tie: of 600 and 100 the route with 100
    // is taken. The test for 0 admits a first candidate even with the highest possible metric.
    if (r->metric < bestMetric || best == 0) {
      best = r->oif;
      bestMetric = r->metric;
    }
  });
  char name[IF_NAMESIZE] = {};
  // "-" stands for no device, also when the interface vanished after the dump; connectedSubnets
  // gives an empty list for it.
  if (best <= 0 || !::if_indextoname(static_cast<unsigned>(best), name)) return "-";
  return name;
}

std::vector<fw::Subnet> connectedSubnets(Socket& socket, const std::string& name, int family) {
  std::vector<fw::Subnet> out;
  const int index = name == "-" ? 0 : static_cast<int>(::if_nametoindex(name.c_str()));
  if (index <= 0) return out;
  socket.query(buildAddressDump(family), [&](const nlmsghdr* h, std::size_t len) {
    const auto a = parseAddress(h, len);
    if (!a || a->ifindex != index || a->address.family != family) return;
    // Link-local ranges are let through as a whole already; host scope never leaves.
    if (a->scope != RT_SCOPE_UNIVERSE && a->scope != RT_SCOPE_SITE) return;
    fw::Subnet subnet{networkOf(a->address, a->prefix), a->prefix};
    if (std::find(out.begin(), out.end(), subnet) == out.end()) out.push_back(subnet);
  });
  return out;
}

}  // namespace orvik::nl
