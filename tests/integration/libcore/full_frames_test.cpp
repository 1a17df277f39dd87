// Many simultaneous multi-megabyte downloads through each node type, every byte checked. Some
// peers send the largest frames their protocol allows (ss-server: 16 KiB shadowsocks chunks, our
// vmess server: 64 KiB chunks); however many downloads run at once, none may end early.
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include <velmora/libcore.h>

#include "core_start.hpp"
#include "peer_env.hpp"
#include "vmess_test_server.hpp"

namespace velmora::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Keep this even so that modeOf's alternation splits the downloads equally, here six over SOCKS5
// and six over HTTP CONNECT. It also sizes the result vector and the latch.
constexpr int kDownloads = 12;
// Twelve of these at once put 48 MiB through the core in each case; at 8 KiB per vmess chunk, one
// body takes 512 chunks.
constexpr size_t kBodySize = 4 * 1024 * 1024;
// For all downloads together, on two shared cores.
constexpr auto kLimit = 120s;
// What Debian's v2ray sends per vmess chunk.
constexpr size_t kV2rayChunkPayload = 8 * 1024;

std::array<uint8_t, 16> randomBytes16() {
  std::random_device device;
  std::array<uint8_t, 16> out{};
  for (auto& b : out) b = static_cast<uint8_t>(device());
  return out;
}

// Writes two lowercase digits per byte, high half first, so 0x4F becomes "4f"; n of 0 gives an
// empty string.
std::string hex(const uint8_t* p, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 0x0F]);
  }
  return out;
}

// Groups the 16 bytes as 4-2-2-2-6, which gives the usual 36 characters: 32 digits and four
// dashes.
std::string uuidText(const std::array<uint8_t, 16>& u) {
  return hex(&u[0], 4) + "-" + hex(&u[4], 2) + "-" + hex(&u[6], 2) + "-" + hex(&u[8], 2) + "-" +
         hex(&u[10], 6);
}

// Peers, their credentials (drawn afresh for every run) and the target, shared by all cases.
struct Peers {
  std::string dir;
  TestCa ca;
  std::unique_ptr<HttpTarget> target;
  std::string ssPassword, trojanPassword;
  std::array<uint8_t, 16> uuid{};
  std::map<std::string, uint16_t> ports;
  std::vector<std::unique_ptr<Child>> children;
  std::unique_ptr<VmessTestServer> vmessFull, vmessSmall;
};

// Null outside the suite's lifetime. The node builders below dereference it unchecked, so they may
// run only between SetUpTestSuite and TearDownTestSuite.
Peers* peers = nullptr;

struct FramesCase {
  const char* name;
  // A function rather than a finished json, because the cases are listed when the suite is
  // registered, before peers exists and its ports are drawn. The test body calls it.
  std::function<json()> node;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const FramesCase& c, std::ostream* os) { *os << c.name; }

// The at() lookup throws on a misspelt port name, where operator[] would quietly insert port 0.
json ssNode(const char* portName, const char* method) {
  return {{"tag", "orvik-1"},      {"type", "shadowsocks"},
          {"server", "127.0.0.1"}, {"server_port", peers->ports.at(portName)},
          {"method", method},      {"password", peers->ssPassword}};
}

// Takes the port itself, since the two in-process vmess servers report their own and have no entry
// in the ports map.
json vmessNode(uint16_t port) {
  return {{"tag", "orvik-2"},
          {"type", "vmess"},
          {"server", "127.0.0.1"},
          {"server_port", port},
          {"uuid", uuidText(peers->uuid)},
          {"security", "auto"},
          {"alter_id", 0}};
}

json tlsObject() { return {{"enabled", true}, {"server_name", "node.test"}}; }

json vlessNode() {
  return {{"tag", "orvik-3"},
          {"type", "vless"},
          {"server", "127.0.0.1"},
          {"server_port", peers->ports.at("VLESS")},
          {"uuid", uuidText(peers->uuid)},
          {"tls", tlsObject()}};
}

// Both trojan peers accept the same password, so the port name alone decides whether v2ray or
// trojan answers.
json trojanNode(const char* portName) {
  return {{"tag", "orvik-4"},
          {"type", "trojan"},
          {"server", "127.0.0.1"},
          {"server_port", peers->ports.at(portName)},
          {"password", peers->trojanPassword},
          {"tls", tlsObject()}};
}

std::vector<FramesCase> framesCases() {
  return {
      {"ShadowsocksAes128GcmSsServer", [] { return ssNode("SS_AES128", "aes-128-gcm"); }},
      {"ShadowsocksChachaSsServer", [] { return ssNode("SS_CHACHA", "chacha20-ietf-poly1305"); }},
      {"VmessFullChunks", [] { return vmessNode(peers->vmessFull->port()); }},
      // The same server with v2ray's chunk size: when only the row above fails, the fault is in
      // the core's reading of large chunks, not in the server.
      {"VmessV2raySizedChunks", [] { return vmessNode(peers->vmessSmall->port()); }},
      {"VlessTlsV2ray", [] { return vlessNode(); }},
      {"TrojanTlsV2ray", [] { return trojanNode("TROJAN_V2RAY"); }},
      {"TrojanTlsTrojanServer", [] { return trojanNode("TROJAN_GFW"); }},
  };
}

std::string describe(const Exchange& ex, const std::string& expected) {
  std::ostringstream out;
  out << "status " << ex.status << ", body " << ex.body.size() << " of " << expected.size()
      << " bytes (" << ex.bytesReceived << " bytes received in all)";
  if (!ex.error.empty()) out << ", error \"" << ex.error << "\"";
  // Only the common length is compared, which keeps mismatch inside both strings. A body cut short
  // but right so far therefore reports its size and no wrong byte.
  size_t common = std::min(ex.body.size(), expected.size());
  auto diff =
      std::mismatch(ex.body.begin(), ex.body.begin() + static_cast<long>(common), expected.begin());
  if (diff.first != ex.body.begin() + static_cast<long>(common)) {
    out << ", first wrong byte at " << (diff.first - ex.body.begin());
  }
  return out.str();
}

class FullFrames : public ::testing::TestWithParam<FramesCase> {
 protected:
  static void SetUpTestSuite() {
    peers = new Peers;
    peers->dir = makeTempDir();
    peers->ca = TestCa::create(peers->dir);
    // The core's TLS client uses the system store; OpenSSL lets this variable stand in for it.
    setenv("SSL_CERT_FILE", peers->ca.caFile.c_str(), 1);
    peers->target = std::make_unique<HttpTarget>();
    auto rnd = randomBytes16();
    // Hex keeps the secret plain text for the JSON files: 16 random bytes become 32 characters.
    peers->ssPassword = hex(rnd.data(), rnd.size());
    rnd = randomBytes16();
    peers->trojanPassword = hex(rnd.data(), rnd.size());
    peers->uuid = randomBytes16();
    // Sets the UUID version to 4 in the high half of byte 6 and, on the next line, the variant
    // bits 10 at the top of byte 8: 0xAB becomes 0x4B, and 0xFF becomes 0xBF.
    peers->uuid[6] = static_cast<uint8_t>((peers->uuid[6] & 0x0F) | 0x40);
    peers->uuid[8] = static_cast<uint8_t>((peers->uuid[8] & 0x3F) | 0x80);
    peers->vmessFull = std::make_unique<VmessTestServer>(peers->uuid);
    peers->vmessSmall = std::make_unique<VmessTestServer>(peers->uuid, kV2rayChunkPayload);
    // A free port may be taken by another test before its server binds it; the server then
    // exits (while the other program answers on the port), and the peers start again on others.
    for (int attempt = 1;; ++attempt) {
      // Drops the children of a failed attempt before new ports are drawn; on the first pass the
      // list is empty.
      peers->children.clear();
      auto& p = peers->ports;
      for (const char* name : {"SS_AES128", "SS_CHACHA", "VLESS", "TROJAN_V2RAY", "TROJAN_GFW"}) {
        p[name] = freePort();
      }

      // Configurations hold credentials: they stay in the private temporary directory.
      auto launch = [](const std::string& name, const json& config, std::vector<std::string> argv) {
        // The path goes last, so each argv passed in must end with the option that takes the
        // configuration file. The name must differ per launch, as it also names the log.
        std::string path = peers->dir + "/" + name + ".json";
        writeFile(path, config.dump());
        argv.push_back(path);
        peers->children.push_back(std::make_unique<Child>(argv, peers->dir + "/" + name + ".log"));
      };
      for (auto [portName, method] : {std::pair{"SS_AES128", "aes-128-gcm"},
                                      std::pair{"SS_CHACHA", "chacha20-ietf-poly1305"}}) {
        launch(std::string("ss-server-") + method,
               {{"server", "127.0.0.1"},
                {"server_port", p[portName]},
                {"password", peers->ssPassword},
                {"method", method},
                {"mode", "tcp_only"},
                {"timeout", 60}},
               {"ss-server", "-c"});
      }
      // Brace depth matters in these literals: a list of key-value pairs becomes an object, and
      // one more pair of braces makes an array holding it, as "certificates" needs.
      json tls = {
          {"network", "tcp"},
          {"security", "tls"},
          {"tlsSettings",
           {{"certificates",
             {{{"certificateFile", peers->ca.certFile}, {"keyFile", peers->ca.keyFile}}}}}}};
      json v2ray = {
          {"log", {{"loglevel", "warning"}}},
          {"inbounds",
           {{{"listen", "127.0.0.1"},
             {"port", p["VLESS"]},
             {"protocol", "vless"},
             {"settings", {{"clients", {{{"id", uuidText(peers->uuid)}}}}, {"decryption", "none"}}},
             {"streamSettings", tls}},
            {{"listen", "127.0.0.1"},
             {"port", p["TROJAN_V2RAY"]},
             {"protocol", "trojan"},
             {"settings", {{"clients", {{{"password", peers->trojanPassword}}}}}},
             {"streamSettings", tls}}}},
          {"outbounds", {{{"protocol", "freedom"}}}}};
      // One v2ray process serves both the VLESS and the TROJAN_V2RAY port, so five ports are
      // backed by four children.
      launch("v2ray", v2ray, {"v2ray", "-config"});
      // trojan hands unauthenticated streams to this fallback; nothing listens there.
      launch("trojan",
             {{"run_type", "server"},
              {"local_addr", "127.0.0.1"},
              {"local_port", p["TROJAN_GFW"]},
              {"remote_addr", "127.0.0.1"},
              {"remote_port", freePort()},
              {"password", {peers->trojanPassword}},
              {"log_level", 2},
              {"ssl",
               {{"cert", peers->ca.certFile}, {"key", peers->ca.keyFile}, {"alpn", {"http/1.1"}}}}},
             {"trojan", "-c"});
      for (const auto& [name, port] : p) {
        ASSERT_TRUE(waitForPort(port, 10s)) << name << " did not open";
      }
      // A child that lost its port may not have exited yet although the port answers; the pause
      // lets it end before alive() is asked.
      std::this_thread::sleep_for(300ms);
      const bool allUp = std::all_of(peers->children.begin(), peers->children.end(),
                                     [](const auto& child) { return child->alive(); });
      if (allUp) break;
      // Attempts 1 and 2 may fail and go round again; the third failure ends the setup.
      ASSERT_LT(attempt, 3) << "a peer could not bind its port three times";
    }
    setUpCoreHost(peers->dir);
  }

  static void TearDownTestSuite() {
    stop();
    delete peers;
    peers = nullptr;
  }

  // Ends the core even when the test body returned early. After a normal run it is a second stop,
  // so its result is ignored.
  void TearDown() override { stop(); }

  static uint16_t startCore(const json& node) {
    return startCoreOn(peers->dir, peers->target->port(), json::array({node}));
  }
};

TEST_P(FullFrames, SimultaneousDownloadsArriveWhole) {
  uint16_t port = startCore(GetParam().node());
  const std::string expected = HttpTarget::pattern(kBodySize);
  const std::string path = "/bytes/" + std::to_string(kBodySize);
  auto modeOf = [](int i) { return i % 2 == 0 ? ProxyMode::Socks5 : ProxyMode::HttpConnect; };

  // Sized up front so that each thread writes only its own element and needs no lock; the elements
  // are read after the joins.
  std::vector<Exchange> results(kDownloads);
  std::vector<std::thread> downloads;
  // Holds every thread until the last has started, so the downloads overlap. The count must equal
  // the number of threads, or they would wait forever.
  std::latch ready(kDownloads);
  for (int i = 0; i < kDownloads; ++i) {
    // The index is copied because the loop changes it; the rest is captured by reference and
    // outlives the threads, which are joined below.
    downloads.emplace_back([&, i] {
      ready.arrive_and_wait();
      results[i] = fetchThrough(modeOf(i), port, peers->target->port(), path, kLimit);
    });
  }
  // All downloads must end before stop, which would otherwise cut them off and look like the early
  // end tested for.
  for (auto& d : downloads) d.join();
  EXPECT_STREQ(stop(), "");

  int whole = 0;
  for (int i = 0; i < kDownloads; ++i) {
    const Exchange& ex = results[i];
    if (ex.error.empty() && ex.status == 200 && ex.body == expected) {
      ++whole;
      continue;
    }
    ADD_FAILURE() << "download " << i << " ("
                  << (modeOf(i) == ProxyMode::Socks5 ? "SOCKS5" : "HTTP CONNECT")
                  << "): " << describe(ex, expected);
  }
  EXPECT_EQ(whole, kDownloads) << "downloads that arrived whole";
}

// The case name becomes the test's suffix, as in SimultaneousDownloadsArriveWhole/VmessFullChunks,
// so names must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Nodes, FullFrames, ::testing::ValuesIn(framesCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::test
