// Which way the node routes are pinned to after the network moved, and which notifications make
// the helper look again.
#include "uplink_watch.h"

#include <gtest/gtest.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <vector>

namespace {

using orvik::nl::RouteInfo;

constexpr int kTunnel = 9;
constexpr std::uint32_t kOwnMetric = 0;

// Builds an ordinary unicast route of the main table; tests change type, table or flags
// afterwards. Without a gateway the route is a directly connected one.
RouteInfo route(const char* dst, int prefix, int oif, std::uint32_t metric,
                const char* gateway = nullptr) {
  RouteInfo r;
  r.destination = orvik::parseIpAddress(dst);
  // Dereferenced unchecked, so dst has to be a valid address literal.
  r.family = r.destination->family;
  r.type = RTN_UNICAST;
  r.table = RT_TABLE_MAIN;
  r.prefix = prefix;
  r.oif = oif;
  r.metric = metric;
  if (gateway) r.gateway = orvik::parseIpAddress(gateway);
  return r;
}

TEST(UplinkPath, PicksTheWayOutAroundTheTunnelAndOldPins) {
  const auto wifiDefault = route("0.0.0.0", 0, 2, 600, "192.0.2.1");
  const auto ethDefault = route("0.0.0.0", 0, 3, 100, "198.51.100.1");
  const auto ethSubnet = route("198.51.100.0", 24, 3, 100);
  const auto tunnelHalf = route("0.0.0.0", 1, kTunnel, 0);
  const auto stalePin = route("203.0.113.5", 32, 2, kOwnMetric, "192.0.2.254");
  auto otherTable = ethDefault;
  otherTable.table = 200;
  auto blackhole = route("203.0.113.0", 24, 2, 0);
  blackhole.type = RTN_UNREACHABLE;
  const auto v6Default = route("::", 0, 3, 1024, "fe80::1");
  // The cable is out but the link is up: the kernel keeps its routes, flagged.
  auto ethNoCarrier = ethDefault;
  ethNoCarrier.flags = RTNH_F_LINKDOWN;
  auto ethSubnetNoCarrier = ethSubnet;
  ethSubnetNoCarrier.flags = RTNH_F_LINKDOWN;
  auto wifiDead = wifiDefault;
  wifiDead.flags = RTNH_F_DEAD;

  struct Case {
    const char* name;
    std::vector<RouteInfo> routes;
    const char* destination;
    std::optional<int> oif;  // nothing: no way out
    // Null means the path must have no gateway, as for a destination on a connected subnet.
    const char* gateway = nullptr;
  };
  const Case cases[] = {
      {"lowest metric default wins", {wifiDefault, ethDefault}, "203.0.113.5", 3, "198.51.100.1"},
      {"only the remaining link", {wifiDefault}, "203.0.113.5", 2, "192.0.2.1"},
      {"tunnel half-default never", {tunnelHalf, wifiDefault}, "203.0.113.5", 2, "192.0.2.1"},
      {"stale own pin ignored", {stalePin, wifiDefault}, "203.0.113.5", 2, "192.0.2.1"},
      {"connected subnet beats default", {ethSubnet, wifiDefault}, "198.51.100.7", 3},
      {"no uplink, only the tunnel", {tunnelHalf, stalePin}, "203.0.113.5", std::nullopt},
      {"other tables and unreachable ignored",
       {otherTable, blackhole},
       "203.0.113.5",
       std::nullopt},
      {"a link without carrier is passed over",
       {ethNoCarrier, ethSubnetNoCarrier, wifiDefault},
       "198.51.100.7",
       2,
       "192.0.2.1"},
      {"no link with carrier", {ethNoCarrier, wifiDead}, "203.0.113.5", std::nullopt},
      {"family must match", {wifiDefault, v6Default}, "2001:db8::5", 3, "fe80::1"},
      {"no IPv6 way", {wifiDefault}, "2001:db8::5", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got =
        orvik::nl::pickPath(c.routes, *orvik::parseIpAddress(c.destination), {kTunnel}, kOwnMetric);
    // Stops the test on a mismatch, so *c.oif below is read only when it holds a value.
    ASSERT_EQ(got.has_value(), c.oif.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->oif, *c.oif) << c.name;
    if (c.gateway) {
      EXPECT_EQ(got->gateway, orvik::parseIpAddress(c.gateway)) << c.name;
    } else {
      EXPECT_FALSE(got->gateway) << c.name;
    }
  }
}

// Builds a header and a zeroed rtmsg, 28 bytes in all. Link, address and neighbour messages get
// the same body, so for them only the type is meaningful.
std::vector<std::uint8_t> message(std::uint16_t type, std::uint8_t table) {
  std::vector<std::uint8_t> b(NLMSG_LENGTH(sizeof(rtmsg)));
  auto* h = reinterpret_cast<nlmsghdr*>(b.data());
  h->nlmsg_len = static_cast<std::uint32_t>(b.size());
  h->nlmsg_type = type;
  auto* r = static_cast<rtmsg*>(NLMSG_DATA(h));
  r->rtm_table = table;
  return b;
}

TEST(UplinkPath, NotificationsThatMoveTheWay) {
  struct Case {
    std::uint16_t type;
    std::uint8_t table;
    bool changes;
  };
  // Link and address changes count whatever the table field says. Route changes count for the main
  // table, the one pickPath() takes routes from, and not for the local table.
  const Case cases[] = {
      {RTM_NEWLINK, 0, true},
      {RTM_DELLINK, 0, true},
      {RTM_NEWADDR, 0, true},
      {RTM_DELADDR, 0, true},
      {RTM_NEWROUTE, RT_TABLE_MAIN, true},
      {RTM_DELROUTE, RT_TABLE_MAIN, true},
      {RTM_NEWROUTE, RT_TABLE_LOCAL, false},
      {RTM_NEWNEIGH, 0, false},
      {NLMSG_ERROR, 0, false},
  };
  for (const auto& c : cases) {
    const auto b = message(c.type, c.table);
    EXPECT_EQ(orvik::nl::changesPath(reinterpret_cast<const nlmsghdr*>(b.data()), b.size()),
              c.changes)
        << c.type << "/" << int(c.table);
  }
  // A header claiming more than arrived is nothing.
  auto cut = message(RTM_NEWLINK, 0);
  // The header claims 28 bytes but only 8 are said to have arrived, less than a header. The type
  // would otherwise count as a change, so the length check must come first.
  EXPECT_FALSE(orvik::nl::changesPath(reinterpret_cast<const nlmsghdr*>(cut.data()), 8));
}

}  // namespace
