// Links, addresses and routes as the kernel announces them (rtnetlink multicast groups): what
// tells the tunnel that the way to its nodes moved. Choosing the new way is pure, so it can be
// checked without a network.
#pragma once

#include <linux/netlink.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "netlink.h"

namespace orvik::nl {

// Whether a notification may move the way out: any link or address change, and route changes in
// the main table (the local table follows the addresses; other tables are not ours to follow).
bool changesPath(const nlmsghdr* message, std::size_t length);

// The main-table route `destination` should leave by: the longest prefix, then the lowest metric,
// among unicast routes through a device whose link has carrier. Routes through `skipOifs` (the
// tunnel's devices) do not count, nor host routes to `destination` itself with `ownMetric`: those
// are the helper's own pins, which the kernel keeps pointing at an old gateway.
std::optional<RouteInfo> pickPath(const std::vector<RouteInfo>& routes,
                                  const IpAddress& destination, const std::vector<int>& skipOifs,
                                  std::uint32_t ownMetric);

class UplinkWatch {
 public:
  UplinkWatch() = default;
  ~UplinkWatch();
  UplinkWatch(const UplinkWatch&) = delete;
  UplinkWatch& operator=(const UplinkWatch&) = delete;

  bool start(std::string& why);
  void stop();
  int fd() const { return fd_; }
  // Drains what is queued; true when something of it may move the way out. Only the kernel's
  // messages count. A lost burst (the queue ran over) counts as a change.
  bool takeEvents();

 private:
  int fd_ = -1;
};

}  // namespace orvik::nl
