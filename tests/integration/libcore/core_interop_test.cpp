// The core against real peers: Debian's v2ray (shadowsocks, vmess, vless+TLS, trojan+TLS),
// ss-server and trojan, all on loopback, driven only through the exported C interface.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include <velmora/libcore.h>

#include "core_start.hpp"
#include "peer_env.hpp"

namespace velmora::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Starts local proxy servers once for the suite, runs the core as a client in front of them and
// checks what passes through its mixed port. A test builds node JSON with the helpers, startCore()
// turns it into a running core and returns the port, and requests, datagrams or raw sockets go
// through that port to loopback targets. What the core reports about itself arrives in
// PostCollector. Peers, core and collector are shared between tests, so the core is stopped before
// the next start, and a message port is cleared before a test relies on its contents.
constexpr int64_t kStatsPort = 2;
// Message port ids like this one tell the posts of one command client from another's in
// PostCollector; they are not TCP ports.
constexpr int64_t kGroupsPort = 3;
constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
// Well formed like kUuid, so a refusal comes from the credential and not from a malformed value.
constexpr const char* kWrongUuid = "0f3e2c1a-9b8d-4c7e-a6f5-1d2c3b4a5e6f";
constexpr const char* kSsPassword = "ss-test-secret";
constexpr const char* kTrojanPassword = "trojan-test-secret";

// children is the last member and so is destroyed first, while the target and the strings in
// values still exist.
struct Peers {
  std::string dir;
  TestCa ca;
  std::unique_ptr<HttpTarget> target;
  // Fills the placeholders of the server configs: ports as decimal text, next to credentials and
  // file paths. port() works only for the names that hold a number, and at() throws for a name
  // that was never set.
  std::map<std::string, std::string> values;
  std::vector<std::unique_ptr<Child>> children;
  uint16_t port(const std::string& name) const {
    return static_cast<uint16_t>(std::stoi(values.at(name)));
  }
};

// Set by SetUpTestSuite() and null outside the suite's run. The node helpers read ports from it,
// so they may only be called from inside a test.
Peers* peers = nullptr;

std::string fixture(const std::string& name) {
  // Without the variable the path is relative, which works only when the tests run from the source
  // root.
  const char* src = std::getenv("VELMORA_SOURCE_DIR");
  return readFile(std::string(src != nullptr ? src : ".") + "/tests/fixtures/libcore/" + name);
}

// Parses everything posted since the status port was last cleared, so statuses of an earlier start
// are included unless the caller clears first.
std::vector<json> statuses() {
  std::vector<json> out;
  for (const auto& m : PostCollector::instance().messages(kStatusPort))
    out.push_back(json::parse(m));
  return out;
}

std::vector<std::string> statusNames() {
  std::vector<std::string> out;
  for (const auto& s : statuses()) out.push_back(s["status"].get<std::string>());
  return out;
}

class CoreInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peers = new Peers;
    peers->dir = makeTempDir();
    peers->ca = TestCa::create(peers->dir);
    // The core's TLS client uses the system store; OpenSSL lets this variable stand in for it.
    setenv("SSL_CERT_FILE", peers->ca.caFile.c_str(), 1);
    peers->target = std::make_unique<HttpTarget>();
    auto& v = peers->values;
    // The ports are picked before any server starts because the config files are rendered from
    // these values, and the nodes later look up the same numbers.
    for (const char* name : {"SS_AES128_PORT", "SS_CHACHA_PORT", "VMESS_PORT", "VLESS_PORT",
                             "TROJAN_PORT", "SS_LIBEV_PORT", "TROJAN_GFW_PORT"}) {
      v[name] = std::to_string(freePort());
    }
    // trojan hands unauthenticated streams to this fallback; nothing listens there.
    v["FALLBACK_PORT"] = std::to_string(freePort());
    v["UUID"] = kUuid;
    v["SS_PASSWORD"] = kSsPassword;
    v["TROJAN_PASSWORD"] = kTrojanPassword;
    v["CERT"] = peers->ca.certFile;
    v["KEY"] = peers->ca.keyFile;
    // Renders the fixture into the temporary directory and appends the resulting path as the last
    // argument, which is why each argv below ends with the option that takes a config file. The
    // log lands beside the config.
    auto launch = [&](const std::string& fixtureName, std::vector<std::string> argv) {
      std::string config = peers->dir + "/" + fixtureName;
      writeFile(config, render(fixture(fixtureName), v));
      argv.push_back(config);
      peers->children.push_back(
          std::make_unique<Child>(argv, peers->dir + "/" + fixtureName + ".log"));
    };
    launch("v2ray_server.json", {"v2ray", "-config"});
    launch("ss_server.json", {"ss-server", "-c"});
    launch("trojan_server.json", {"trojan", "-c"});
    // All servers are launched before the first wait, so they come up in parallel. Without the
    // wait a test could connect before its peer listens and fail for the wrong reason.
    for (const char* name : {"SS_AES128_PORT", "SS_CHACHA_PORT", "VMESS_PORT", "VLESS_PORT",
                             "TROJAN_PORT", "SS_LIBEV_PORT", "TROJAN_GFW_PORT"}) {
      ASSERT_TRUE(waitForPort(peers->port(name), 10s)) << name << " did not open";
    }
    setUpCoreHost(peers->dir);
  }

  static void TearDownTestSuite() {
    // The core goes down before the peers it may still be connected to.
    stop();
    delete peers;
    peers = nullptr;
  }

  // Matters when a failed ASSERT left a test before its own stop(). After a normal end the core is
  // already stopped and the returned error is ignored.
  void TearDown() override { stop(); }

  // Sets the options and starts the core on a profile with these outbounds; returns the port.
  static uint16_t startCore(const json& outbounds, json extraOptions = json::object()) {
    return startCoreOn(peers->dir, peers->target->port(), outbounds, extraOptions);
  }
};

json tlsObject(const std::string& serverName) {
  // Verification stays on, so the peer's certificate must chain to the test CA that
  // SetUpTestSuite() put in SSL_CERT_FILE and must match the name.
  return {{"enabled", true}, {"server_name", serverName}, {"insecure", false}};
}

json ssNode(const char* portName, const char* method, const char* password) {
  // The tag is fixed, so a profile with two of these nodes has to rename one, as the lifecycle
  // test does with "orvik-9".
  return {{"tag", "orvik-1"},      {"type", "shadowsocks"},
          {"server", "127.0.0.1"}, {"server_port", peers->port(portName)},
          {"method", method},      {"password", password}};
}

json vmessNode(const char* uuid) {
  return {{"tag", "orvik-2"},      {"type", "vmess"},
          {"server", "127.0.0.1"}, {"server_port", peers->port("VMESS_PORT")},
          {"uuid", uuid},          {"security", "auto"},
          {"alter_id", 0}};
}

json vlessNode(const char* uuid, const std::string& serverName = "node.test") {
  return {{"tag", "orvik-3"},      {"type", "vless"},
          {"server", "127.0.0.1"}, {"server_port", peers->port("VLESS_PORT")},
          {"uuid", uuid},          {"tls", tlsObject(serverName)}};
}

json trojanNode(const char* portName, const char* password, const std::string& serverName) {
  return {{"tag", "orvik-4"},      {"type", "trojan"},
          {"server", "127.0.0.1"}, {"server_port", peers->port(portName)},
          {"password", password},  {"tls", tlsObject(serverName)}};
}

// The nodes are callables because building one looks up a port in peers; the lookup happens when
// the test calls good() or wrongCredential().
struct NodeCase {
  const char* name;
  std::function<json()> good;
  std::function<json()> wrongCredential;
};

std::vector<NodeCase> nodeCases() {
  return {
      {"ShadowsocksAes128GcmV2ray",
       [] { return ssNode("SS_AES128_PORT", "aes-128-gcm", kSsPassword); },
       [] { return ssNode("SS_AES128_PORT", "aes-128-gcm", "not-the-password"); }},
      {"ShadowsocksChachaV2ray",
       [] { return ssNode("SS_CHACHA_PORT", "chacha20-ietf-poly1305", kSsPassword); },
       [] { return ssNode("SS_CHACHA_PORT", "chacha20-ietf-poly1305", "not-the-password"); }},
      {"ShadowsocksAes256GcmSsServer",
       [] { return ssNode("SS_LIBEV_PORT", "aes-256-gcm", kSsPassword); },
       [] { return ssNode("SS_LIBEV_PORT", "aes-256-gcm", "not-the-password"); }},
      {"VmessV2ray", [] { return vmessNode(kUuid); }, [] { return vmessNode(kWrongUuid); }},
      {"VlessTlsV2ray", [] { return vlessNode(kUuid); }, [] { return vlessNode(kWrongUuid); }},
      {"TrojanTlsV2ray", [] { return trojanNode("TROJAN_PORT", kTrojanPassword, "node.test"); },
       [] { return trojanNode("TROJAN_PORT", "not-the-password", "node.test"); }},
      // No server name: the certificate is checked against the node's address instead.
      {"TrojanTlsTrojanServer", [] { return trojanNode("TROJAN_GFW_PORT", kTrojanPassword, ""); },
       [] { return trojanNode("TROJAN_GFW_PORT", "not-the-password", ""); }},
  };
}

TEST_F(CoreInterop, EveryNodeTypeCarriesRequestsThroughTheMixedPort) {
  const std::string body = HttpTarget::pattern(200000);
  // One core start serves all three proxy modes of a node, so the mixed port has to recognise
  // SOCKS5, CONNECT and plain HTTP side by side. The body is compared with == inside EXPECT_TRUE
  // so that a mismatch prints a size and not 200000 bytes.
  for (const auto& c : nodeCases()) {
    SCOPED_TRACE(c.name);
    uint16_t port = startCore(json::array({c.good()}));
    for (ProxyMode mode : {ProxyMode::Socks5, ProxyMode::HttpConnect, ProxyMode::HttpPlain}) {
      SCOPED_TRACE(static_cast<int>(mode));
      Exchange ex = fetchThrough(mode, port, peers->target->port(), "/bytes/200000", 10s);
      EXPECT_EQ(ex.error, "");
      EXPECT_EQ(ex.status, 200);
      EXPECT_TRUE(ex.body == body) << "body of " << ex.body.size() << " bytes differs";
    }
    EXPECT_STREQ(stop(), "");
  }
}

TEST_F(CoreInterop, WrongCredentialsFailCleanly) {
  for (const auto& c : nodeCases()) {
    SCOPED_TRACE(c.name);
    uint16_t port = startCore(json::array({c.wrongCredential()}));
    // The target is shared, so its request count carries over from earlier tests; only the
    // difference across this fetch says whether the request got through.
    int before = peers->target->requests();
    Exchange ex = fetchThrough(ProxyMode::Socks5, port, peers->target->port(), "/bytes/1000", 3s);
    EXPECT_NE(ex.status, 200);
    EXPECT_TRUE(ex.body.empty());
    EXPECT_EQ(peers->target->requests(), before) << "the target was reached";
    // The core is still serving: a fresh handshake is answered.
    Exchange again = fetchThrough(ProxyMode::HttpConnect, port, peers->target->port(), "/", 3s);
    EXPECT_NE(again.error, "proxy port refused");
    EXPECT_STREQ(stop(), "");
  }
}

TEST_F(CoreInterop, TlsNodeWithForeignNameIsRefused) {
  // Only nodes with a TLS object can show this. Credentials and port are right, so the foreign
  // server name is the one thing left to refuse.
  for (const json& node :
       {vlessNode(kUuid, "other.test"), trojanNode("TROJAN_PORT", kTrojanPassword, "other.test")}) {
    SCOPED_TRACE(node["type"].get<std::string>());
    uint16_t port = startCore(json::array({node}));
    Exchange ex = fetchThrough(ProxyMode::Socks5, port, peers->target->port(), "/bytes/10", 5s);
    EXPECT_FALSE(ex.connected);
    // Reply 5 is "connection refused" in SOCKS5. The failed certificate check thus reaches the
    // client as a refusal, not as a success followed by a dropped connection.
    EXPECT_EQ(ex.error, "socks reply 5");
    EXPECT_STREQ(stop(), "");
  }
}

// back() needs at least one message, so callers first wait until the port has one.
json lastJson(int64_t port) { return json::parse(PostCollector::instance().messages(port).back()); }

// The result points into groups, or is null when no group has the tag. The caller must keep the
// JSON alive as long as it uses the pointer.
const json* findGroup(const json& groups, const std::string& tag) {
  for (const auto& g : groups) {
    if (g["tag"] == tag) return &g;
  }
  return nullptr;
}

TEST_F(CoreInterop, LifecycleStatisticsGroupsAndSelection) {
  auto& posts = PostCollector::instance();
  // The collector is a singleton that still holds the posts of earlier tests, and the exact status
  // lists below would not match with those in front.
  posts.clear(kStatusPort);
  posts.clear(kStatsPort);
  posts.clear(kGroupsPort);
  // Both clients start before the core does, so this also covers a subscription that has to wait
  // for a service.
  ASSERT_STREQ(startCommandClient(VELMORA_COMMAND_STATS, kStatsPort), "");
  ASSERT_STREQ(startCommandClient(VELMORA_COMMAND_GROUPS, kGroupsPort), "");

  // The dead node comes first in the profile, so a group that simply took its first member would
  // fail the check on "auto".
  json dead = ssNode("SS_AES128_PORT", "aes-128-gcm", kSsPassword);
  dead["tag"] = "orvik-9";
  dead["server_port"] = freePort();  // nothing listens there
  json good = ssNode("SS_AES128_PORT", "aes-128-gcm", kSsPassword);
  uint16_t port = startCore(json::array({dead, good}));
  EXPECT_EQ(statusNames(), (std::vector<std::string>{"Starting", "Started"}));

  ASSERT_STREQ(urlTest("auto"), "");
  // Cleared after urlTest() has returned, so the next message on this port was posted with the
  // test already requested.
  posts.clear(kGroupsPort);
  ASSERT_TRUE(posts.waitFor(
      kGroupsPort, [](const auto& m) { return !m.empty(); }, 5s));
  json groups = lastJson(kGroupsPort);
  const json* select = findGroup(groups, "select");
  const json* autoGroup = findGroup(groups, "auto");
  ASSERT_NE(select, nullptr);
  ASSERT_NE(autoGroup, nullptr);
  EXPECT_EQ((*select)["type"], "selector");
  EXPECT_EQ((*select)["selected"], "auto");
  // The three items are "auto" and the two nodes.
  ASSERT_EQ((*select)["items"].size(), 3u);
  EXPECT_EQ((*select)["items"][0]["tag"], "auto");
  EXPECT_EQ((*autoGroup)["type"], "urltest");
  EXPECT_EQ((*autoGroup)["selected"], "orvik-1") << "auto must leave the node that does not answer";
  for (const auto& item : (*autoGroup)["items"]) {
    int delay = item["url-test-delay"].get<int>();
    // Checks both directions: the answering node must have a positive delay, and the dead one must
    // not.
    EXPECT_EQ(delay > 0, item["tag"] == "orvik-1") << item.dump();
  }
  EXPECT_NE(std::string(urlTest("no-such-group")), "");

  // Statistics: the totals equal what crossed the proxy for the client.
  Exchange ex = fetchThrough(ProxyMode::Socks5, port, peers->target->port(), "/bytes/300000", 10s);
  ASSERT_EQ(ex.status, 200);
  posts.clear(kStatsPort);
  // Reports keep arriving while the connection winds down, so the wait goes on until one has the
  // final totals and no open inbound connection. The totals must equal the bytes of this one
  // fetch, so traffic of the URL test above may not be counted in them.
  ASSERT_TRUE(posts.waitFor(
      kStatsPort,
      [&](const auto& m) {
        if (m.empty()) return false;
        json s = json::parse(m.back());
        return s["uplink-total"] == ex.bytesSent && s["downlink-total"] == ex.bytesReceived &&
               s["connections-in"] == 0;
      },
      5s))
      << (posts.messages(kStatsPort).empty() ? "" : posts.messages(kStatsPort).back());
  json stats = lastJson(kStatsPort);
  for (const char* key : {"connections-in", "connections-out", "uplink", "downlink", "uplink-total",
                          "downlink-total"}) {
    EXPECT_TRUE(stats.contains(key) && stats[key].is_number()) << key;
  }

  // A manual choice is reported and used; an unknown one is refused.
  posts.clear(kGroupsPort);
  ASSERT_STREQ(selectOutbound("select", "orvik-9"), "");
  // The parsed JSON is a temporary that lives to the end of the return expression, so the pointer
  // from findGroup() is still valid where it is read.
  ASSERT_TRUE(posts.waitFor(
      kGroupsPort,
      [](const auto& m) {
        return !m.empty() && (*findGroup(json::parse(m.back()), "select"))["selected"] == "orvik-9";
      },
      3s));
  // The failure proves that the choice steers traffic: "auto" would have used the node that
  // answers.
  Exchange viaDead = fetchThrough(ProxyMode::Socks5, port, peers->target->port(), "/bytes/1", 5s);
  EXPECT_FALSE(viaDead.connected);
  EXPECT_NE(std::string(selectOutbound("select", "orvik-404")), "");
  // "auto" is a urltest group, which picks its member itself and so takes no manual choice, even
  // of a node it contains.
  EXPECT_NE(std::string(selectOutbound("auto", "orvik-1")), "");
  ASSERT_STREQ(selectOutbound("select", "auto"), "");

  EXPECT_STREQ(stop(), "");
  EXPECT_EQ(statusNames(),
            (std::vector<std::string>{"Starting", "Started", "Stopping", "Stopped"}));
  json stopped = statuses().back();
  // A requested stop carries no alert, unlike the failed starts in the next test. The check also
  // holds if the key is absent, since operator[] on a non-const object then yields null.
  EXPECT_TRUE(stopped["alert"].is_null());
  // With the core down, a second stop() and a selection return errors, and the mixed port no
  // longer accepts connections.
  EXPECT_NE(std::string(stop()).find("not started"), std::string::npos);
  EXPECT_NE(std::string(selectOutbound("select", "auto")), "");
  EXPECT_EQ(fetchThrough(ProxyMode::Socks5, port, peers->target->port(), "/", 2s).error,
            "proxy port refused");

  EXPECT_STREQ(stopCommandClient(VELMORA_COMMAND_STATS), "");
  EXPECT_STREQ(stopCommandClient(VELMORA_COMMAND_GROUPS), "");
  // The command clients outlive the core and are stopped separately. The last call passes a
  // command number that the core must reject.
  EXPECT_NE(std::string(startCommandClient(7, 9)), "");
}

// Two nodes of one line, each its own ss-server. Killing the one "auto" uses moves auto to the
// other within seconds of the first failed dial; killing that too is reported as a fault of the
// running core, and the end of the fault once a node answers again, found by the core itself.
TEST_F(CoreInterop, DeadNodesAreNoticedFromFailedDials) {
  auto& posts = PostCollector::instance();
  posts.clear(kStatusPort);
  posts.clear(kGroupsPort);
  ASSERT_STREQ(startCommandClient(VELMORA_COMMAND_GROUPS, kGroupsPort), "");
  std::map<std::string, std::unique_ptr<Child>> servers;
  std::map<std::string, std::string> configs;
  json nodes = json::array();
  auto launch = [&](const std::string& tag) {
    const uint16_t nodePort = static_cast<uint16_t>(std::stoi(configs[tag]));
    std::string config = peers->dir + "/ss_" + tag + ".json";
    writeFile(config, json{{"server", "127.0.0.1"},
                           {"server_port", nodePort},
                           {"password", kSsPassword},
                           {"method", "aes-256-gcm"},
                           {"mode", "tcp_only"}}
                          .dump());
    servers[tag] = std::make_unique<Child>(std::vector<std::string>{"ss-server", "-c", config},
                                           config + ".log");
    ASSERT_TRUE(waitForPort(nodePort, 10s)) << tag;
  };
  for (const char* tag : {"orvik-0", "orvik-1"}) {
    configs[tag] = std::to_string(freePort());
    launch(tag);
    json node = ssNode("SS_LIBEV_PORT", "aes-256-gcm", kSsPassword);
    node["tag"] = tag;
    node["server_port"] = std::stoi(configs[tag]);
    nodes.push_back(node);
  }
  uint16_t port = startCore(nodes);
  auto autoNode = [&]() -> std::string {
    const auto m = posts.messages(kGroupsPort);
    if (m.empty()) return {};
    const json groups = json::parse(m.back());
    const json* g = findGroup(groups, "auto");
    return g == nullptr ? "" : (*g)["selected"].get<std::string>();
  };
  ASSERT_STREQ(urlTest("auto"), "");
  ASSERT_TRUE(posts.waitFor(
      kGroupsPort, [](const auto& m) { return !m.empty(); }, 5s));
  const std::string first = autoNode();
  const std::string second = first == "orvik-0" ? "orvik-1" : "orvik-0";
  ASSERT_EQ(fetchThrough(ProxyMode::Socks5, port, peers->target->port(), "/bytes/1", 5s).status,
            200);

  auto failUntil = [&](const std::function<bool()>& done) {
    const auto start = std::chrono::steady_clock::now();
    while (!done() && std::chrono::steady_clock::now() - start < 10s) {
      fetchThrough(ProxyMode::Socks5, port, peers->target->port(), "/bytes/1", 2s);
      std::this_thread::sleep_for(100ms);  // the pace of a user's requests
    }
    return std::chrono::steady_clock::now() - start;
  };
  auto faults = [&] {
    std::vector<std::string> out;
    for (const auto& s : statuses()) {
      if (s["status"] == "Started") out.push_back(s["alert"].is_null() ? "-" : s["alert"]);
    }
    return out;
  };

  servers[first]->terminate();
  auto took = failUntil([&] { return autoNode() == second; });
  EXPECT_EQ(autoNode(), second);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(fetchThrough(ProxyMode::Socks5, port, peers->target->port(), "/bytes/1", 5s).status,
            200);
  EXPECT_EQ(faults(), std::vector<std::string>{"-"}) << "the line still answers";

  servers[second]->terminate();
  took = failUntil([&] { return faults().size() == 2; });
  EXPECT_LT(took, 10s);
  ASSERT_EQ(faults(), (std::vector<std::string>{"-", "NodeUnreachable"}));
  EXPECT_EQ(statuses().back()["message"], "no node of the line answers");

  // The core keeps testing the line by itself: no traffic, no urlTest.
  launch(second);
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(posts.waitFor(
      kStatusPort,
      [](const auto& m) {
        return std::count_if(m.begin(), m.end(), [](const std::string& text) {
                 return json::parse(text)["status"] == "Started";
               }) == 3;
      },
      12s));
  // The first retest comes 5 s after the report, as the app's reconnect loop would.
  EXPECT_LT(std::chrono::steady_clock::now() - back, 7s);
  EXPECT_EQ(faults(), (std::vector<std::string>{"-", "NodeUnreachable", "-"}));
  EXPECT_EQ(fetchThrough(ProxyMode::Socks5, port, peers->target->port(), "/bytes/1", 5s).status,
            200);
  EXPECT_STREQ(stop(), "");
  EXPECT_STREQ(stopCommandClient(VELMORA_COMMAND_GROUPS), "");
}

// The alert tells how far a start came: EmptyConfiguration when the profile yields no usable node,
// CreateService when a node cannot be built, StartService when the port cannot be opened.
TEST_F(CoreInterop, StartFailuresRaiseAlerts) {
  auto& posts = PostCollector::instance();
  struct Case {
    const char* name;
    std::string profileText;  // empty: the file does not exist
    const char* alert;
  };
  std::vector<Case> cases = {
      {"missing file", "", "EmptyConfiguration"},
      {"not JSON", "{oops", "EmptyConfiguration"},
      {"no outbounds", R"({"outbounds": []})", "EmptyConfiguration"},
      {"only groups", R"({"outbounds": [{"type": "direct", "tag": "direct"}]})",
       "EmptyConfiguration"},
      {"unsupported node", R"({"outbounds": [{"type": "hysteria", "tag": "orvik-1"}]})",
       "CreateService"},
  };
  // Valid options with a free port, so in the loop below only the profile can make the start fail.
  json options = {{"mixed-port", freePort()}, {"bypass-lan", false}};
  ASSERT_STREQ(changeConfigOptions(options.dump().c_str()), "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case counts its statuses from zero. The profile of the previous case is removed as
    // well, or the "missing file" case could find one.
    posts.clear(kStatusPort);
    std::string path = peers->dir + "/bad-profile.json";
    ::unlink(path.c_str());
    if (!c.profileText.empty()) writeFile(path, c.profileText);
    EXPECT_NE(std::string(start(path.c_str(), 0)), "");
    auto s = statuses();
    // Exactly two: a failed start goes from "Starting" straight to "Stopped", with neither
    // "Started" nor "Stopping" between them.
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0]["status"], "Starting");
    EXPECT_EQ(s[1]["status"], "Stopped");
    EXPECT_EQ(s[1]["alert"], c.alert);
  }

  // A port that is taken.
  int fd = listenLoopback(1);
  ASSERT_GE(fd, 0);
  options["mixed-port"] = localPort(fd);
  ASSERT_STREQ(changeConfigOptions(options.dump().c_str()), "");
  std::string profile = peers->dir + "/profile.json";
  writeFile(profile,
            json{{"outbounds", {ssNode("SS_AES128_PORT", "aes-128-gcm", kSsPassword)}}}.dump());
  posts.clear(kStatusPort);
  EXPECT_NE(std::string(start(profile.c_str(), 0)), "");
  ::close(fd);
  auto s = statuses();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1]["status"], "Stopped");
  EXPECT_EQ(s[1]["alert"], "StartService");
  // A failed start leaves nothing to stop.
  EXPECT_NE(std::string(stop()).find("not started"), std::string::npos);

  // Options must be a JSON object, and a port given as a string is refused, not converted.
  EXPECT_NE(std::string(changeConfigOptions("[1,2]")), "");
  EXPECT_NE(std::string(changeConfigOptions(R"({"mixed-port": "13434"})")), "");
}

TEST_F(CoreInterop, LoopbackGoesDirectWhenBypassLan) {
  // The only node is dead, so a 200 can come only from a direct connection: expected with bypass
  // true, and with false the fetch has to fail.
  json dead = ssNode("SS_AES128_PORT", "aes-128-gcm", kSsPassword);
  dead["server_port"] = freePort();
  for (bool bypass : {true, false}) {
    SCOPED_TRACE(bypass);
    uint16_t port = startCore(json::array({dead}), {{"bypass-lan", bypass}});
    Exchange ex = fetchThrough(ProxyMode::Socks5, port, peers->target->port(), "/bytes/64", 5s);
    EXPECT_EQ(ex.status == 200, bypass);
    EXPECT_STREQ(stop(), "");
  }
}

TEST_F(CoreInterop, UdpAssociationCarriesDatagrams) {
  UdpEcho echo;
  for (const auto& c : nodeCases()) {
    SCOPED_TRACE(c.name);
    uint16_t port = startCore(json::array({c.good()}));
    UdpAssociationClient client(port);
    ASSERT_TRUE(client.ok());
    // Twice: the second datagram reuses what the first set up (socket or stream).
    for (const std::string& payload : {std::string("first datagram"), std::string(1200, 'u')}) {
      // The reply must name the echo's port as its source, since a UDP client tells its
      // destinations apart by the address in the relayed header. At 1200 bytes the second payload
      // is still below a usual MTU.
      auto reply = client.exchange(echo.port(), payload, 5s);
      EXPECT_EQ(reply.payload, "echo:" + payload);
      EXPECT_EQ(reply.fromPort, echo.port());
    }
    EXPECT_STREQ(stop(), "");
  }
  // With bypass-lan the loopback echo is reached directly; the node is never asked.
  json dead = ssNode("SS_AES128_PORT", "aes-128-gcm", kSsPassword);
  dead["server_port"] = freePort();
  uint16_t port = startCore(json::array({dead}), {{"bypass-lan", true}});
  UdpAssociationClient client(port);
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(client.exchange(echo.port(), "direct", 5s).payload, "echo:direct");
  EXPECT_STREQ(stop(), "");
}

// vmess and vless open a stream per destination, 32 at most: a new destination closes the least
// recently used stream instead of being dropped.
TEST_F(CoreInterop, UdpNewDestinationsGetAStreamWhenAllAreTaken) {
  UdpEcho echo;
  uint16_t port = startCore(json::array({vmessNode(kUuid)}));
  UdpAssociationClient client(port);
  ASSERT_TRUE(client.ok());
  // Fills all 32 places with destinations that never answer, so none becomes free by finishing.
  // The echo is number 33 and gets a reply only if an older stream gives way.
  for (int i = 0; i < 32; ++i) client.send(freePort(), "nobody listens");
  EXPECT_EQ(client.exchange(echo.port(), "the 33rd", 5s).payload, "echo:the 33rd");
  EXPECT_STREQ(stop(), "");
}

// Datagrams meet the rules as UDP: a "udp" rule applies to them and a "tcp" rule does not.
TEST_F(CoreInterop, UdpDatagramsFollowNetworkRules) {
  UdpEcho echo;
  const std::string echoPort = std::to_string(echo.port());
  struct Case {
    const char* network;
    bool reached;
  } cases[] = {{"udp", false}, {"tcp", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network);
    // Datagrams to the echo go to "block" when the rule's network matches. For "udp" the reply
    // must stay away; for "tcp" the same rule is passed over and the node carries the datagram.
    json rules = json::array({{{"network", c.network}, {"port", echoPort}, {"outbound", "block"}}});
    uint16_t port = startCore(json::array({ssNode("SS_AES128_PORT", "aes-128-gcm", kSsPassword)}),
                              {{"rules", rules}});
    UdpAssociationClient client(port);
    ASSERT_TRUE(client.ok());
    // An expected silence always uses up the whole timeout, so the blocked case waits only 500 ms.
    // An empty payload stands for no reply.
    auto reply = client.exchange(echo.port(), "ruled", c.reached ? 5s : 500ms);
    EXPECT_EQ(reply.payload, c.reached ? "echo:ruled" : "");
    EXPECT_STREQ(stop(), "");
  }
}

// The relay port is open to every process on the host: only the sender that the association
// heard first is served, and the association ends with its control connection.
TEST_F(CoreInterop, UdpAssociationServesOnlyItsClientWhileHeld) {
  UdpEcho echo;
  uint16_t port = startCore(json::array({ssNode("SS_AES128_PORT", "aes-128-gcm", kSsPassword)}),
                            {{"bypass-lan", true}});
  uint16_t relay = 0;
  int stranger = -1;
  {
    // The inner scope ends the client, and with it the control connection, while the core keeps
    // running. The relay port is copied out because it is probed afterwards.
    UdpAssociationClient client(port);
    ASSERT_TRUE(client.ok());
    relay = client.relayPort();
    EXPECT_EQ(client.exchange(echo.port(), "mine", 5s).payload, "echo:mine");
    EXPECT_EQ(client.exchange(echo.port(), "theirs", 500ms, client.otherSocket()).payload, "");
    // The stranger must get no answer and must not take the association over either, so the first
    // socket is tried once more.
    EXPECT_EQ(client.exchange(echo.port(), "mine again", 5s).payload, "echo:mine again");
    stranger = ::dup(client.otherSocket());
  }
  // The control connection is gone; wait until the core has closed the relay socket.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(relay);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A connected socket hears the ICMP error that a closed port answers with.
  int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(probe, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  timeval tv{0, 100000};
  setsockopt(probe, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool closed = false;
  // Closing happens in the core's own time, so the probe repeats: 50 rounds of at most 100 ms give
  // it about 5 seconds. A timeout also makes recv() fail, but with another errno, and the loop
  // goes on; only ECONNREFUSED shows that the port is closed.
  for (int i = 0; i < 50 && !closed; ++i) {
    ::send(probe, "x", 1, 0);
    char b;
    closed = ::recv(probe, &b, 1, 0) < 0 && errno == ECONNREFUSED;
  }
  EXPECT_TRUE(closed) << "the relay port stayed open after the control connection closed";
  ::close(probe);
  ::close(stranger);
  EXPECT_STREQ(stop(), "");
}

// Shadowsocks holds the target address back to send it with the first client bytes; a server
// that speaks first (mail, FTP) must still be reached when the client sends nothing.
TEST_F(CoreInterop, ServerSpeaksFirstThroughShadowsocks) {
  int lfd = listenLoopback(4);
  ASSERT_GE(lfd, 0);
  const uint16_t bannerPort = localPort(lfd);
  // Sends the banner to every connection without reading anything, then closes. The thread ends
  // when accept4() fails, which the shutdown() of the listener at the end of the test brings
  // about.
  std::thread banner([lfd] {
    static constexpr char hello[] = "220 ready\r\n";
    for (;;) {
      int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ::send(c, hello, sizeof hello - 1, MSG_NOSIGNAL);
      ::close(c);
    }
  });

  for (const auto& node : {ssNode("SS_AES128_PORT", "aes-128-gcm", kSsPassword),
                           ssNode("SS_LIBEV_PORT", "aes-256-gcm", kSsPassword)}) {
    SCOPED_TRACE(node.dump());
    uint16_t port = startCore(json::array({node}));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in p{};
    p.sin_family = AF_INET;
    p.sin_port = htons(port);
    p.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&p), sizeof p), 0);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const uint8_t req[] = {5,
                           1,
                           0,
                           5,
                           1,
                           0,
                           1,
                           127,
                           0,
                           0,
                           1,
                           static_cast<uint8_t>(bannerPort >> 8),
                           static_cast<uint8_t>(bannerPort & 0xFF)};
    ASSERT_EQ(::send(fd, req, sizeof req, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof req));
    std::string got;
    char buf[64];
    // 12 bytes of SOCKS replies, 2 for the method choice and 10 for the CONNECT answer, then the
    // 11 bytes of the banner. They may arrive in pieces; a close, an error or the 5 second timeout
    // ends the loop early.
    while (got.size() < 12 + 11) {
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    ::close(fd);
    // Guards the next two checks: got[3] is the reply code, second byte of the CONNECT answer
    // after the 2 method bytes, and substr(12) throws on a shorter string.
    ASSERT_GE(got.size(), 12u);
    EXPECT_EQ(got[3], 0) << "SOCKS reply " << static_cast<int>(got[3]);
    EXPECT_EQ(got.substr(12), "220 ready\r\n");
    EXPECT_STREQ(stop(), "");
  }
  ::shutdown(lfd, SHUT_RDWR);
  ::close(lfd);
  // Must come after the shutdown(), which wakes the thread from accept4(); otherwise the join
  // would wait forever.
  banner.join();
}

}  // namespace
}  // namespace velmora::test
