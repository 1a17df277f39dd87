// The rtnetlink requests the helper sends, read back as the kernel would read them.
#include "netlink.h"

#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>
#include <string>

namespace {

using orvik::Route;

// The parse result is dereferenced unchecked, so dst has to be a valid address literal. Gateway,
// metric and unreachable keep the defaults of Route until a test sets them.
Route route(const char* dst, int prefix) {
  Route r;
  r.destination = *orvik::parseIpAddress(dst);
  r.prefix = prefix;
  return r;
}

// Points into the buffer of b without a copy, so b has to outlive the result.
const nlmsghdr* header(const orvik::nl::Bytes& b) {
  return reinterpret_cast<const nlmsghdr*>(b.data());
}
const rtmsg* body(const orvik::nl::Bytes& b) {
  return static_cast<const rtmsg*>(NLMSG_DATA(header(b)));
}

// A NEWROUTE request parses as the route it asks for, with the scope and flags that matter.
TEST(NetlinkRoute, AddRequestsSayExactlyTheRoute) {
  struct Case {
    const char* name;
    Route want;
    // 0 names no output device, as for the unreachable block.
    int oif;
    // A route with a gateway and an unreachable one are expected in universe scope; one with
    // neither goes straight onto the device and gets link scope.
    unsigned char scope;
  };
  auto exclusion = route("198.51.100.7", 32);
  exclusion.gateway = orvik::parseIpAddress("192.0.2.1");
  auto exclusion6 = route("2001:db8:1::7", 128);
  exclusion6.gateway = orvik::parseIpAddress("fe80::1");
  exclusion6.metric = 1;
  auto onDevice = route("0.0.0.0", 1);
  auto block = route("8000::", 1);
  block.unreachable = true;
  block.metric = 4000;
  const Case cases[] = {
      {"node via its gateway", exclusion, 3, RT_SCOPE_UNIVERSE},
      {"IPv6 node via a link-local gateway", exclusion6, 3, RT_SCOPE_UNIVERSE},
      {"half-default onto the device", onDevice, 7, RT_SCOPE_LINK},
      {"unreachable block", block, 0, RT_SCOPE_UNIVERSE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto msg = orvik::nl::buildRoute(RTM_NEWROUTE, c.want, c.oif, true);
    // Fatal, since the checks below read through this header. Equality also shows that no stray
    // bytes follow the message.
    ASSERT_EQ(header(msg)->nlmsg_len, msg.size());
    // With NLM_F_EXCL the kernel answers EEXIST for a route that is already there instead of
    // replacing it.
    EXPECT_EQ(header(msg)->nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
    EXPECT_EQ(body(msg)->rtm_scope, c.scope);
    EXPECT_EQ(body(msg)->rtm_protocol, RTPROT_STATIC);
    const auto parsed = orvik::nl::parseRoute(header(msg), msg.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->family, c.want.destination.family);
    EXPECT_EQ(parsed->table, static_cast<unsigned>(RT_TABLE_MAIN));
    EXPECT_EQ(parsed->type, c.want.unreachable ? RTN_UNREACHABLE : RTN_UNICAST);
    EXPECT_EQ(parsed->prefix, c.want.prefix);
    EXPECT_EQ(parsed->destination, c.want.destination);
    // Compared as optionals: a route without a gateway must come back with none, not with an
    // all-zero address.
    EXPECT_EQ(parsed->gateway, c.want.gateway);
    EXPECT_EQ(parsed->oif, c.oif);
    EXPECT_EQ(parsed->metric, c.want.metric);
  }
}

// A delete names the same route but matches any scope and creates nothing.
TEST(NetlinkRoute, DeleteRequestsMatchAnyScope) {
  auto r = route("0.0.0.0", 1);
  r.unreachable = true;
  r.metric = 4000;
  const auto msg = orvik::nl::buildRoute(RTM_DELROUTE, r, 0, false);
  EXPECT_EQ(header(msg)->nlmsg_type, RTM_DELROUTE);
  EXPECT_EQ(header(msg)->nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK);
  EXPECT_EQ(body(msg)->rtm_scope, RT_SCOPE_NOWHERE);
  // The type stays in the request, so that a unicast route to the same prefix is not what gets
  // deleted.
  EXPECT_EQ(body(msg)->rtm_type, RTN_UNREACHABLE);
  EXPECT_EQ(body(msg)->rtm_protocol, 0);  // whoever made it
}

TEST(NetlinkRoute, ParsingRefusesWhatIsNotARouteReply) {
  const auto lookup = orvik::nl::buildRouteLookup(*orvik::parseIpAddress("198.51.100.7"));
  EXPECT_FALSE(orvik::nl::parseRoute(header(lookup), lookup.size()));  // RTM_GETROUTE
  auto reply = orvik::nl::buildRoute(RTM_NEWROUTE, route("192.0.2.0", 24), 2, true);
  // nlmsg_len still states the full length, four bytes more than the size passed in.
  EXPECT_FALSE(orvik::nl::parseRoute(header(reply), reply.size() - 4));  // cut short
  // An address attribute of the wrong size is dropped, not read past.
  auto* rta = reinterpret_cast<rtattr*>(reply.data() + NLMSG_LENGTH(sizeof(rtmsg)));
  // The first attribute starts after the 16-byte header and the 12-byte rtmsg, at offset 28. The
  // overwrite below relies on it being the destination.
  ASSERT_EQ(rta->rta_type, RTA_DST);
  // RTA_LENGTH(3) is 7, where a whole IPv4 address gives 8. Both align to 8, so the attributes
  // after this one are still found and the rest of the message parses.
  rta->rta_len = RTA_LENGTH(3);
  const auto parsed = orvik::nl::parseRoute(header(reply), reply.size());
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->destination);
}

// The uplink's directly connected subnets come from its addresses, host bits cleared.
TEST(NetlinkAddress, ReadsAnAddressAndItsNetwork) {
  struct Case {
    const char* address;
    int prefix;
    const char* network;
  };
  // The prefixes cover cuts inside a byte as well as between bytes. With /25 the last byte 130
  // (binary 10000010) keeps its top bit and becomes 128; with /121 the last byte ff becomes 80.
  // Prefix 0 clears the whole address, and 32 or 128 keeps it all.
  const Case cases[] = {
      {"192.0.2.77", 24, "192.0.2.0"},       {"198.51.100.130", 25, "198.51.100.128"},
      {"203.0.113.9", 32, "203.0.113.9"},    {"10.1.2.3", 0, "0.0.0.0"},
      {"172.16.5.4", 12, "172.16.0.0"},      {"2001:db8:1:2::7", 64, "2001:db8:1:2::"},
      {"2001:db8::ff", 121, "2001:db8::80"}, {"2001:db8::1", 128, "2001:db8::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto a = *orvik::parseIpAddress(c.address);
    EXPECT_EQ(orvik::nl::networkOf(a, c.prefix).text(), c.network);
    // An address message as the kernel's dump carries it (the same layout as an add).
    const auto msg = orvik::nl::buildAddress(5, a, c.prefix);
    const auto parsed = orvik::nl::parseAddress(header(msg), msg.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->ifindex, 5);
    EXPECT_EQ(parsed->prefix, c.prefix);
    // The message carries the address with its host bits; clearing them is left to networkOf.
    EXPECT_EQ(parsed->address, a);
  }
  const auto dump = orvik::nl::buildAddressDump(AF_INET);
  EXPECT_FALSE(orvik::nl::parseAddress(header(dump), dump.size())) << "a request, not an address";
  const auto msg = orvik::nl::buildAddress(5, *orvik::parseIpAddress("192.0.2.77"), 24);
  EXPECT_FALSE(orvik::nl::parseAddress(header(msg), msg.size() - 4)) << "cut short";
}

TEST(NetlinkLink, SetsMtuAndUpInOneRequest) {
  const auto msg = orvik::nl::buildLinkSet(9, 1400, true);
  const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(header(msg)));
  EXPECT_EQ(ifi->ifi_index, 9);
  EXPECT_EQ(ifi->ifi_flags & IFF_UP, static_cast<unsigned>(IFF_UP));
  // ifi_change is the mask of flags to alter, so the device's other flags stay as they are.
  EXPECT_EQ(ifi->ifi_change, static_cast<unsigned>(IFF_UP));
  const auto* rta = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(ifi) +
                                                    NLMSG_ALIGN(sizeof(ifinfomsg)));
  ASSERT_EQ(rta->rta_type, IFLA_MTU);
  std::uint32_t mtu = 0;
  // RTA_DATA gives untyped bytes, so the 32-bit value is copied out rather than read through a
  // cast.
  std::memcpy(&mtu, RTA_DATA(rta), 4);
  EXPECT_EQ(mtu, 1400u);
}

}  // namespace
