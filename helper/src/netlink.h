// rtnetlink (NETLINK_ROUTE): links, addresses and routes without running any tool. The message
// builders are pure, so their bytes can be checked without touching a network.
#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "journal.h"
#include "tun_request.h"

namespace orvik::nl {

using Bytes = std::vector<std::uint8_t>;

// Changes carry NLM_F_ACK; the sequence number is filled in when sent.
Bytes buildRoute(std::uint16_t type, const Route& route, int oif, bool exclusive);
Bytes buildRouteLookup(const IpAddress& destination);
Bytes buildRouteDump(int family);
Bytes buildAddress(int ifindex, const IpAddress& address, int prefix);
Bytes buildLinkSet(int ifindex, int mtu, bool up);
Bytes buildLinkDelete(int ifindex);
Bytes buildAddressDump(int family);

struct RouteInfo {
  int family = 0;
  std::uint8_t type = 0;  // RTN_*
  std::uint32_t table = 0;
  int prefix = 0;
  std::optional<IpAddress> destination;
  std::optional<IpAddress> gateway;
  int oif = 0;
  std::uint32_t metric = 0;
  // RTNH_F_* of its one next hop: a link without carrier keeps its routes, flagged
  // RTNH_F_LINKDOWN, and the kernel goes on choosing them.
  std::uint32_t flags = 0;
};
// Whether the route's next hop can carry anything: its link has carrier and it is not dead.
bool usable(const RouteInfo& route);
// An RTM_NEWROUTE message; nothing for anything else or a malformed one.
std::optional<RouteInfo> parseRoute(const nlmsghdr* message, std::size_t length);

struct AddressInfo {
  int ifindex = 0;
  std::uint8_t scope = 0;  // RT_SCOPE_*
  int prefix = 0;
  IpAddress address;  // the interface's own (IFA_LOCAL where given)
};
// An RTM_NEWADDR message; nothing for anything else or a malformed one.
std::optional<AddressInfo> parseAddress(const nlmsghdr* message, std::size_t length);

// The network `address` lies in: its first `prefix` bits, the rest cleared.
IpAddress networkOf(const IpAddress& address, int prefix);

class Socket {
 public:
  Socket();
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool ok() const { return fd_ >= 0; }
  // A change: 0 or the (positive) errno the kernel answered.
  int change(Bytes message);
  // A lookup or a dump: every reply message to `each`; 0 or the errno.
  int query(Bytes message, const std::function<void(const nlmsghdr*, std::size_t)>& each);

 private:
  int send(Bytes& message);
  int fd_ = -1;
  std::uint32_t seq_ = 0;
};

// The route the kernel would take to `destination` now.
std::optional<RouteInfo> lookupRoute(Socket& socket, const IpAddress& destination, int& error);
// The device name of the main table's usable default route with the lowest metric, "-" when
// none.
std::string defaultRouteDevice(Socket& socket, int family);
// The subnets directly connected on the device `name` (global and site scope; none for "-").
std::vector<fw::Subnet> connectedSubnets(Socket& socket, const std::string& name, int family);

}  // namespace orvik::nl
