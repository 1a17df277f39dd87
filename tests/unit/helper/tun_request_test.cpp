// The arguments of tun.open and tun.policy, and tun.open's answer line.
#include "open_request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using orvik::parseOpenRequest;

// Splits on spaces and drops empty pieces, so repeated spaces yield no argument. A piece such as
// "exclude=" is kept: a key with an empty value differs from a missing key.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= line.size()) {
    auto space = line.find(' ', pos);
    // Without this, npos + 1 below would wrap to 0 and the scan would start over for ever. With
    // it, the last piece sets pos to size + 1, which ends the loop.
    if (space == std::string::npos) space = line.size();
    if (space > pos) out.push_back(line.substr(pos, space - pos));
    pos = space + 1;
  }
  return out;
}

TEST(TunOpenRequest, AcceptsWhatTheCoreSends) {
  std::string error;
  const auto full = parseOpenRequest(
      split("mtu=1400 ipv6=on exclude=198.51.100.7,2001:db8::7,198.51.100.7 kill_switch=off "
            "strict_route=on"),
      error);
  ASSERT_TRUE(full) << error;
  EXPECT_EQ(full->mtu, 1400);
  EXPECT_TRUE(full->ipv6);
  EXPECT_FALSE(full->killSwitch);
  EXPECT_TRUE(full->strictRoute);
  // Duplicates collapse; order and families are kept.
  ASSERT_EQ(full->exclude.size(), 2u);
  EXPECT_EQ(full->exclude[0].text(), "198.51.100.7");
  EXPECT_EQ(full->exclude[1].family, AF_INET6);
  EXPECT_EQ(full->exclude[1].text(), "2001:db8::7");

  // Any order; an empty node list; the kill switch on unless said otherwise.
  const auto minimal = parseOpenRequest(split("exclude= ipv6=off mtu=576"), error);
  ASSERT_TRUE(minimal) << error;
  EXPECT_EQ(minimal->mtu, 576);
  EXPECT_FALSE(minimal->ipv6);
  EXPECT_TRUE(minimal->exclude.empty());
  // The two switches default in opposite directions: an absent kill_switch means on, an absent
  // strict_route means off.
  EXPECT_TRUE(minimal->killSwitch);
  EXPECT_FALSE(minimal->strictRoute);
  EXPECT_TRUE(minimal->nodes.empty());
  EXPECT_TRUE(minimal->service.empty());
  // allowLan is an optional, so this checks that it holds no value, which is not the same as
  // lan=off.
  EXPECT_FALSE(minimal->allowLan) << "no lan= leaves the choice in force as it is";
}

TEST(TunOpenRequest, TakesTheEndpointsAndPinsEveryNodeAddress) {
  std::string error;
  const auto r = parseOpenRequest(
      split("mtu=1400 ipv6=on exclude=198.51.100.7 lan=off "
            "nodes=tcp:198.51.100.7:443,udp:198.51.100.7:8388,tcp:[2001:db8::8]:443 "
            "service=tcp:203.0.113.5:443,tcp:[2001:db8:5::5]:8443"),
      error);
  ASSERT_TRUE(r) << error;
  // Compares the optional with false: an empty one would not be equal, so lan=off must be stored
  // as an explicit choice.
  EXPECT_EQ(r->allowLan, false);
  // The same address over tcp and udp stays two endpoints, although pinned() gives that address
  // once.
  ASSERT_EQ(r->nodes.size(), 3u);
  EXPECT_EQ(r->nodes[1].protocol, orvik::fw::Protocol::Udp);
  EXPECT_EQ(r->nodes[1].port, 8388);
  ASSERT_EQ(r->service.size(), 2u);
  // The brackets only separate an IPv6 address from its port and are not part of the parsed
  // address.
  EXPECT_EQ(r->service[1].address.text(), "2001:db8:5::5");
  // exclude's addresses first, then each node address not among them, once.
  std::vector<std::string> pinned;
  for (const auto& a : r->pinned()) pinned.push_back(a.text());
  // The first two nodes repeat the address from exclude and add nothing; the third adds
  // 2001:db8::8. The service addresses do not appear, so service endpoints are not pinned.
  EXPECT_EQ(pinned, (std::vector<std::string>{"198.51.100.7", "2001:db8::8"}));

  const auto empty = parseOpenRequest(split("mtu=1400 ipv6=off nodes= service= lan=on"), error);
  ASSERT_TRUE(empty) << error;
  EXPECT_TRUE(empty->nodes.empty());
  EXPECT_EQ(empty->allowLan, true);
}

TEST(TunOpenRequest, RefusesMalformedArguments) {
  // The second member is a fragment the error must contain, not the whole text. The numeric cases
  // sit at the edges: 575 is one below the 576 accepted above, and 65536 no longer fits 16 bits.
  // An mtu of 1000 is refused because of ipv6=on, as IPv6 needs at least 1280. An IPv6 endpoint
  // without brackets is refused because its port cannot be told from its address.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"ipv6=on", "mtu is missing"},
      {"mtu=1400", "ipv6 is missing"},
      {"mtu=575 ipv6=off", "mtu must be"},
      {"mtu=65536 ipv6=off", "mtu must be"},
      {"mtu=14x0 ipv6=off", "mtu must be"},
      {"mtu= ipv6=off", "mtu must be"},
      {"mtu=-1 ipv6=off", "mtu must be"},
      {"mtu=1000 ipv6=on", "at least 1280"},
      {"mtu=1400 ipv6=yes", "ipv6 must be on or off"},
      {"mtu=1400 ipv6=on kill_switch=1", "kill_switch must be on or off"},
      {"mtu=1400 mtu=1400 ipv6=on", "given twice"},
      {"mtu=1400 ipv6=on exclude=192.0.2.1 exclude=192.0.2.2", "given twice"},
      {"mtu=1400 ipv6=on name=orvik0", "unknown argument"},
      {"mtu=1400 ipv6=on strict_route", "without a value"},
      // Names are resolved by the core before it asks: the helper takes literals only.
      {"mtu=1400 ipv6=on exclude=node.example", "not an IP address"},
      {"mtu=1400 ipv6=on exclude=fe80::1%eth0", "not an IP address"},
      {"mtu=1400 ipv6=on exclude=[2001:db8::1]", "not an IP address"},
      {"mtu=1400 ipv6=on exclude=192.0.2.1,,192.0.2.2", "not an IP address"},
      {"mtu=1400 ipv6=on exclude=192.0.2.1,", "ends with a comma"},
      {"mtu=1400 ipv6=on exclude=192.0.2.1/32", "not an IP address"},
      {"mtu=1400 ipv6=on lan=maybe", "lan must be on or off"},
      {"mtu=1400 ipv6=on lan=on lan=off", "given twice"},
      {"mtu=1400 ipv6=on nodes= nodes=", "given twice"},
      {"mtu=1400 ipv6=on service=tcp:203.0.113.5:443 service=", "given twice"},
      // Endpoints are literal, with a protocol the firewall knows and a real port.
      {"mtu=1400 ipv6=on nodes=tcp:node.example:443", "nodes:"},
      {"mtu=1400 ipv6=on nodes=sctp:198.51.100.7:443", "nodes:"},
      {"mtu=1400 ipv6=on nodes=tcp:198.51.100.7:0", "nodes:"},
      {"mtu=1400 ipv6=on nodes=tcp:198.51.100.7", "nodes:"},
      {"mtu=1400 ipv6=on service=tcp:2001:db8::5:443", "service:"},
  };
  for (const auto& [line, message] : cases) {
    SCOPED_TRACE(line);
    // Fresh for each case, so a message left by an earlier line cannot satisfy the search below.
    std::string error;
    EXPECT_FALSE(parseOpenRequest(split(line), error));
    EXPECT_NE(error.find(message), std::string::npos) << error;
  }
}

TEST(TunOpenRequest, BoundsTheNodeList) {
  std::string exclude = "exclude=";
  // The <= is deliberate: it builds kMaxExcludes + 1 addresses, one too many. They are all
  // different, because duplicates collapse and would bring the list back under the limit.
  for (std::size_t i = 0; i <= orvik::kMaxExcludes; ++i) {
    exclude += (i ? "," : "") + std::string("2001:db8::") + std::to_string(i + 1);
  }
  std::string error;
  EXPECT_FALSE(parseOpenRequest({"mtu=1400", "ipv6=on", exclude}, error));
  EXPECT_NE(error.find("too many"), std::string::npos) << error;
}

TEST(TunOpenRequest, BoundsTheEndpointLists) {
  // Builds key=tcp:[2001:db8::1]:443,tcp:[2001:db8::2]:443 and so on, with count distinct
  // addresses, so that collapsing duplicates cannot affect the count.
  const auto endpoints = [](const char* key, std::size_t count) {
    std::string list = std::string(key) + "=";
    for (std::size_t i = 0; i < count; ++i) {
      list += (i ? ",tcp:[2001:db8::" : "tcp:[2001:db8::") + std::to_string(i + 1) + "]:443";
    }
    return list;
  };
  struct Case {
    std::string argument;
    bool accepted;
  };
  // Each list is tried exactly at its limit and one past it, which fixes the bound as inclusive.
  const Case cases[] = {
      {endpoints("nodes", orvik::kMaxNodeEndpoints), true},
      {endpoints("nodes", orvik::kMaxNodeEndpoints + 1), false},
      {endpoints("service", orvik::kMaxServiceEndpoints), true},
      {endpoints("service", orvik::kMaxServiceEndpoints + 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument.substr(0, 12));
    std::string error;
    EXPECT_EQ(parseOpenRequest({"mtu=1400", "ipv6=on", c.argument}, error).has_value(), c.accepted)
        << error;
  }
  // The node addresses and exclude's together are one list of routes, bounded as one.
  std::string error;
  // The nodes bring kMaxExcludes distinct addresses and exclude one more, 192.0.2.7. The sum is
  // one over the limit, though exclude alone is far from it.
  const auto both = parseOpenRequest(
      {"mtu=1400", "ipv6=on", "exclude=192.0.2.7", endpoints("nodes", orvik::kMaxExcludes)}, error);
  EXPECT_FALSE(both);
  EXPECT_NE(error.find("too many node addresses"), std::string::npos) << error;
}

TEST(TunPolicyRequest, TakesExactlyTheLocalNetworkChoice) {
  struct Case {
    std::vector<std::string> arguments;
    // Empty means the request must be refused. A kill_switch argument, valid for tun.open, is
    // refused here even beside a good lan.
    std::optional<bool> lan;
  };
  const std::vector<Case> cases = {
      {{"lan=on"}, true},
      {{"lan=off"}, false},
      {{}, std::nullopt},
      {{"lan="}, std::nullopt},
      {{"lan=yes"}, std::nullopt},
      {{"lan=on", "lan=off"}, std::nullopt},
      {{"lan=on", "kill_switch=off"}, std::nullopt},
      {{"kill_switch=off"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    std::string error;
    // Compares optionals, so a parsed lan=off (a value of false) is not confused with a refusal
    // (no value).
    EXPECT_EQ(orvik::parsePolicyRequest(c.arguments, error), c.lan);
    // The error text must be set exactly when the request is refused.
    EXPECT_EQ(error.empty(), c.lan.has_value()) << error;
  }
}

TEST(TunOpenAnswer, CarriesTheIpv6FieldsOnlyWithIpv6) {
  orvik::OpenResult r;
  r.name = "orvik0";
  r.egress4 = "eth0";
  r.egress6 = "-";
  r.socket = "orvik-tun-00ff";
  r.ipv6 = true;
  // The whole line is compared, so the order of the fields is fixed too. An egress6 of "-" is
  // printed as it stands.
  EXPECT_EQ(orvik::formatOpenAnswer(r),
            "OK name=orvik0 addr4=172.19.0.1/30 peer4=172.19.0.2 addr6=fdfe:dcba:9876::1/126 "
            "peer6=fdfe:dcba:9876::2 dns4=172.19.0.2 dns6=fdfe:dcba:9876::2 egress4=eth0 "
            "egress6=- socket=orvik-tun-00ff");
  // The same result is reused with egress6 still set: the flag alone must drop addr6, peer6, dns6
  // and egress6.
  r.ipv6 = false;
  // Fields are separated by spaces, so a raw space in the name would split the field; it goes out
  // as %20.
  r.egress4 = "wl an";  // a device name is the system's text, encoded like any field
  EXPECT_EQ(orvik::formatOpenAnswer(r),
            "OK name=orvik0 addr4=172.19.0.1/30 peer4=172.19.0.2 dns4=172.19.0.2 "
            "egress4=wl%20an socket=orvik-tun-00ff");
}

}  // namespace
