/*
 * Checks how the plugin's value records read wire text and JSON, write it back, compare, hash and
 * print. Expected values are built by hand and compared with what the parsers return, and
 * malformed input has to end in a FormatError. The option set is described twice, once as the JSON
 * text kDesktopOptions and once field by field in desktopOption(), so a new option has to be added
 * to both. The tests share no mutable state and need no core library call or event loop, so their
 * order does not matter.
 */
#include <gtest/gtest.h>

#include <QSet>

#include <nlohmann/json.hpp>

#include "qx_singbox_plugin/singbox/model/format_error.h"
#include "qx_singbox_plugin/singbox/model/optional_range.h"
#include "qx_singbox_plugin/singbox/model/singbox_config_option.h"
#include "qx_singbox_plugin/singbox/model/singbox_outbound_group.h"
#include "qx_singbox_plugin/singbox/model/singbox_stats.h"
#include "qx_singbox_plugin/singbox/model/singbox_status.h"

namespace velmora::singbox {
namespace {

using Json = nlohmann::ordered_json;

// The option set the desktop engine sends, in the order the core expects.
constexpr const char* kDesktopOptions = R"({
  "region": "cn", "block-ads": false, "execute-config-as-is": false, "log-level": "warn",
  "resolve-destination": false, "ipv6-mode": "ipv4_only", "remote-dns-address": "udp://8.8.4.4",
  "remote-dns-domain-strategy": "", "direct-dns-address": "local",
  "direct-dns-domain-strategy": "", "mixed-port": 13434, "tproxy-port": 13435,
  "local-dns-port": 17550, "tun-implementation": "mixed", "mtu": 9000, "strict-route": true,
  "connection-test-url": "http://127.0.0.1:18204/generate_204", "url-test-interval": 600,
  "enable-clash-api": true, "clash-api-port": 16856, "enable-tun": false,
  "enable-tun-service": true, "set-system-proxy": false, "bypass-lan": true,
  "allow-connection-from-lan": false, "enable-fake-dns": false, "enable-dns-routing": true,
  "independent-dns-cache": true,
  "rules": [{"rule-set-url": null, "domains": "full:a.example,full:b.example", "ip": null,
             "port": null, "protocol": null, "network": "", "outbound": "bypass"}],
  "mux": {"enable": false, "padding": false, "max-streams": 8, "protocol": "h2mux"},
  "tls-tricks": {"enable-fragment": false, "fragment-size": "10-30", "fragment-sleep": "2-8",
                 "mixed-sni-case": false, "enable-padding": false, "padding-size": "1-1500"},
  "warp": {"enable": false, "mode": "proxy_over_warp", "wireguard-config": "", "license-key": "",
           "account-id": "", "access-token": "", "clean-ip": "auto", "clean-port": 0,
           "noise": "1-3", "noise-size": "10-30", "noise-delay": "10-30", "noise-mode": "m4"},
  "warp2": {"enable": false, "mode": "proxy_over_warp", "wireguard-config": "",
            "license-key": "", "account-id": "", "access-token": "", "clean-ip": "auto",
            "clean-port": 0, "noise": "1-3", "noise-size": "10-30", "noise-delay": "10-30",
            "noise-mode": "m4"},
  "kill-switch": true,
  "allow-local-network": true,
  "service-endpoints": ["198.51.100.44:8443", "[2001:db8::44]:443"]
})";

// Runs each text to bounds and back. A lone number fills only the minimum, so "5" gives min 5 with
// no max, while "0-0" gives two real zeros and must not collapse into the empty range that ""
// stands for.
TEST(OptionalRangeTest, ParsesAndFormats) {
  struct Case {
    const char* text;
    std::optional<int> min;
    std::optional<int> max;
    const char* formatted;
  };
  const Case cases[] = {
      {"", std::nullopt, std::nullopt, ""},
      {"5", 5, std::nullopt, "5"},
      {"10-30", 10, 30, "10-30"},
      {"0-0", 0, 0, "0-0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto range = OptionalRange::parse(QString::fromUtf8(c.text));
    EXPECT_EQ(range.min, c.min);
    EXPECT_EQ(range.max, c.max);
    EXPECT_EQ(range.format(), QString::fromUtf8(c.formatted));
  }
  // With only a maximum the text is the bare number, which parsing would take as a minimum, as the
  // "5" row shows; this case is therefore checked in one direction only. The extra parentheses
  // keep the comma inside the braces from splitting the macro argument.
  EXPECT_EQ((OptionalRange{std::nullopt, 10}).format(), QStringLiteral("10"));
}

TEST(OptionalRangeTest, RejectsMalformedTexts) {
  // "5-" and "-5" show that a dash needs a number on both sides, which also rules out negative
  // bounds. " 5" and "+5" are forms that Qt's own integer conversion would take, so the parser has
  // to be stricter than that, and 99999999999 is beyond a 32-bit int.
  for (const char* text : {"1-2-3", "a", "5-", "-5", " 5", "+5", "1.5", "99999999999", "--"}) {
    SCOPED_TRACE(text);
    try {
      OptionalRange::parse(QString::fromUtf8(text));
      // Reached only if parse returned; an exception of another type leaves the loop and fails the
      // test through GoogleTest.
      ADD_FAILURE() << "parsed";
    } catch (const FormatError& e) {
      // The message quotes the rejected text unchanged, including the leading space of " 5".
      EXPECT_EQ(e.message(), QStringLiteral("Invalid range: ") + QString::fromUtf8(text));
    }
  }
}

TEST(SingboxStatusTest, FromEvent) {
  struct Case {
    const char* event;
    SingboxStatus expected;
  };
  // The alert and message keys count only as a pair: with "message" missing, the alert is dropped
  // too, while a null message is accepted as no text. Alert names match regardless of case, as
  // "startservice" shows. With an unknown alert name, Stopped keeps the message but Started drops
  // both. An alert that is not a text, such as 5, discards the message as well.
  const Case cases[] = {
      {R"({"status":"Stopped","alert":"EmptyConfiguration","message":"no outbounds"})",
       SingboxStatus::stopped(SingboxAlert::emptyConfiguration, QStringLiteral("no outbounds"))},
      {R"({"status":"Stopped","alert":"startservice","message":null})",
       SingboxStatus::stopped(SingboxAlert::startService)},
      {R"({"status":"Stopped","alert":"EmptyConfiguration"})", SingboxStatus::stopped()},
      {R"({"status":"Stopped","alert":null,"message":null})", SingboxStatus::stopped()},
      {R"({"status":"Stopped","alert":"noSuchAlert","message":"m"})",
       SingboxStatus::stopped(std::nullopt, QStringLiteral("m"))},
      {R"({"status":"Stopped","alert":5,"message":"m"})", SingboxStatus::stopped()},
      {R"({"status":"Stopped"})", SingboxStatus::stopped()},
      {R"({"status":"Starting"})", SingboxStatus::starting()},
      {R"({"status":"Started","extra":1})", SingboxStatus::started()},
      {R"({"status":"Started","alert":"NodeUnreachable","message":"no node answers"})",
       SingboxStatus::started(SingboxAlert::nodeUnreachable, QStringLiteral("no node answers"))},
      {R"({"status":"Started","alert":"WaitingForNetwork","message":"no network"})",
       SingboxStatus::started(SingboxAlert::waitingForNetwork, QStringLiteral("no network"))},
      {R"({"status":"Started","alert":"HelperLost","message":null})",
       SingboxStatus::started(SingboxAlert::helperLost)},
      {R"({"status":"Started","alert":null,"message":null})", SingboxStatus::started()},
      {R"({"status":"Started","alert":"noSuchAlert","message":"m"})", SingboxStatus::started()},
      {R"({"status":"Started","alert":"NodeUnreachable"})", SingboxStatus::started()},
      {R"({"status":"Stopping"})", SingboxStatus::stopping()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    EXPECT_EQ(SingboxStatus::fromEvent(Json::parse(c.event)), c.expected);
  }
}

// Unlike alert names, status names are case-sensitive, so "starting" is refused. A bare text or a
// list around a valid event is refused too, because the event itself must be an object.
TEST(SingboxStatusTest, UnexpectedEventsFailWithTheEvent) {
  for (const char* event : {R"({"status":"starting"})", R"("Started")", R"({})",
                            R"({"status":null})", R"([{"status":"Started"}])"}) {
    SCOPED_TRACE(event);
    try {
      SingboxStatus::fromEvent(Json::parse(event));
      ADD_FAILURE() << "accepted";
    } catch (const FormatError& e) {
      // The message holds the event as dumped again from the parsed JSON, so the inputs above must
      // stay in compact form without spaces for the texts to match.
      EXPECT_EQ(e.message(),
                QStringLiteral("unexpected status [%1]").arg(QString::fromUtf8(event)));
    }
  }
}

// A stopped status prints its alert and message even when both are null, but a started status
// prints empty parentheses until it carries an alert.
TEST(SingboxStatusTest, TextForms) {
  EXPECT_EQ(
      SingboxStatus::stopped(SingboxAlert::emptyConfiguration, QStringLiteral("x")).toString(),
      QStringLiteral("SingboxStatus.stopped(alert: SingboxAlert.emptyConfiguration, message: x)"));
  EXPECT_EQ(SingboxStatus::stopped().toString(),
            QStringLiteral("SingboxStatus.stopped(alert: null, message: null)"));
  EXPECT_EQ(SingboxStatus::starting().toString(), QStringLiteral("SingboxStatus.starting()"));
  EXPECT_EQ(SingboxStatus::started().toString(), QStringLiteral("SingboxStatus.started()"));
  EXPECT_EQ(SingboxStatus::started(SingboxAlert::helperLost).toString(),
            QStringLiteral("SingboxStatus.started(alert: SingboxAlert.helperLost, message: null)"));
  EXPECT_EQ(SingboxStatus::stopping().toString(), QStringLiteral("SingboxStatus.stopping()"));
}

// Sets only what differs from a default-constructed option. The comparison with the JSON text
// therefore also fixes the defaults: killSwitch and allowLocalNetwork must start as true, and
// blockAds, enableTun and the other switches left out here as false.
SingboxConfigOption desktopOption() {
  SingboxConfigOption o;
  o.region = QStringLiteral("cn");
  o.logLevel = LogLevel::warn;
  // The wire name of this value is "ipv4_only"; the two names are unrelated, and the reader takes
  // only the wire name.
  o.ipv6Mode = IPv6Mode::disable;
  o.remoteDnsAddress = QStringLiteral("udp://8.8.4.4");
  // Written as an empty text, not as null or a missing key.
  o.remoteDnsDomainStrategy = DomainStrategy::automatic;
  o.directDnsAddress = QStringLiteral("local");
  o.directDnsDomainStrategy = DomainStrategy::automatic;
  o.mixedPort = 13434;
  o.tproxyPort = 13435;
  o.localDnsPort = 17550;
  o.tunImplementation = TunImplementation::mixed;
  o.mtu = 9000;
  o.strictRoute = true;
  o.connectionTestUrl = QStringLiteral("http://127.0.0.1:18204/generate_204");
  // The wire carries whole seconds: 10 minutes become 600.
  o.urlTestInterval = std::chrono::minutes(10);
  o.enableClashApi = true;
  o.clashApiPort = 16856;
  o.enableTunService = true;
  o.bypassLan = true;
  o.enableDnsRouting = true;
  o.independentDnsCache = true;
  // The fields left unset here are written as null, except network, whose default is written as an
  // empty text.
  SingboxRule rule;
  rule.domains = QStringLiteral("full:a.example,full:b.example");
  rule.outbound = RuleOutbound::bypass;
  o.rules = {rule};
  o.mux = {false, false, 8, MuxProtocol::h2mux};
  // Ranges are given as min and max, so {10, 30} stands for "10-30" on the wire.
  o.tlsTricks = {false, {10, 30}, {2, 8}, false, false, {1, 1500}};
  // Positional, in the same order as the JSON keys: the four empty values are wireguard-config,
  // license-key, account-id and access-token, and the three ranges are noise, noise-size and
  // noise-delay. Inserting a member in the middle of the struct shifts the values after it.
  o.warp = {false,    WarpDetourMode::proxyOverWarp, {}, {},     {},
            {},       QStringLiteral("auto"),        0,  {1, 3}, {10, 30},
            {10, 30}, QStringLiteral("m4")};
  o.warp2 = o.warp;
  o.serviceEndpoints = {QStringLiteral("198.51.100.44:8443"), QStringLiteral("[2001:db8::44]:443")};
  return o;
}

TEST(SingboxConfigOptionTest, ReadsAndWritesTheDocumentInKeyOrder) {
  // Parsed as ordered_json, which keeps the keys as they stand in the text; a sorting JSON type
  // would hide a wrong key order.
  const Json fixture = Json::parse(kDesktopOptions);
  const auto option = SingboxConfigOption::fromJson(fixture);
  EXPECT_EQ(option, desktopOption()) << option.toString().toStdString();
  // Comparing the dumped texts checks key order and number form as well as values, for instance
  // that 9000 is not written as 9000.0.
  EXPECT_EQ(option.toJson().dump(), fixture.dump());
  // Writing the hand-built option separately proves that the output does not depend on anything
  // kept from a document read earlier.
  EXPECT_EQ(desktopOption().toJson().dump(), fixture.dump());
}

TEST(SingboxConfigOptionTest, EqualityHashAndTextForm) {
  const auto a = desktopOption();
  auto b = desktopOption();
  EXPECT_EQ(a, b);
  EXPECT_EQ(qHash(a), qHash(b));
  // Changes one bound deep inside the second warp record, from 3 to 4, to show that nested members
  // take part in both equality and hashing.
  b.warp2.noise.max = 4;
  EXPECT_NE(a, b);
  EXPECT_NE(qHash(a), qHash(b));
  auto c = desktopOption();
  c.killSwitch = false;
  EXPECT_NE(a, c);
  // Unequal values may share a hash in general; these checks hold for the chosen values and catch
  // a field that was left out of qHash.
  EXPECT_NE(qHash(a), qHash(c));
  // Endpoints are printed without quotes, so the brackets of the IPv6 address stand directly
  // inside those of the list.
  EXPECT_TRUE(c.toString().endsWith(
      QStringLiteral(", killSwitch: false, allowLocalNetwork: true, "
                     "serviceEndpoints: [198.51.100.44:8443, [2001:db8::44]:443])")));
  auto d = desktopOption();
  d.allowLocalNetwork = false;
  EXPECT_NE(a, d);
  EXPECT_NE(qHash(a), qHash(d));
  // Starts again from the full option so that the shorter endpoint list is the only difference
  // from a.
  d = desktopOption();
  d.serviceEndpoints.pop_back();
  EXPECT_NE(a, d);
  EXPECT_NE(qHash(a), qHash(d));
  // The first two elements are equal and collapse into one, and b differs by its noise range,
  // which leaves two.
  QSet<SingboxConfigOption> set{a, desktopOption(), b};
  EXPECT_EQ(set.size(), 2);
  EXPECT_TRUE(a.toString().startsWith(
      QStringLiteral("SingboxConfigOption(region: cn, blockAds: false, executeConfigAsIs: false, "
                     "logLevel: LogLevel.warn, ")));
  // The 600 seconds are printed as hours, minutes, seconds and six fractional digits.
  EXPECT_TRUE(a.toString().contains(QStringLiteral("urlTestInterval: 0:10:00.000000, ")));
  EXPECT_TRUE(a.toString().contains(
      QStringLiteral("mux: SingboxMuxOption(enable: false, padding: false, maxStreams: 8, "
                     "protocol: MuxProtocol.h2mux)")));
}

TEST(SingboxConfigOptionTest, ReadingIsStrict) {
  struct Case {
    const char* what;
    // Edits a fresh copy of the valid document, so each row shows the effect of a single change.
    std::function<void(Json&)> change;
    bool accepted;
  };
  // Keys are required at the top level and in nested records, and types are not converted: 0 is no
  // boolean and "13434" no integer. 4294967296 is 2^32, whose low 32 bits are zero, so unchecked
  // narrowing would turn it into an mtu of 0. A fraction within range is cut off instead, and
  // 13434.9 reads as 13434. The endpoint list may be empty but not absent or of another type.
  const Case cases[] = {
      {"missing key", [](Json& j) { j.erase("mtu"); }, false},
      {"missing kill switch", [](Json& j) { j.erase("kill-switch"); }, false},
      {"text for the kill switch", [](Json& j) { j["kill-switch"] = "on"; }, false},
      {"missing local-network choice", [](Json& j) { j.erase("allow-local-network"); }, false},
      {"service endpoints not a list",
       [](Json& j) { j["service-endpoints"] = "198.51.100.44:8443"; }, false},
      {"a service endpoint not a text", [](Json& j) { j["service-endpoints"] = {443}; }, false},
      {"no service endpoints", [](Json& j) { j["service-endpoints"] = Json::array(); }, true},
      {"text for integer", [](Json& j) { j["mixed-port"] = "13434"; }, false},
      {"number for boolean", [](Json& j) { j["block-ads"] = 0; }, false},
      {"unknown wire name", [](Json& j) { j["log-level"] = "verbose"; }, false},
      {"enum by value name", [](Json& j) { j["ipv6-mode"] = "disable"; }, false},
      {"rules not a list", [](Json& j) { j["rules"] = Json::object(); }, false},
      {"nested key missing", [](Json& j) { j["mux"].erase("protocol"); }, false},
      {"bad range text", [](Json& j) { j["tls-tricks"]["fragment-size"] = "1-2-3"; }, false},
      {"null text", [](Json& j) { j["region"] = nullptr; }, false},
      {"number beyond the integer", [](Json& j) { j["mixed-port"] = 1e300; }, false},
      {"integer beyond the integer", [](Json& j) { j["mtu"] = 4294967296LL; }, false},
      {"fraction truncated", [](Json& j) { j["mixed-port"] = 13434.9; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json json = Json::parse(kDesktopOptions);
    c.change(json);
    if (c.accepted) {
      // One expected port serves both accepted rows: the empty endpoint list leaves it alone, and
      // the fraction truncates to it.
      EXPECT_EQ(SingboxConfigOption::fromJson(json).mixedPort, 13434);
    } else {
      EXPECT_THROW(SingboxConfigOption::fromJson(json), FormatError);
    }
  }
}

// Rules are read leniently where the options are strict: absent keys take defaults and unknown
// network or outbound names fall back to them. Writing still puts out all seven keys, with null
// for the unset ones.
TEST(SingboxRuleTest, DefaultsAndAlwaysWrittenKeys) {
  const auto empty = SingboxRule::fromJson(Json::object());
  EXPECT_EQ(empty, SingboxRule{});
  EXPECT_EQ(empty.network, RuleNetwork::tcpAndUdp);
  EXPECT_EQ(empty.outbound, RuleOutbound::proxy);
  EXPECT_EQ(empty.toJson().dump(),
            R"({"rule-set-url":null,"domains":null,"ip":null,"port":null,"protocol":null,)"
            R"("network":"","outbound":"proxy"})");

  const auto unknown = SingboxRule::fromJson(
      Json::parse(R"({"network":"sctp","outbound":"drop","ip":"10.0.0.0/8"})"));
  EXPECT_EQ(unknown.network, RuleNetwork::tcpAndUdp);
  EXPECT_EQ(unknown.outbound, RuleOutbound::proxy);
  EXPECT_EQ(unknown.ip, QStringLiteral("10.0.0.0/8"));

  const auto udp = SingboxRule::fromJson(Json::parse(R"({"network":"udp","outbound":"block"})"));
  EXPECT_EQ(udp.network, RuleNetwork::udp);
  EXPECT_EQ(udp.outbound, RuleOutbound::block);
  // Leniency ends at the type: a number where a text belongs is an error, not a default.
  EXPECT_THROW(SingboxRule::fromJson(Json::parse(R"({"domains":3})")), FormatError);
}

TEST(SingboxOutboundGroupTest, ReadsGroupReports) {
  // Mixes the tolerated forms: a type that is unknown or missing reads as unknown, items may be
  // null or absent, and a delay of 87.9 is cut to 87. Type names match without regard to case, as
  // "Selector" and "URLTest" show.
  const auto groups = SingboxOutboundGroup::listFromJson(Json::parse(R"([
    {"tag":"select","type":"Selector","selected":"auto","items":[
      {"tag":"orvik-1","type":"Shadowsocks","url-test-delay":0},
      {"tag":"orvik-2","type":"custom","url-test-delay":87.9},
      {"tag":"orvik-3","url-test-delay":12}]},
    {"tag":"auto","type":"URLTest","selected":"orvik-2","items":null},
    {"tag":"direct","type":"direct","selected":""}
  ])"));
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].type, ProxyType::selector);
  EXPECT_EQ(groups[0].selected, QStringLiteral("auto"));
  const std::vector<SingboxOutboundGroupItem> items{
      {QStringLiteral("orvik-1"), ProxyType::shadowsocks, 0},
      {QStringLiteral("orvik-2"), ProxyType::unknown, 87},
      {QStringLiteral("orvik-3"), ProxyType::unknown, 12},
  };
  EXPECT_EQ(groups[0].items, items);
  EXPECT_EQ(groups[1].type, ProxyType::urltest);
  EXPECT_TRUE(groups[1].items.empty());
  EXPECT_TRUE(groups[2].items.empty());
  EXPECT_EQ(groups[1].toString(),
            QStringLiteral("SingboxOutboundGroup(tag: auto, type: ProxyType.urltest, "
                           "selected: orvik-2, items: [])"));
  // Written back with the value names, which read again to the same groups.
  Json written = Json::array();
  for (const auto& g : groups) written.push_back(g.toJson());
  EXPECT_EQ(SingboxOutboundGroup::listFromJson(written), groups);

  // The outer value must be a list, a group needs its tag, and items may be null but not an
  // object. An item may lack its type, as orvik-3 does, but {"tag":"a"} also lacks its delay.
  for (const char* bad : {R"({"tag":"x"})", R"([{"type":"selector","selected":""}])",
                          R"([{"tag":"x","selected":"","items":[{"tag":"a"}]}])",
                          R"([{"tag":"x","selected":"","items":{}}])", R"([3])"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(SingboxOutboundGroup::listFromJson(Json::parse(bad)), FormatError);
  }
}

TEST(SingboxStatsTest, ReadsNumbersOnly) {
  const auto stats = SingboxStats::fromJson(
      Json::parse(R"({"connections-in":3,"connections-out":4,"uplink":1024.8,"downlink":2048,)"
                  R"("uplink-total":10000000000,"downlink-total":20000000000})"));
  // Fractions are cut, so 1024.8 gives 1024. The totals exceed 2147483647 and would not survive a
  // 32-bit field.
  EXPECT_EQ(stats, (SingboxStats{3, 4, 1024, 2048, 10000000000LL, 20000000000LL}));
  EXPECT_EQ(
      stats.toString(),
      QStringLiteral("SingboxStats(connectionsIn: 3, connectionsOut: 4, uplink: 1024, "
                     "downlink: 2048, uplinkTotal: 10000000000, downlinkTotal: 20000000000)"));
  EXPECT_EQ(SingboxStats::fromJson(stats.toJson()), stats);

  // A number in quotes, a missing key and a null all fail rather than count as zero.
  for (
      const char* bad :
      {R"({"connections-in":"3","connections-out":4,"uplink":1,"downlink":2,"uplink-total":1,"downlink-total":2})",
       R"({"connections-out":4,"uplink":1,"downlink":2,"uplink-total":1,"downlink-total":2})",
       R"({"connections-in":null,"connections-out":4,"uplink":1,"downlink":2,"uplink-total":1,"downlink-total":2})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(SingboxStats::fromJson(Json::parse(bad)), FormatError);
  }
}

}  // namespace
}  // namespace velmora::singbox
