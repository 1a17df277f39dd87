// Routing decisions, the option and profile readers, and the country database lookup.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "geoip.hpp"
#include "options.hpp"
#include "router.hpp"

namespace velmora::core {
namespace {

// Turns JSON option texts into CoreOptions, routes hosts and ports through a Router, and reads
// node profiles, test URLs and country databases, mostly as tables of input and expected outcome.
// Each routing case parses its own options and builds its own Router; only the two databases are
// shared, and they must be open before the first case runs. The option reader reports through its
// returned string, empty meaning success, and the profile reader through an alert with a message,
// so the tables of bad input check those texts. The databases come from fixed system paths, so the
// routing and lookup tests fail on a machine without them.
const char* kGeoIpV4 = "/usr/share/GeoIP/GeoIP.dat";
const char* kGeoIpV6 = "/usr/share/GeoIP/GeoIPv6.dat";

// For texts meant to be valid: a parse error is recorded as a test failure, but the caller still
// gets the object back. ASSERT_EQ cannot be used here because it returns without a value.
CoreOptions options(const std::string& json) {
  CoreOptions o;
  EXPECT_EQ(parseOptions(json, o), "");
  return o;
}

TEST(Routing, RulesLanAndRegion) {
  GeoIpDatabase v4, v6;
  ASSERT_TRUE(v4.open(kGeoIpV4));
  ASSERT_TRUE(v6.open(kGeoIpV6));
  // A fragment without outer braces, so that it can be spliced into both option texts below. One
  // "domains" string holds several comma-separated matchers, and the first is in mixed case
  // because matching must ignore case.
  const std::string rules =
      R"("rules": [{"domains": "full:API.Example.test,full:cdn.example.test", "outbound": "bypass"},
                   {"domains": "domain:ads.test,keyword:track", "outbound": "block"},
                   {"ip": "203.0.113.0/24", "port": "443,8000-8100", "outbound": "bypass"},
                   {"rule-set-url": "https://rules.test/x.srs", "outbound": "bypass"}])";
  struct Case {
    const char* name;
    std::string options;
    std::string host;
    uint16_t port;
    Route expected;
  };
  // The two option sets differ in both region and bypass-lan but share the rules, so a case that
  // passes under one and not the other is decided by those switches.
  const std::string cn = R"({"region": "cn", "bypass-lan": true, )" + rules + "}";
  const std::string global = R"({"region": "other", "bypass-lan": false, )" + rules + "}";
  const Case cases[] = {
      {"full match, any case", cn, "api.example.TEST.", 443, Route::Direct},
      {"full does not cover subdomains", cn, "x.api.example.test", 443, Route::Proxy},
      {"domain suffix", cn, "a.b.ads.test", 80, Route::Block},
      {"suffix needs a label boundary", cn, "badads.test", 80, Route::Proxy},
      {"keyword", cn, "tracker.example", 80, Route::Block},
      {"ip and port both match", cn, "203.0.113.9", 8050, Route::Direct},
      {"ip matches, port does not", global, "203.0.113.9", 22, Route::Proxy},
      {"rule sets are never fetched nor matched", cn, "rules.test", 443, Route::Proxy},
      {"loopback with bypass-lan", cn, "127.0.0.1", 80, Route::Direct},
      {"private with bypass-lan", cn, "192.168.1.20", 80, Route::Direct},
      {"ipv6 unique local with bypass-lan", cn, "fd00::5", 80, Route::Direct},
      {"localhost name with bypass-lan", cn, "localhost", 80, Route::Direct},
      {"loopback without bypass-lan", global, "127.0.0.1", 80, Route::Proxy},
      {"mainland address in region cn", cn, "114.114.114.114", 53, Route::Direct},
      {"mainland ipv6 address in region cn", cn, "240e::1", 443, Route::Direct},
      {"mainland address outside region cn", global, "114.114.114.114", 53, Route::Proxy},
      {"foreign address in region cn", cn, "8.8.8.8", 53, Route::Proxy},
      {".cn name in region cn", cn, "www.example.cn", 443, Route::Direct},
      {"name is not resolved", cn, "example.test", 443, Route::Proxy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreOptions o = options(c.options);
    // The databases are passed by address and must outlive the router. The options are declared
    // before it, so they are destroyed after it.
    Router router(o, &v4, &v6);
    EXPECT_EQ(router.route(Target::make(c.host, c.port)), c.expected);
  }
}

TEST(Options, ReadsKnownKeysAndRefusesWrongTypes) {
  CoreOptions o = options(R"({"mixed-port": 13434.9, "url-test-interval": 600,
      "connection-test-url": "http://127.0.0.1:18204/generate_204", "bypass-lan": true,
      "region": "cn", "rules": [], "mux": {"enable": false}, "unknown-key": 1})");
  // A fractional number is cut, not rounded: 13434.9 gives 13434, not 13435.
  EXPECT_EQ(o.mixedPort, 13434);
  EXPECT_EQ(o.urlTestIntervalSeconds, 600);
  EXPECT_TRUE(o.bypassLan);
  EXPECT_EQ(o.region, "cn");
  // Beside broken JSON and wrong types, values outside their range fail as well: port 0, port
  // 70000 (above 65535), an octet of 300, and a port range whose end lies below its start.
  for (const char* bad :
       {"", "[]", "{", R"({"mixed-port": "1"})", R"({"mixed-port": 0})", R"({"mixed-port": 70000})",
        R"({"bypass-lan": 1})", R"({"rules": {}})", R"({"rules": [{"ip": "300.1.1.1/8"}]})",
        R"({"rules": [{"port": "90-80"}]})"}) {
    CoreOptions ignored;
    EXPECT_NE(parseOptions(bad, ignored), "") << bad;
  }
}

// Every option is read, ignored knowingly or named unknown; a value that asks for a feature the
// core lacks is named too, and ignored keys still have their types checked.
TEST(Options, EveryKeyIsAccountedFor) {
  // Eleven keys go in. Six of them (port, log level, IPv6 mode, DNS address, MTU, strict route)
  // have fields of their own, which leaves the five counted as ignored. A feature the core lacks
  // is not reported as long as it is switched off.
  CoreOptions quiet =
      options(R"({"mixed-port": 13434, "log-level": "warn", "ipv6-mode": "ipv4_only",
      "remote-dns-address": "udp://127.0.0.1", "mtu": 9000, "strict-route": true,
      "block-ads": false, "mux": {"enable": false}, "tls-tricks": {"enable-fragment": false},
      "warp": {"enable": false}, "clash-api-port": 9090})");
  EXPECT_EQ(quiet.ipv6Mode, IpMode::Ipv4Only);
  EXPECT_TRUE(quiet.unsupported.empty());
  EXPECT_TRUE(quiet.unknown.empty());
  EXPECT_EQ(quiet.ignored.size(), 5u);
  EXPECT_EQ(quiet.mtu, 9000);
  EXPECT_TRUE(quiet.strictRoute);
  EXPECT_TRUE(quiet.killSwitch) << "on unless turned off";
  EXPECT_EQ(quiet.remoteDnsAddress, "udp://127.0.0.1");

  CoreOptions asking = options(R"({"block-ads": true, "mux": {"enable": true},
      "tls-tricks": {"mixed-sni-case": true}, "allow-connection-from-lan": true,
      "log-level": "loud", "ipv6-mode": "sometimes", "x-new": 1})");
  // The comparison fixes the order as well as the wording. The entries do not follow the JSON
  // text, where log-level and ipv6-mode come near the end, so reordering the checks in the parser
  // breaks this test. A nested key is named by its path with a dot.
  EXPECT_EQ(
      asking.unsupported,
      (std::vector<std::string>{"log-level \"loud\" (warn is used)",
                                "ipv6-mode \"sometimes\" (the system's order is used)", "block-ads",
                                "mux", "tls-tricks.mixed-sni-case", "allow-connection-from-lan"}));
  // A string of the right type but with an unknown value does not fail the parse; the field falls
  // back to a usable value and the fallback is reported above.
  EXPECT_EQ(asking.logLevel, "warn");
  EXPECT_EQ(asking.ipv6Mode, IpMode::System);
  EXPECT_EQ(asking.unknown, std::vector<std::string>{"x-new"});

  // Here the whole parse fails: "ipv6-mode": 4 has the wrong type, whereas "sometimes" above only
  // led to a fallback. An MTU of 575 is refused for its size.
  for (const char* bad : {R"({"mtu": "9000"})", R"({"mtu": 575})", R"({"kill-switch": "no"})",
                          R"({"mux": true})", R"({"ipv6-mode": 4})"}) {
    CoreOptions ignored;
    EXPECT_NE(parseOptions(bad, ignored), "") << bad;
  }
}

// What the helper's firewall is told besides the nodes: the local-network switch and the
// service's API endpoints, which must each name a port.
TEST(Options, LocalNetworkAndServiceEndpoints) {
  // An empty object shows the defaults: local traffic allowed and no endpoints. An explicit null
  // for the list must read the same as a missing key.
  CoreOptions defaults = options("{}");
  EXPECT_TRUE(defaults.allowLocalNetwork);
  EXPECT_TRUE(defaults.serviceEndpoints.empty());
  EXPECT_TRUE(options(R"({"service-endpoints": null})").serviceEndpoints.empty());

  CoreOptions set = options(R"({"allow-local-network": false, "service-endpoints":
      ["api.example.test:443", "192.0.2.10:8443", "[2001:DB8::5]:443", "[::ffff:192.0.2.7]:80"]})");
  EXPECT_FALSE(set.allowLocalNetwork);
  EXPECT_TRUE(set.unknown.empty());
  std::vector<std::string> texts;
  // The prefix shows whether the entry was recognised as an address or kept as a name, which the
  // text alone would not prove.
  for (const auto& t : set.serviceEndpoints) texts.push_back((t.ip ? "ip " : "name ") + t.text());
  EXPECT_EQ(texts, (std::vector<std::string>{"name api.example.test:443", "ip 192.0.2.10:8443",
                                             "ip [2001:db8::5]:443", "ip 192.0.2.7:80"}));

  // Ports 0 and 65536 lie just outside the valid range. An IPv6 address needs brackets, since
  // otherwise its last group cannot be told from a port, and brackets accept nothing but an IPv6
  // address without a zone. In the last case one bad entry spoils a list that starts with a good
  // one.
  const struct {
    const char* json;
    const char* error;  // part of the message
  } bad[] = {
      {R"({"allow-local-network": "on"})", "\"allow-local-network\" has the wrong type"},
      {R"({"service-endpoints": "api.example.test:443"})", "wrong type"},
      {R"({"service-endpoints": [443]})", "wrong type"},
      {R"({"service-endpoints": ["api.example.test"]})", "invalid entry \"api.example.test\""},
      {R"({"service-endpoints": ["api.example.test:0"]})", "invalid entry"},
      {R"({"service-endpoints": ["api.example.test:65536"]})", "invalid entry"},
      {R"({"service-endpoints": ["api.example.test:44x"]})", "invalid entry"},
      {R"({"service-endpoints": ["api.example.test:"]})", "invalid entry"},
      {R"({"service-endpoints": [":443"]})", "invalid entry"},
      {R"({"service-endpoints": ["a b.test:443"]})", "invalid entry"},
      {R"({"service-endpoints": ["2001:db8::5:443"]})", "invalid entry"},
      {R"({"service-endpoints": ["[2001:db8::5]"]})", "invalid entry"},
      {R"({"service-endpoints": ["[2001:db8::5]443"]})", "invalid entry"},
      {R"({"service-endpoints": ["[fe80::1%eth0]:443"]})", "invalid entry"},
      {R"({"service-endpoints": ["[api.example.test]:443"]})", "invalid entry"},
      {R"({"service-endpoints": ["[192.0.2.1]:443"]})", "invalid entry"},
      {R"({"service-endpoints": ["api.example.test:443", ""]})", "invalid entry \"\""},
  };
  for (const auto& c : bad) {
    CoreOptions ignored;
    const std::string error = parseOptions(c.json, ignored);
    // Only a part of the message is searched for, so its wording may change around that part.
    EXPECT_NE(error.find(c.error), std::string::npos) << c.json << " gave: " << error;
  }
}

TEST(Options, ProfileNodesAndAlerts) {
  using json = nlohmann::json;
  // nlohmann::json turns a braced list into an object when each element is a pair starting with a
  // string, and into an array otherwise. An extra or missing brace level therefore changes the
  // shape without a compile error.
  json good = {{"outbounds",
                {{{"tag", "proxy"}, {"type", "selector"}},
                 {{"tag", "orvik-1"},
                  {"type", "shadowsocks"},
                  {"server", "127.0.0.1"},
                  {"server_port", 8388},
                  {"password", "p"}},
                 {{"tag", "orvik-2"},
                  {"type", "trojan"},
                  {"server", "127.0.0.1"},
                  {"server_port", 443},
                  {"password", "p"},
                  {"tls", {{"enabled", true}, {"server_name", ""}, {"insecure", true}}}},
                 {{"tag", "orvik-3"},
                  {"type", "vless"},
                  {"server", "127.0.0.1"},
                  {"server_port", 443},
                  {"uuid", "b831381d-6324-4d53-ad4f-8cda48b30811"}},
                 {{"tag", "direct"}, {"type", "direct"}}}}};
  ProfileResult r = parseProfile(good.dump());
  ASSERT_EQ(r.alert, "");
  // Five outbounds give three nodes: the selector and the direct entry are skipped without an
  // alert, and the rest keep their order, which the indexes below rely on.
  ASSERT_EQ(r.nodes.size(), 3u);
  EXPECT_EQ(r.nodes[0].method, AeadKind::Chacha20Poly1305);  // the default method
  EXPECT_TRUE(r.nodes[1].tls);
  EXPECT_FALSE(r.nodes[2].tls);  // plain vless without a TLS object

  struct Case {
    std::string text;
    const char* alert;
  };
  // Starts from a valid shadowsocks node and lays the patch over it: merge_patch replaces or adds
  // the keys named and leaves the others. Each case thus differs from a good node only in what it
  // names. A null in a patch would remove the key.
  auto node = [](json patch) {
    json n = {{"tag", "orvik-1"},    {"type", "shadowsocks"},   {"server", "127.0.0.1"},
              {"server_port", 8388}, {"method", "aes-128-gcm"}, {"password", "p"}};
    n.merge_patch(patch);
    return json{{"outbounds", {n}}}.dump();
  };
  // EmptyConfiguration stands for a profile without any server entry, be it empty text, the wrong
  // shape or only a group. CreateService stands for an entry that is there but cannot be used. The
  // tag "auto" is refused although the rest of that node is valid.
  const Case cases[] = {
      {"", "EmptyConfiguration"},
      {"null", "EmptyConfiguration"},
      {R"({"outbounds": {}})", "EmptyConfiguration"},
      {R"({"outbounds": [{"type": "urltest", "tag": "auto"}]})", "EmptyConfiguration"},
      {node({{"type", "wireguard"}}), "CreateService"},
      {node({{"method", "rc4-md5"}}), "CreateService"},
      {node({{"password", ""}}), "CreateService"},
      {node({{"server_port", 0}}), "CreateService"},
      {node({{"server_port", "8388"}}), "CreateService"},
      {node({{"server", "bad host"}}), "CreateService"},
      {node({{"tag", "auto"}}), "CreateService"},
      {node({{"type", "vmess"}, {"uuid", "nope"}}), "CreateService"},
      {node({{"type", "vmess"},
             {"uuid", "b831381d-6324-4d53-ad4f-8cda48b30811"},
             {"security", "none"}}),
       "CreateService"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ProfileResult bad = parseProfile(c.text);
    EXPECT_EQ(bad.alert, c.alert);
    // One unusable entry fails the whole profile, and no node may be left in the result.
    EXPECT_TRUE(bad.nodes.empty());
    // The password is searched for with its quotes, because a bare p occurs in ordinary words of a
    // message.
    EXPECT_EQ(bad.message.find("\"p\""), std::string::npos) << "a secret in the message";
  }
}

TEST(Options, TestUrl) {
  auto u = parseHttpUrl("http://127.0.0.1:18204/generate_204");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->target.text(), "127.0.0.1:18204");
  EXPECT_EQ(u->path, "/generate_204");
  EXPECT_EQ(u->hostHeader, "127.0.0.1:18204");
  // The scheme is matched in any case, a missing port becomes 80 and a missing path becomes "/".
  auto v = parseHttpUrl("HTTP://[::1]");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->target.text(), "[::1]:80");
  EXPECT_EQ(v->path, "/");
  // Only plain http is accepted; user info before the host, a space in the path and ports 0 or
  // 99999 are refused too.
  for (const char* bad : {"https://a.test/", "http://", "http://a.test:0/", "http://a.test:99999/",
                          "http://u@a.test/", "http://a.test/x y", "ftp://a.test/"}) {
    EXPECT_FALSE(parseHttpUrl(bad)) << bad;
  }
}

TEST(GeoIp, DebianDatabaseLookups) {
  GeoIpDatabase v4, v6;
  ASSERT_TRUE(v4.open(kGeoIpV4)) << "install geoip-database";
  ASSERT_TRUE(v6.open(kGeoIpV6));
  EXPECT_FALSE(v4.isV6());
  EXPECT_TRUE(v6.isV6());
  struct Case {
    const char* address;
    const char* code;
  };
  const Case cases[] = {{"114.114.114.114", "CN"}, {"223.5.5.5", "CN"}, {"1.2.4.8", "CN"},
                        {"1.1.1.1", "AU"},         {"127.0.0.1", "--"}, {"10.1.2.3", "--"}};
  for (const auto& c : cases) {
    auto a = asio::ip::make_address(c.address);
    EXPECT_EQ(GeoIpDatabase::countryCode(v4.countryIndex(a)), c.code) << c.address;
    // The IPv6 database must also answer for IPv4 addresses, and with the same country. The
    // reverse does not hold: the IPv4 database gives index 0 for an IPv6 address, as checked
    // below.
    EXPECT_EQ(GeoIpDatabase::countryCode(v6.countryIndex(a)), c.code) << c.address << " via v6";
  }
  EXPECT_EQ(v6.countryIndex(asio::ip::make_address("240e::1")), GeoIpDatabase::kChina);
  EXPECT_EQ(v4.countryIndex(asio::ip::make_address("240e::1")), 0);  // wrong family
}

TEST(GeoIp, MalformedFilesAreRejectedOrHarmless) {
  GeoIpDatabase db;
  EXPECT_FALSE(db.open("/nonexistent/GeoIP.dat"));
  std::vector<uint8_t> noMarker(64, 0);
  EXPECT_FALSE(db.attach(noMarker.data(), noMarker.size()));
  std::vector<uint8_t> cityEdition(64, 0);
  // Three 0xFF bytes near the end are not enough: followed by a 2 the data is refused, while the
  // tiny database below ends in the same three bytes and a 1 and is accepted.
  cityEdition[60] = cityEdition[61] = cityEdition[62] = 0xFF;
  cityEdition[63] = 2;
  EXPECT_FALSE(db.attach(cityEdition.data(), cityEdition.size()));
  // A one-node tree whose records point backwards or past the end: lookups end, unknown.
  std::vector<uint8_t> tiny = {0, 0, 0, 0x50, 0, 0, 0xFF, 0xFF, 0xFF, 1};
  ASSERT_TRUE(db.attach(tiny.data(), tiny.size()));
  // The first bit of 1 is clear and that of 200 is set, so the two lookups leave the root node
  // through different records.
  EXPECT_EQ(db.countryIndex(asio::ip::make_address("1.2.3.4")), 0);
  EXPECT_EQ(db.countryIndex(asio::ip::make_address("200.2.3.4")), 0);
}

}  // namespace
}  // namespace velmora::core
