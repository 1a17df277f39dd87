/*
 * Checks how a proxy configuration and a snapshot of its live groups are turned into the node in
 * use and its latency. A selection is built from the configuration, which yields a map from
 * outbound tag to node id and a map of groups with a single member. From there resolve() follows
 * the selected entries from the root group down to a node, while latency() searches the group
 * items for a node id the caller already has.
 */
#include <gtest/gtest.h>

#include "core/vpn/vpn_selection.h"

namespace velmora {
namespace {

// "proxy" selects among "auto" and two nodes; "auto" tests them; "pin" holds one node.
const char* kConfig = R"({"outbounds":[
  {"type":"selector","tag":"proxy","outbounds":["auto","orvik-7","orvik-12"],"default":"auto"},
  {"type":"urltest","tag":"auto","outbounds":["orvik-7","orvik-12"]},
  {"type":"selector","tag":"pin","outbounds":["orvik-7"]},
  {"type":"urltest","tag":"odd","outbounds":[5]},
  {"type":"shadowsocks","tag":"orvik-7"},
  {"type":"vmess","tag":"orvik-12"},
  {"type":"trojan","tag":"orvik-007"},
  {"type":"vless","tag":"orvik-0"},
  {"type":"vless","tag":"orvik-3x"},
  {"type":"direct","tag":"orvik-99"},
  {"type":"direct","tag":"direct"}
]})";

std::optional<QString> id(const char* s) { return QString::fromLatin1(s); }

TEST(VpnSelection, MapsOnlyNodeTagsAndSingleMemberGroups) {
  const VpnSelection sel(Json::parse(kConfig), QStringLiteral("proxy"));
  // A tag counts when it sits on a proxy outbound and ends in a plain positive number. So
  // orvik-007 (leading zeros), orvik-0 and orvik-3x are left out, and orvik-99 is left out because
  // its type is direct.
  EXPECT_EQ(sel.nodeIdByTag(), (std::map<QString, QString>{{"orvik-7", "7"}, {"orvik-12", "12"}}));
  // The group "odd" also has one member, but that member is the number 5 and not a tag, so it gets
  // no entry.
  EXPECT_EQ(sel.memberByGroupTag(), (std::map<QString, QString>{{"pin", "orvik-7"}}));
  // An outbounds value that is not a list gives empty maps instead of an exception.
  const VpnSelection empty(Json::parse(R"({"outbounds":"none"})"), QStringLiteral("proxy"));
  EXPECT_TRUE(empty.nodeIdByTag().empty());
}

TEST(VpnSelection, ResolvesTheNodeInUseThroughLiveGroups) {
  struct Case {
    const char* name;
    const char* root;
    const char* groups;
    std::optional<QString> expected;
  };
  // In the first case the walk goes from proxy to auto to orvik-12 and yields "12". With no live
  // groups, "proxy" gives nothing although its configured default is "auto", yet "pin" still gives
  // "7" through its only member. Groups that select each other must end without a node rather than
  // loop.
  const Case cases[] = {
      {"proxy on auto, auto on orvik-12", "proxy",
       R"([{"tag":"proxy","selected":"auto","items":[{"tag":"auto"},{"tag":"orvik-7"},{"tag":"orvik-12"}]},
           {"tag":"auto","selected":"orvik-12","items":[{"tag":"orvik-7"},{"tag":"orvik-12"}]}])",
       id("12")},
      {"auto selects a tag that is not among its items", "proxy",
       R"([{"tag":"proxy","selected":"auto","items":[{"tag":"auto"}]},
           {"tag":"auto","selected":"orvik-7","items":[{"tag":"orvik-12"}]}])",
       std::nullopt},
      {"proxy chooses a node directly", "proxy",
       R"([{"tag":"proxy","selected":"orvik-7","items":[{"tag":"auto"},{"tag":"orvik-7"}]}])",
       id("7")},
      {"nothing selected", "proxy", R"([{"tag":"proxy","selected":"","items":[{"tag":""}]}])",
       std::nullopt},
      {"no live root group", "proxy", "[]", std::nullopt},
      {"single-member group followed without a live group", "pin", "[]", id("7")},
      {"groups that select each other", "proxy",
       R"([{"tag":"proxy","selected":"auto","items":[{"tag":"auto"}]},
           {"tag":"auto","selected":"proxy","items":[{"tag":"proxy"}]}])",
       std::nullopt},
      {"not a list", "proxy", R"({"tag":"proxy"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VpnSelection sel(Json::parse(kConfig), QString::fromLatin1(c.root));
    EXPECT_EQ(sel.resolve(Json::parse(c.groups)), c.expected);
  }
}

TEST(VpnSelection, LatencyIsTheFirstUsableDelayOfTheNode) {
  struct Case {
    const char* name;
    const char* groups;
    std::optional<QString> node;
    std::optional<int> expected;
  };
  // The delays 0 and 65535 do not count as measurements, while 65534 does. In the last case the 9
  // belongs to the group "auto", so the first delay of orvik-7 is 40, and the smaller 30 in a
  // later group is not considered.
  const Case cases[] = {
      {"delay as text", R"([{"items":[{"tag":"orvik-12","url-test-delay":"120"}]}])", id("12"),
       120},
      {"0 and 65535 are skipped, the walk goes on",
       R"([{"items":[{"tag":"orvik-12","url-test-delay":0},{"tag":"orvik-12","url-test-delay":65535}]},
           {"items":[{"tag":"orvik-12","url-test-delay":65534}]}])",
       id("12"), 65534},
      {"only unusable delays", R"([{"items":[{"tag":"orvik-12","url-test-delay":0}]}])", id("12"),
       std::nullopt},
      {"other node's delay", R"([{"items":[{"tag":"orvik-7","url-test-delay":40}]}])", id("12"),
       std::nullopt},
      {"no node id", R"([{"items":[{"tag":"orvik-7","url-test-delay":40}]}])", std::nullopt,
       std::nullopt},
      {"first match wins",
       R"([{"items":[{"tag":"auto","url-test-delay":9},{"tag":"orvik-7","url-test-delay":40}]},
           {"items":[{"tag":"orvik-7","url-test-delay":30}]}])",
       id("7"), 40},
  };
  // One selection serves every case, since these cases differ only in the live groups and the node
  // id.
  const VpnSelection sel(Json::parse(kConfig), QStringLiteral("proxy"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sel.latency(Json::parse(c.groups), c.node), c.expected);
  }
}

}  // namespace
}  // namespace velmora
