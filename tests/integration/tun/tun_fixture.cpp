/*
 * Builds one client-and-world setup for a whole suite and gives each test its own work directory
 * and an unchanged client network to start from. Suite setup only records why it cannot go on;
 * SetUp() then skips the test for a missing requirement and fails it when the world could not be
 * built. Tests take marks() first and later compare the world's growing totals with them or slice
 * from them. TearDown() makes the helper undo its network changes and exit, because the next
 * SetUp() compares the client with the baseline.
 */
#include "tun_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include <orvik/protocol.h>

namespace velmora::tuntest {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

}  // namespace

void TunnelTest::SetUpTestSuite() {
  if (::geteuid() != 0) {
    unavailable_ = "needs root: namespaces, the helper and its routes";
    return;
  }
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
    unavailable_ = "/dev/net/tun is missing";
    return;
  }
  if (::access(kHelper.c_str(), X_OK) != 0) {
    unavailable_ = "helper not built";
    return;
  }
  if (run({"v2ray", "-version"}).status != 0) {
    unavailable_ = "v2ray not installed";
    return;
  }
  if (run({"nft", "--version"}).status != 0) {
    unavailable_ = "nft not installed (the tests read the client's tables with it)";
    return;
  }
  // No proxy settings anywhere: whatever reaches the world must have gone through the tunnel.
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY",
                           "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "ORVIKCLI_CONTROL_PORT"})
    ::unsetenv(name);
  try {
    world = new World;
    // The core checks the TLS nodes' certificates against the system store; this stands in.
    ::setenv("SSL_CERT_FILE", world->nodes.caFile().c_str(), 1);
  } catch (const std::exception& e) {
    // Kept apart from unavailable_, because a world that cannot be built fails the tests while a
    // missing tool skips them.
    broken_ = e.what();
  }
}

void TunnelTest::TearDownTestSuite() {
  if (world != nullptr && !keepFiles_) std::filesystem::remove_all(world->dir);
  delete world;
  world = nullptr;
}

void TunnelTest::SetUp() {
  if (!unavailable_.empty()) GTEST_SKIP() << unavailable_;
  ASSERT_NE(world, nullptr) << broken_;
  work_ = testkit::makeTempDir("velmora-tun-client");
  ASSERT_TRUE(world->watch.sync(clientFd()));
  const NetworkState now = captureNetworkState(world->ns);
  ASSERT_EQ(now, world->baseline) << "an earlier test left the client changed";
}

void TunnelTest::TearDown() {
  // GoogleTest calls TearDown() even when SetUp() skipped or failed, so there may be no world or
  // work directory yet.
  if (world == nullptr || work_.empty()) return;
  // Asks again on each call, as the install below may have brought a helper up since the first
  // answer; an empty reply counts as no helper.
  const auto helperUp = [&] { return !helperRequest(world->ns, work_, "ping").empty(); };
  // A helper killed with a tunnel up leaves its block standing (as it should); its next start
  // puts the block back and the exit below undoes it, so the next test starts clean.
  if (!helperUp() && std::filesystem::exists(tokenFile()) &&
      captureNetworkState(world->ns) != world->baseline) {
    run(world->ns.inClient(
        {kHelper, "-D", work_, "tunnel", "install", "--auth-token-file", tokenFile()}));
  }
  // Never leave a helper behind: the next test starts from a client without one.
  if (helperUp()) {
    run(world->ns.inClient(
        {kHelper, "-D", work_, "tunnel", "exit", "--auth-token-file", tokenFile()}));
  }
  if (HasFailure()) {
    // Shared by the suite, so one failed test keeps the world's directory too, even when later
    // tests pass.
    keepFiles_ = true;
    std::printf("logs kept in %s and %s\n", work_.c_str(), world->dir.c_str());
  } else {
    std::filesystem::remove_all(work_);
  }
}

// Without direct hosts the rules array stays empty. The file is named after the kind, so a second
// call for "trojan" in the same test overwrites config-trojan.json.
std::string TunnelTest::configFor(const std::string& kind, const std::string& server,
                                  const std::vector<std::string>& directHosts) const {
  Json rules = Json::array();
  if (!directHosts.empty()) rules.push_back(Json{{"outbound", "direct"}, {"domain", directHosts}});
  const Json config = {
      {"outbounds",
       Json::array(
           {Json{{"tag", "select"}, {"type", "selector"}, {"outbounds", Json::array({"orvik-1"})}},
            Json::parse(world->nodes.outboundJson(kind, server))})},
      {"route", Json{{"rules", rules}}}};
  const std::string path = work_ + "/config-" + kind + ".json";
  testkit::writeFile(path, config.dump());
  return path;
}

std::string TunnelTest::helperLog() const {
  try {
    return testkit::readFile(work_ + "/OrvikCli.log");
  } catch (...) {
    return "";
  }
}

std::string TunnelTest::diagnostics(const ClientProcess& client) const {
  return "\n--- client log:\n" + client.log() + "\n--- helper log:\n" + helperLog();
}

// Returns null when VELMORA_DEVSERVICE is unset or does not name an executable, so callers have to
// check. Once started, the service belongs to the world and lasts until the suite ends.
WorldService* TunnelTest::service() {
  const char* program = std::getenv("VELMORA_DEVSERVICE");
  if (program == nullptr || ::access(program, X_OK) != 0) return nullptr;
  if (!world->service) {
    world->service = std::make_unique<WorldService>(world->ns, world->nodes, world->dir, program,
                                                    std::vector<std::string>{"shadowsocks"});
  }
  return world->service.get();
}

std::string TunnelTest::introduceService(ClientProcess& client) {
  WorldService* s = service();
  if (s == nullptr) return "no service";
  return client.request("service " + s->origin() + " " + world->nodes.caFile() + " " + s->appKey() +
                            " " + s->apiSecret(),
                        10s);
}

// An empty result also stands for an unusable reply or a refused request, not only for a missing
// field.
std::string TunnelTest::helperField(const std::string& key) const {
  const auto reply = orvik::proto::parseReply(helperRequest(world->ns, work_, "tun.status"));
  if (!reply || !reply->ok) return "";
  return reply->field(key).value_or("");
}

void TunnelTest::expectOneGetThroughTheNode(const std::string& diagnostics) {
  const Marks start = marks();
  const HttpResult r = httpGet(clientFd(), kTargetV4, kTargetPort, "/bytes/1000", 20s);
  EXPECT_EQ(r.status, 200) << r.error << diagnostics;
  EXPECT_TRUE(bodyIntact(r.body, 1000));
  const auto requests = requestsSince(start);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].source, kNodeV4) << "not through the node";
}

Marks TunnelTest::marks() {
  // Filled by position, so the order has to follow the members of Marks; two swapped counts would
  // still compile.
  return {world->target.targetRequests().size(), world->dns.queries().size(),
          world->watch.towards(kTargetV4), world->watch.towards(kTargetV6),
          world->watch.towards(kDnsV4)};
}

void TunnelTest::expectNothingWentAround(const Marks& since) {
  ASSERT_TRUE(world->watch.sync(clientFd()));
  EXPECT_EQ(world->watch.towards(kTargetV4), since.towardsTarget4);
  EXPECT_EQ(world->watch.towards(kTargetV6), since.towardsTarget6);
  EXPECT_EQ(world->watch.towards(kDnsV4), since.towardsDns);
}

std::vector<HttpTarget::Request> TunnelTest::requestsSince(const Marks& since) {
  // Relies on a list that only grows: with 5 requests at the mark and 7 now, the last two are
  // returned. The copy is held in a variable because both iterators have to come from the same
  // vector.
  auto all = world->target.targetRequests();
  return {all.begin() + static_cast<std::ptrdiff_t>(since.targetRequests), all.end()};
}

std::vector<DnsServer::Query> TunnelTest::queriesSince(const Marks& since,
                                                       const std::string& name) {
  std::vector<DnsServer::Query> out;
  const auto all = world->dns.queries();
  for (size_t i = since.dnsQueries; i < all.size(); ++i) {
    if (all[i].name == name) out.push_back(all[i]);
  }
  return out;
}

}  // namespace velmora::tuntest
