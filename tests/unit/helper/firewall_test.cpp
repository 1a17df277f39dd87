// The firewall's rendered table and its endpoint lists (no kernel: the root test loads them).
#include "firewall.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace orvik;
using namespace orvik::fw;

// The parse result is dereferenced without a check, so callers must pass a valid address literal.
IpAddress ip(const char* text) { return *parseIpAddress(text); }

// The base policy that the tests copy and then change by a field or two. It holds both address
// families and both protocols, so IPv4 and IPv6 sets alike get elements.
Policy connected() {
  Policy p;
  p.mode = Mode::Connected;
  p.tunnel = "orvik3";
  // One address on two ports and protocols makes two separate elements: a node is let out per
  // address, protocol and port, not per address.
  p.nodes = {{ip("203.0.113.10"), 443, Protocol::Tcp},
             {ip("203.0.113.10"), 8388, Protocol::Udp},
             {ip("2001:db8:5::10"), 8388, Protocol::Udp}};
  // Filled in although the mode is Connected, so that a test can show it stays out of the table
  // until the mode is Blocked.
  p.service = {{ip("198.51.100.80"), 443, Protocol::Tcp}};
  p.allowLan = true;
  p.uplinkNets = {{ip("192.0.2.7"), 24}, {ip("2001:db8:1::2"), 64}};
  p.tunnelDns = {ip("172.19.0.2"), ip("fdfe:dcba:9876::2")};
  return p;
}

// The lines of one chain, without the braces and indentation.
std::vector<std::string> chain(const std::string& text, const std::string& name) {
  // Stays empty when the chain is missing, so callers assert that it is not empty before they use
  // front() or back().
  std::vector<std::string> lines;
  // The indentation and the opening brace are part of the search, so a rule such as "jump egress"
  // is not taken for the chain's definition.
  const auto start = text.find("  chain " + name + " {\n");
  if (start == std::string::npos) return lines;
  std::size_t pos = text.find('\n', start) + 1;
  while (pos < text.size()) {
    const auto end = text.find('\n', pos);
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // Only a brace indented by exactly two spaces ends the chain; a brace inside a rule, as in "{
    // 53, 853 }", does not.
    if (line == "  }") break;
    // A blank line inside a chain would make substr throw, because find_first_not_of finds nothing
    // in it. Rendered chains must therefore hold none.
    lines.push_back(line.substr(line.find_first_not_of(' ')));
  }
  return lines;
}

// Index of the first line containing `needle`, or -1.
int indexOf(const std::vector<std::string>& lines, const std::string& needle) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(needle) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

// The checks search the whole rendered text, so a string listed as absent may not turn up in any
// set or chain.
TEST(FirewallRender, EachModeLetsOutWhatItShould) {
  struct Case {
    const char* name;
    Policy policy;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  Policy noLan = connected();
  noLan.allowLan = false;
  Policy blocked = connected();
  blocked.mode = Mode::Blocked;  // the stale tunnel name must not let anything in or out
  // The mode keeps its default, and the case expects the tunnel to be accepted. With no nodes or
  // DNS servers the sets are still declared, but each closes right after its type line, without an
  // elements line.
  Policy empty;
  empty.tunnel = "orvik0";
  empty.allowLan = false;
  // Blocked differs from connected in two ways: the service endpoints gain a set and an accept
  // rule, and the tunnel's name disappears. The nodes and the uplink subnets stay in both.
  const std::vector<Case> cases = {
      {"connected",
       connected(),
       {"oifname \"orvik3\" accept", "iifname \"orvik3\" accept",
        "203.0.113.10 . tcp . 443, 203.0.113.10 . udp . 8388", "2001:db8:5::10 . udp . 8388",
        "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "224.0.0.0/4",
        "255.255.255.255/32", "fe80::/10", "fc00::/7", "ff00::/8",
        // The uplinks' own subnets, with the host part cleared.
        "192.0.2.0/24", "2001:db8:1::/64", "elements = { 172.19.0.2 }",
        "elements = { fdfe:dcba:9876::2 }", "ip daddr @lan4 accept", "ip6 saddr @lan6 accept"},
       {"198.51.100.80", "@service"}},
      {"connected without the local network",
       noLan,
       {"oifname \"orvik3\" accept", "203.0.113.10 . tcp . 443",
        // The core's marked sockets may not reach it either.
        "meta mark 0x564d4b00 ip daddr @lan4 counter name \"dropped\" drop",
        "meta mark 0x564d4b00 ip6 daddr @lan6 counter name \"dropped\" drop"},
       {"daddr @lan4 accept", "daddr @lan6 accept", "saddr @lan4 accept", "saddr @lan6 accept",
        "198.51.100.80"}},
      {"blocked",
       blocked,
       {"198.51.100.80 . tcp . 443", "daddr . meta l4proto . th dport @service4 accept",
        "203.0.113.10 . udp . 8388", "192.0.2.0/24"},
       {"orvik3"}},
      {"connected with nothing to let out",
       empty,
       {"set nodes4 {\n    type ipv4_addr . inet_proto . inet_service\n  }",
        "set dns6 {\n    type ipv6_addr\n  }", "oifname \"orvik0\" accept"},
       {"203.0.113", "daddr @lan4 accept", "@service"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = renderTable(c.policy);
    for (const auto& s : c.present) EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
    for (const auto& s : c.absent) EXPECT_EQ(text.find(s), std::string::npos) << s << "\n" << text;
  }
}

// Rules are tried from top to bottom and the first accept or drop that matches settles the packet
// in that hook, so a rule moved below a broader accept loses its effect. Both modes must keep the
// same order.
TEST(FirewallRender, RulesComeInTheOrderThatKeepsTheTunnelTight) {
  for (const Mode mode : {Mode::Connected, Mode::Blocked}) {
    Policy p = connected();
    p.mode = mode;
    const auto text = renderTable(p);
    SCOPED_TRACE(text);
    // One transaction on our table only: create-if-missing, delete, build anew.
    EXPECT_EQ(
        text.rfind("add table inet velmora\ndelete table inet velmora\ntable inet velmora {\n", 0),
        0u);
    // The add, the delete and the definition each contain the word once, which makes three. A
    // fourth would mean that the script touches something besides this table.
    std::size_t tables = 0;
    for (auto pos = text.find("table "); pos != std::string::npos;
         pos = text.find("table ", pos + 1)) {
      ++tables;
    }
    EXPECT_EQ(tables, 3u);

    const auto egress = chain(text, "egress");
    ASSERT_FALSE(egress.empty());
    // A hostile route for our resolver, or a LAN resolver, must not see a lookup that the
    // local network's pass would otherwise let out.
    const int lan = indexOf(egress, "ip daddr @lan4 accept");
    // The comparisons below need a real position to measure against, not the -1 of a missing rule.
    ASSERT_GE(lan, 0);
    EXPECT_LT(indexOf(egress, "th dport { 53, 853 } ip daddr != @dns4"), lan);
    EXPECT_LT(indexOf(egress, "th dport { 53, 853 } ip6 daddr != @dns6"), lan);
    EXPECT_LT(indexOf(egress, "ip daddr 172.19.0.0/30 counter"), lan);
    EXPECT_LT(indexOf(egress, "ip6 daddr fdfe:dcba:9876::/126 counter"), lan);
    // A node that listens on port 53 or 853 stays reachable only if its accept comes before the
    // DNS drops.
    EXPECT_LT(indexOf(egress, "@nodes4 accept"), indexOf(egress, "th dport { 53, 853 }"));
    // The hooks' own policy is accept, so this last rule is what stops traffic that nothing above
    // it let out.
    EXPECT_EQ(egress.back(), "counter name \"dropped\" drop");

    const auto output = chain(text, "output");
    const auto forward = chain(text, "forward");
    const auto input = chain(text, "input");
    // The first line of a hooked chain is its type and policy line. With an accepting policy,
    // packets are refused by explicit rules, which can name the counter; a policy drop could not.
    for (const auto* hooked : {&output, &forward, &input}) {
      ASSERT_FALSE(hooked->empty());
      EXPECT_NE(hooked->front().find("policy accept;"), std::string::npos);
    }
    // Local and forwarded packets both end in the shared egress chain, so one set of rules decides
    // for both.
    EXPECT_EQ(output.back(), "jump egress");
    EXPECT_EQ(forward.back(), "jump egress");
    EXPECT_EQ(input.back(), "counter name \"dropped\" drop");
    // An old connection out of the uplink gets no pass; replies coming in do.
    EXPECT_EQ(indexOf(output, "ct state"), -1);
    EXPECT_EQ(indexOf(egress, "ct state"), -1);
    EXPECT_GE(indexOf(input, "ct state established,related accept"), 0);
    EXPECT_GE(indexOf(output, "meta mark 0x564d4b00 accept"), 0);
    // Position 2 counts the policy line as 0. In Blocked mode the rule must be gone, although the
    // policy still carries the tunnel's name.
    EXPECT_EQ(indexOf(output, "oifname \"orvik3\""), mode == Mode::Connected ? 2 : -1);

    // Every drop is counted by the one counter.
    std::size_t drops = 0;
    for (auto pos = text.find(" drop\n"); pos != std::string::npos;
         pos = text.find(" drop\n", pos + 1)) {
      ++drops;
      // Goes back to the start of the line that holds this drop, so the counter must be named in
      // the same rule and not merely somewhere nearby.
      const auto lineStart = text.rfind('\n', pos) + 1;
      EXPECT_NE(text.substr(lineStart, pos - lineStart).find("counter name \"dropped\""),
                std::string::npos);
    }
    EXPECT_EQ(drops, 6u);  // tunnel subnets (2), DNS (2), egress, input
  }
}

// Rebuilding the table deletes its counter too, so the old totals have to be passed in and written
// into the new definition. Without them the count starts again at zero.
TEST(FirewallRender, CarriesTheCounterOver) {
  const auto text = renderTable(connected(), {12, 3400});
  EXPECT_NE(text.find("  counter dropped {\n    packets 12 bytes 3400\n  }\n"), std::string::npos)
      << text;
  EXPECT_NE(renderTable(connected()).find("packets 0 bytes 0"), std::string::npos);
}

TEST(FirewallRender, WritesOnlyValuesThatAreWhatTheyClaim) {
  Policy p = connected();
  // An address that is neither IPv4 nor IPv6 fits neither set, so it must be left out rather than
  // printed in some form.
  IpAddress noFamily = ip("192.0.2.1");
  noFamily.family = AF_UNIX;
  p.nodes = {{ip("203.0.113.10"), 443, Protocol::Tcp},
             {ip("203.0.113.10"), 443, Protocol::Tcp},  // once only
             {ip("203.0.113.11"), 0, Protocol::Tcp},
             {noFamily, 443, Protocol::Tcp}};
  // A prefix must be above 0 and within the width of its family: 33 is too long for IPv4 and 129
  // for IPv6. The last entry is valid but has a host bit set.
  p.uplinkNets = {{ip("192.0.2.7"), 0},
                  {ip("198.51.100.0"), 33},
                  {ip("2001:db8::"), 129},
                  {ip("198.51.100.129"), 25}};
  const auto text = renderTable(p);
  EXPECT_NE(text.find("elements = { 203.0.113.10 . tcp . 443 }"), std::string::npos) << text;
  EXPECT_EQ(text.find("203.0.113.11"), std::string::npos);
  // A /0 would make every address local.
  EXPECT_EQ(text.find("0.0.0.0/0"), std::string::npos);
  EXPECT_EQ(text.find("/33"), std::string::npos);
  EXPECT_EQ(text.find("/129"), std::string::npos);
  // A /25 keeps the top bit of the last byte, so 129 becomes 128.
  EXPECT_NE(text.find("198.51.100.128/25"), std::string::npos);
}

TEST(FirewallRender, NeverWritesAHostileInterfaceName) {
  const std::vector<std::string> names = {
      "orvik0\" accept",  // would end the quoted text
      "eth*",             // a wildcard: every eth device would count as the tunnel
      "orvik\\*",
      "a b",
      "",
      "sixteen-chars-xx",
      "orvik0\naccept",
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // The kernel limits interface names to 15 characters, so the one with 16 is refused on length
    // alone.
    EXPECT_FALSE(isRuleInterfaceName(name));
    Policy p = connected();
    p.tunnel = name;
    const auto text = renderTable(p);
    // Nothing is let by any device but loopback, so the table fails closed.
    std::vector<std::string> devices;
    // "ifname" matches both oifname and iifname. The hooks are read in a fixed order, so the
    // outgoing loopback rule comes before the incoming one in the result.
    for (const auto* hook : {"output", "forward", "input"}) {
      for (const auto& line : chain(text, hook)) {
        if (line.find("ifname") != std::string::npos) devices.push_back(line);
      }
    }
    EXPECT_EQ(devices,
              (std::vector<std::string>{"oifname \"lo\" accept", "iifname \"lo\" accept"}));
    if (!name.empty()) {
      // Refused before the library is asked, so this needs no rights.
      Firewall firewall;
      std::string why;
      EXPECT_FALSE(firewall.apply(p, why));
      EXPECT_NE(why.find("name"), std::string::npos) << why;
    }
  }
  // Digits, dots and letters remain allowed, so the check does not shut out ordinary names such as
  // that of a VLAN device.
  EXPECT_TRUE(isRuleInterfaceName("orvik12"));
  EXPECT_TRUE(isRuleInterfaceName("wlp3s0.100"));
}

TEST(FirewallEndpoints, ParsesTheListsTheClientSends) {
  std::string error;
  const auto list = parseEndpoints(
      "tcp:198.51.100.7:443,udp:[2001:db8::7]:8388,tcp:198.51.100.7:443,udp:198.51.100.7:443", 8,
      error);
  ASSERT_TRUE(list) << error;
  // Four entries go in and the third repeats the first. The fourth has the same address and port
  // but uses UDP, so it counts as its own endpoint.
  ASSERT_EQ(list->size(), 3u);  // the repeated one once
  EXPECT_EQ((*list)[0], (Endpoint{ip("198.51.100.7"), 443, Protocol::Tcp}));
  EXPECT_EQ((*list)[1], (Endpoint{ip("2001:db8::7"), 8388, Protocol::Udp}));
  EXPECT_EQ((*list)[2], (Endpoint{ip("198.51.100.7"), 443, Protocol::Udp}));
  EXPECT_EQ(formatEndpoints(*list),
            "tcp:198.51.100.7:443,udp:[2001:db8::7]:8388,udp:198.51.100.7:443");
  // The formatted text must parse back to the same list. The brackets around IPv6 keep the
  // address's colons apart from the one before the port.
  EXPECT_EQ(parseEndpoints(formatEndpoints(*list), 8, error), list);

  const auto none = parseEndpoints("", 8, error);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(formatEndpoints({}), "");
  // The limit counts distinct endpoints.
  EXPECT_TRUE(parseEndpoints("tcp:192.0.2.1:1,tcp:192.0.2.1:1,tcp:192.0.2.2:1", 2, error));
}

TEST(FirewallEndpoints, RefusesAnythingElse) {
  // Each message fragment shows which check refused the text. Unbracketed addresses are read as
  // IPv4 and bracketed ones as IPv6. Ports must be plain digits: a lenient number parser would
  // take "+443" or "443 " as 443.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"192.0.2.1:443", "tcp: or udp:"},
      {"TCP:192.0.2.1:443", "tcp: or udp:"},
      {"icmp:192.0.2.1:1", "tcp: or udp:"},
      {"tcp:192.0.2.1", "needs a port"},
      {"tcp:192.0.2.1:0", "from 1 to 65535"},
      {"tcp:192.0.2.1:65536", "from 1 to 65535"},
      {"tcp:192.0.2.1:+443", "from 1 to 65535"},
      {"tcp:192.0.2.1:", "from 1 to 65535"},
      {"tcp:192.0.2.1:4 43", "from 1 to 65535"},
      {"tcp:192.0.2.1:443 ", "from 1 to 65535"},
      // Names are resolved by the core before it asks: literals only.
      {"tcp:node.example:443", "not an IPv4 address"},
      {"tcp:2001:db8::1:443", "not an IPv4 address"},
      {"tcp:[192.0.2.1]:443", "not an IPv6 address"},
      {"tcp:[2001:db8::1]443", "[address]:port"},
      {"tcp:[fe80::1%eth0]:443", "not an IPv6 address"},
      {"tcp:192.0.2.1:443,", "empty entry"},
      {",tcp:192.0.2.1:443", "empty entry"},
      {"tcp:192.0.2.1:443,,tcp:192.0.2.2:443", "empty entry"},
      {"tcp:192.0.2.1:1,tcp:192.0.2.2:1,tcp:192.0.2.3:1", "too many"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    std::string error;
    // The limit of 2 is there for the last case with its three distinct endpoints; the others stay
    // within it and fail for their own reason.
    EXPECT_FALSE(parseEndpoints(text, 2, error));
    EXPECT_NE(error.find(message), std::string::npos) << error;
  }
}

}  // namespace
