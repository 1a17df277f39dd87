#pragma once

// What every system-wide tunnel test starts from: the world (namespaces, nodes, servers, the
// packet watch) built once per suite, a client work directory per test, and the checks that a
// test leaves the client as it found it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client_role.h"
#include "loopback_kit.h"
#include "tun_kit.h"

namespace velmora::tuntest {

inline const std::string kHelper = std::string(VELMORA_HELPER_DIR) + "/OrvikCli";

struct World {
  std::string dir = testkit::makeTempDir("velmora-tun-world");
  Namespaces ns{"vtun"};
  Nodes nodes{ns, dir};
  HttpTarget target{ns.worldFd()};
  DnsServer dns{ns.worldFd()};
  UdpEcho echo{ns.worldFd()};
  LanHost lan{ns.worldFd()};
  PacketWatch watch{ns.worldFd(), ns.worldVeth(), ns.clientVeth()};
  NetworkState baseline = captureNetworkState(ns);
  std::unique_ptr<WorldService> service;  // made by the first test that asks for it
};

// What has reached the world so far, to compare with later.
struct Marks {
  size_t targetRequests, dnsQueries, towardsTarget4, towardsTarget6, towardsDns;
};

class TunnelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  static int clientFd() { return world->ns.clientFd(); }
  std::string tokenFile() const { return work_ + "/tunnel-auth-token"; }

  // The configuration document the connection controller builds: one node behind "select".
  // `directHosts`: the routing mode's direct rule, as for the service's own hosts.
  std::string configFor(const std::string& kind, const std::string& server = kNodeV4,
                        const std::vector<std::string>& directHosts = {}) const;
  std::string diagnostics(const ClientProcess& client) const;
  // The helper's log alone (when no client is at hand).
  std::string helperLog() const;

  // The development service in the world, started on first use; skips the test when it is not
  // built (VELMORA_DEVSERVICE).
  static WorldService* service();
  // Tells the client where the service is (before its first connect): its origin becomes the
  // engine's service endpoint, and the client trusts the test's CA for it.
  static std::string introduceService(ClientProcess& client);

  // The helper's tun.status fields ("" for a field it does not report).
  std::string helperField(const std::string& key) const;

  // One GET of /bytes/1000 through the tunnel: answered whole, and seen by the target once,
  // from the node. Wrap in ASSERT_NO_FATAL_FAILURE where the test cannot go on without it.
  static void expectOneGetThroughTheNode(const std::string& diagnostics = {});

  static Marks marks();
  // Nothing went from the client's veth to the target or the DNS server since `since`.
  static void expectNothingWentAround(const Marks& since);
  static std::vector<HttpTarget::Request> requestsSince(const Marks& since);
  static std::vector<DnsServer::Query> queriesSince(const Marks& since, const std::string& name);

  static inline World* world = nullptr;
  std::string work_;

 private:
  static inline std::string unavailable_;  // why the suite is skipped
  static inline std::string broken_;       // why the world could not be built
  static inline bool keepFiles_ = false;   // a test failed: its logs stay
};

}  // namespace velmora::tuntest
