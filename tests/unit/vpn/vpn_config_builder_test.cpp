/*
 * Checks the JSON configuration that VpnConfigBuilder makes from a node list, a set of direct
 * hosts and the routing mode. Whole documents are compared with fixture files, while smaller tests
 * cover refusals, single outbounds and the direct host list. Comparisons are mostly on dumped
 * text, so the order of keys and rules counts as well as their values.
 */
#include <gtest/gtest.h>

#include <QtCore/QFile>

#include "core/models/api_failure.h"
#include "core/vpn/vpn_config_builder.h"

namespace velmora {
namespace {

// VELMORA_VPN_FIXTURES has to be a string literal, since it is joined to "/" at compile time.
QByteArray fixture(const char* name) {
  QFile f(QStringLiteral(VELMORA_VPN_FIXTURES "/") + QString::fromLatin1(name));
  // An ASSERT cannot be used in a function that returns a value, so after a failed open the test
  // goes on with empty data.
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name;
  return f.readAll();
}

// These values end up in the documents compared with the fixture files, so a change here may need
// new fixtures.
VpnConfigBuilder builder() {
  VpnConfigSettings s;
  s.connectivityCheckUrl = QStringLiteral("http://check.test/generate_204");
  s.ruleSetBaseUrl = QStringLiteral("https://rules.test/rule-set/country/");
  s.dnsServer = QStringLiteral("192.0.2.53");
  return VpnConfigBuilder(s);
}

std::vector<Json> nodes(const char* text) { return asList(Json::parse(text)); }

const QStringList kDirectHosts{QStringLiteral("api.example.test"),
                               QStringLiteral("cdn.example.test")};

TEST(VpnConfigBuilder, DocumentMatchesFixtureByteForByteInBothModes) {
  const auto input = asList(Json::parse(fixture("nodes.json").toStdString()));
  // Guards the input itself: a shortened node file stops the test here instead of showing up as a
  // puzzling text difference.
  ASSERT_EQ(input.size(), 8u);
  for (bool global : {false, true}) {
    SCOPED_TRACE(global ? "global" : "rule");
    const Json doc = builder().build(input, std::nullopt, kDirectHosts, global);
    const QByteArray expected = fixture(global ? "config_global.json" : "config_rule.json");
    // The fixtures are indented by two spaces and end with a newline, which dump() does not add.
    const QByteArray actual = QByteArray::fromStdString(doc.dump(2)) + '\n';
    EXPECT_EQ(actual.toStdString(), expected.toStdString());
  }
}

TEST(VpnConfigBuilder, NoDirectHostsLeavesOutTheirRouteRule) {
  const Json doc =
      builder().build(nodes(R"([{"id":1,"host":"n.test","conn_port":443,"node_type_client":"trojan",
                 "wg_key":"k"}])"),
                      std::nullopt, {}, true);
  // With no direct hosts given, the node's own host is still listed in the first DNS rule.
  EXPECT_EQ(doc["dns"]["rules"][0]["domain"], Json::array({"n.test"}));
  // Three rules are left in global mode: two for DNS and one sending private addresses direct. The
  // adjacent literals join into one compact string.
  EXPECT_EQ(doc["route"]["rules"].dump(),
            R"([{"protocol":"dns","outbound":"dns-out"},{"port":53,"outbound":"dns-out"},)"
            R"({"ip_is_private":true,"outbound":"direct"}])");
}

TEST(VpnConfigBuilder, RefusesWholeBuildWithTheRightKey) {
  struct Case {
    const char* name;
    const char* nodes;
    const char* key;
  };
  // A node without a positive id or a usable host is passed over, so a list of nothing else ends
  // as noNodes. Past that point, one bad port, credential or protocol refuses the whole build,
  // even after a good node. Ids 7 and "7" collide because both give the tag orvik-7.
  const Case cases[] = {
      {"empty list", "[]", "noNodes"},
      {"only unusable nodes",
       R"([{"id":0,"host":"a.test"},{"id":"x","host":"b.test"},{"id":3,"host":"  "},
           {"id":4,"host":7},{"id":-2,"host":"c.test"},{"host":"d.test"}])",
       "noNodes"},
      {"port 0 is checked before the protocol",
       R"([{"id":1,"host":"a.test","conn_port":0,"node_type_client":"wireguard","wg_key":"k"}])",
       "invalidNode"},
      {"port above 65535",
       R"([{"id":1,"host":"a.test","conn_port":65536,"node_type_client":"trojan","wg_key":"k"}])",
       "invalidNode"},
      {"port not a number",
       R"([{"id":1,"host":"a.test","conn_port":"https","node_type_client":"trojan","wg_key":"k"}])",
       "invalidNode"},
      {"empty credential",
       R"([{"id":1,"host":"a.test","conn_port":443,"node_type_client":"trojan","wg_key":""}])",
       "invalidNode"},
      {"missing credential",
       R"([{"id":1,"host":"a.test","conn_port":443,"node_type_client":"vless"}])", "invalidNode"},
      {"unknown protocol",
       R"([{"id":1,"host":"a.test","conn_port":443,"node_type_client":"hysteria2","wg_key":"k"}])",
       "unsupportedProtocol"},
      {"missing protocol", R"([{"id":1,"host":"a.test","conn_port":443,"wg_key":"k"}])",
       "unsupportedProtocol"},
      {"a bad node after a good one",
       R"([{"id":1,"host":"a.test","conn_port":443,"node_type_client":"trojan","wg_key":"k"},
           {"id":2,"host":"b.test","conn_port":443,"node_type_client":"trojan","wg_key":""}])",
       "invalidNode"},
      {"ids 7 and \"7\" share a tag",
       R"([{"id":7,"host":"a.test","conn_port":443,"node_type_client":"trojan","wg_key":"k"},
           {"id":"7","host":"b.test","conn_port":443,"node_type_client":"vless","wg_key":"u"}])",
       "invalidNode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      builder().build(nodes(c.nodes), std::nullopt, kDirectHosts, false);
      // Reached only when build() does not throw; without it a case that wrongly builds would pass
      // unnoticed.
      ADD_FAILURE() << "built";
    } catch (const ApiFailure& f) {
      // All refusals carry the same code, so the key is what tells them apart.
      EXPECT_EQ(f.code, -10);
      EXPECT_EQ(f.key, QString::fromLatin1(c.key));
    }
  }
}

TEST(VpnConfigBuilder, OutboundTlsFollowsProtocolAndServerName) {
  struct Case {
    const char* node;
    const char* expected;
  };
  // Trojan and vmess get a tls block with the server name; vless with an empty sni gets none, and
  // shadowsocks gets none even with one. The wg_key value becomes password or uuid depending on
  // the protocol. The first case also shows the host being trimmed and port "65535", given as
  // text, becoming a number.
  const Case cases[] = {
      {R"({"id":"42","host":" t.test ","conn_port":"65535","node_type_client":"trojan",
           "wg_key":"p","sni":"sni.test"})",
       R"({"tag":"orvik-42","type":"trojan","server":"t.test","server_port":65535,"password":"p",)"
       R"("tls":{"enabled":true,"server_name":"sni.test","insecure":false}})"},
      {R"({"id":5,"host":"m.test","conn_port":1,"node_type_client":"vmess","wg_key":"u",
           "sni":"sni.test"})",
       R"({"tag":"orvik-5","type":"vmess","server":"m.test","server_port":1,"uuid":"u",)"
       R"("security":"auto","alter_id":0,)"
       R"("tls":{"enabled":true,"server_name":"sni.test","insecure":false}})"},
      {R"({"id":6,"host":"l.test","conn_port":443,"node_type_client":"vless","wg_key":"u",
           "sni":""})",
       R"({"tag":"orvik-6","type":"vless","server":"l.test","server_port":443,"uuid":"u"})"},
      {R"({"id":8,"host":"s.test","conn_port":8388,"node_type_client":"shadowsocks",
           "wg_key":"p","cipher":"aes-128-gcm","sni":"sni.test"})",
       R"({"tag":"orvik-8","type":"shadowsocks","server":"s.test","server_port":8388,)"
       R"("method":"aes-128-gcm","password":"p"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    EXPECT_EQ(builder().outbound(Json::parse(c.node), std::nullopt).dump(), c.expected);
  }
}

TEST(VpnConfigBuilder, DirectHostsAreTheOriginHostsOnce) {
  AppConfig config;
  // Four origins give three hosts: the port is dropped, so a.test counts once, and ::1 loses its
  // brackets. The order of first appearance is kept.
  config.apiOrigins = {QStringLiteral("https://a.test"), QStringLiteral("https://a.test:8443"),
                       QStringLiteral("https://[::1]:8443"), QStringLiteral("https://b.test/")};
  EXPECT_EQ(
      VpnConfigBuilder::directHostsFor(config),
      (QStringList{QStringLiteral("a.test"), QStringLiteral("::1"), QStringLiteral("b.test")}));
}

}  // namespace
}  // namespace velmora
