// "Connected" means every program's traffic and DNS go through the tunnel. The real helper and the
// real core (through DesktopVpnEngine) run in a "client" namespace with no proxy settings
// anywhere; the nodes, an HTTP target and a DNS server run in a "world" namespace behind a veth
// pair. What leaves the client is watched on the world's end of the veth.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "client_role.h"
#include "loopback_kit.h"
#include "tun_fixture.h"
#include "tun_kit.h"

namespace velmora::tuntest {
namespace {

using namespace std::chrono_literals;

class TunnelEndToEnd : public TunnelTest {};

// The checks below mean something only if the direct paths exist: without the tunnel the client
// reaches the target over IPv4 and IPv6 and the world's DNS server, the target sees the client's
// own address, and the packet watch counts that traffic.
TEST_F(TunnelEndToEnd, WithoutTheTunnelTheClientReachesTheWorldDirectly) {
  const Marks before = marks();
  for (const char* address : {kTargetV4, kTargetV6}) {
    SCOPED_TRACE(address);
    const HttpResult r = httpGet(clientFd(), address, kTargetPort, "/bytes/5000", 10s);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(bodyIntact(r.body, 5000));
  }
  const auto requests = requestsSince(before);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].source, kClientV4);
  EXPECT_EQ(requests[1].source, kClientV6);

  std::string error;
  const auto addresses = resolveInClient(world->ns, kProbeName, &error);
  EXPECT_EQ(error, "");
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), kTargetV4), addresses.end());
  const auto queries = queriesSince(before, kProbeName);
  ASSERT_FALSE(queries.empty());
  EXPECT_EQ(queries.front().source, kClientV4);

  ASSERT_TRUE(world->watch.sync(clientFd()));
  EXPECT_GT(world->watch.towards(kTargetV4), before.towardsTarget4);
  EXPECT_GT(world->watch.towards(kTargetV6), before.towardsTarget6);
}

// Per protocol: a plain GET to the target's address, a datagram, and a lookup through the system
// resolver all arrive through the selected node, one node connection per request (the core's own
// connections to the node do not loop into the tunnel), and nothing goes around the tunnel.
TEST_F(TunnelEndToEnd, EveryProtocolCarriesTrafficAndDnsThroughItsNode) {
  const std::string destination = std::string(kTargetV4) + ":" + std::to_string(kTargetPort);
  for (const auto& kind : nodeKinds()) {
    SCOPED_TRACE(kind.name);
    const NetworkState before = captureNetworkState(world->ns);
    ClientProcess client(world->ns, work_);
    const std::string connected = client.request("connect " + configFor(kind.name), 150s);
    ASSERT_EQ(connected, "connected") << diagnostics(client);

    const Marks start = marks();
    const size_t nodeLines = world->nodes.accepted(kind.name, destination).size();
    constexpr int kRequests = 3;
    for (int i = 0; i < kRequests; ++i) {
      const HttpResult r = httpGet(clientFd(), kTargetV4, kTargetPort, "/bytes/300000", 20s);
      EXPECT_EQ(r.error, "");
      EXPECT_EQ(r.status, 200);
      EXPECT_TRUE(bodyIntact(r.body, 300000)) << r.body.size() << " bytes";
    }
    const auto requests = requestsSince(start);
    EXPECT_EQ(requests.size(), static_cast<size_t>(kRequests));
    for (const auto& r : requests) EXPECT_EQ(r.source, kNodeV4) << "the target saw " << r.source;
    // Exactly one node connection per request, each from the client's own address.
    EXPECT_TRUE(eventually(
        [&] {
          return world->nodes.accepted(kind.name, destination).size() == nodeLines + kRequests;
        },
        5s))
        << world->nodes.accepted(kind.name, destination).size() - nodeLines << " node lines";
    const auto lines = world->nodes.accepted(kind.name, destination);
    for (size_t i = nodeLines; i < lines.size(); ++i)
      EXPECT_NE(lines[i].find(std::string(kClientV4) + ":"), std::string::npos) << lines[i];

    std::string error;
    const auto addresses = resolveInClient(world->ns, kProbeName, &error);
    EXPECT_EQ(error, "");
    // "ipv6-mode" is ipv4_only: the name has only its IPv4 address.
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), kTargetV4), addresses.end());
    for (const auto& a : addresses) EXPECT_EQ(a.find(':'), std::string::npos) << a;
    // A connection to an address the core answered for a name goes to the node by that name.
    const size_t byName = world->nodes.accepted(kind.name, std::string(kProbeName) + ":80").size();
    const HttpResult named = httpGet(clientFd(), kTargetV4, kTargetPort, "/bytes/1000", 20s);
    EXPECT_EQ(named.status, 200) << named.error;
    EXPECT_TRUE(eventually(
        [&] {
          return world->nodes.accepted(kind.name, std::string(kProbeName) + ":80").size() ==
                 byName + 1;
        },
        5s))
        << world->nodes.accepted(kind.name, std::string(kProbeName) + ":80").size() - byName
        << " node lines by name";
    // Other UDP goes through the node too.
    const size_t echoed = world->echo.sources().size();
    const std::string payload = "datagram through " + kind.name;
    EXPECT_EQ(udpExchange(clientFd(), kTargetV4, kEchoPort, payload, 5s), payload);
    const auto senders = world->echo.sources();
    EXPECT_GT(senders.size(), echoed) << "the echo server got nothing";
    for (size_t i = echoed; i < senders.size(); ++i) EXPECT_EQ(senders[i], kNodeV4);

    const auto queries = queriesSince(start, kProbeName);
    size_t fromNode = 0;
    for (const auto& q : queries) {
      EXPECT_NE(q.source, kClientV4) << "a lookup went around the tunnel";
      fromNode += q.source == kNodeV4 ? 1 : 0;
    }
    EXPECT_GT(fromNode, 0u) << "the world's DNS server was not asked through the node";

    expectNothingWentAround(start);

    EXPECT_EQ(client.request("disconnect", 60s), "disconnected") << diagnostics(client);
    const NetworkState after = captureNetworkState(world->ns);
    EXPECT_EQ(after, before) << "before:\n" << describe(before) << "after:\n" << describe(after);
  }
}

// A node given by name is looked up once, before the routes change (on the client's own path, as
// the tunnel is not up yet), and that address stays in use: no later lookup, and the node's
// connections go around the tunnel to the node only.
TEST_F(TunnelEndToEnd, ANodeGivenByNameIsResolvedOnceBeforeTheRoutesChange) {
  const Marks start = marks();
  ClientProcess client(world->ns, work_);
  ASSERT_EQ(client.request("connect " + configFor("trojan", kNodeName), 150s), "connected")
      << diagnostics(client);
  const auto asked = queriesSince(start, kNodeName);
  ASSERT_FALSE(asked.empty()) << "the node's name was not looked up";
  for (const auto& q : asked) EXPECT_EQ(q.source, kClientV4);

  const Marks connected = marks();
  for (int i = 0; i < 3; ++i) {
    const HttpResult r = httpGet(clientFd(), kTargetV4, kTargetPort, "/bytes/1000", 20s);
    EXPECT_EQ(r.status, 200) << r.error;
  }
  const auto requests = requestsSince(connected);
  EXPECT_EQ(requests.size(), 3u);
  for (const auto& r : requests) EXPECT_EQ(r.source, kNodeV4);
  EXPECT_TRUE(queriesSince(connected, kNodeName).empty());
  expectNothingWentAround(start);
  EXPECT_EQ(client.request("disconnect", 60s), "disconnected") << diagnostics(client);
}

// A host the routing sends direct is looked up with the upstream DNS server the client had before
// the change and dialled on the client's own device: it reaches the target from the client's
// address, without looping into the tunnel and without the node.
TEST_F(TunnelEndToEnd, ADirectHostGoesStraightOutWithoutLoopingIntoTheTunnel) {
  ClientProcess client(world->ns, work_);
  ASSERT_EQ(client.request("connect " + configFor("shadowsocks", kNodeV4, {kProbeName}), 150s),
            "connected")
      << diagnostics(client);
  const Marks start = marks();
  const std::string byName = std::string(kProbeName) + ":80";
  const std::string byAddress = std::string(kTargetV4) + ":80";
  const size_t nodeLines = world->nodes.accepted("shadowsocks", byName).size() +
                           world->nodes.accepted("shadowsocks", byAddress).size();

  std::string error;
  const auto addresses = resolveInClient(world->ns, kProbeName, &error);
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), kTargetV4), addresses.end()) << error;
  const auto queries = queriesSince(start, kProbeName);
  EXPECT_FALSE(queries.empty());
  for (const auto& q : queries) EXPECT_EQ(q.source, kClientV4) << "DNS query from " << q.source;

  const HttpResult r = httpGet(clientFd(), kTargetV4, kTargetPort, "/bytes/100000", 20s);
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_TRUE(bodyIntact(r.body, 100000));
  const auto requests = requestsSince(start);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].source, kClientV4);
  EXPECT_EQ(world->nodes.accepted("shadowsocks", byName).size() +
                world->nodes.accepted("shadowsocks", byAddress).size(),
            nodeLines);
  EXPECT_EQ(client.request("disconnect", 60s), "disconnected") << diagnostics(client);
}

// With "ipv6-mode" ipv4_only (the engine's default), IPv6 is refused inside the client: it
// neither goes through the node nor around the tunnel, while IPv4 keeps working.
TEST_F(TunnelEndToEnd, Ipv6IsBlockedInIpv4OnlyMode) {
  ClientProcess client(world->ns, work_);
  ASSERT_EQ(client.request("connect " + configFor("shadowsocks"), 150s), "connected")
      << diagnostics(client);
  const Marks start = marks();

  const HttpResult v6 = httpGet(clientFd(), kTargetV6, kTargetPort, "/bytes/100", 5s);
  EXPECT_NE(v6.error, "") << "an IPv6 request was answered";
  const HttpResult v4 = httpGet(clientFd(), kTargetV4, kTargetPort, "/bytes/100", 10s);
  EXPECT_EQ(v4.error, "");
  EXPECT_EQ(v4.status, 200);

  const auto requests = requestsSince(start);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].local.find(kTargetV6), std::string::npos);
  expectNothingWentAround(start);
  EXPECT_EQ(client.request("disconnect", 60s), "disconnected") << diagnostics(client);
}

// SIGKILL of the process that holds the core: the helper keeps traffic blocked (kill switch), no
// request and no lookup gets out, and nothing leaves the veth towards the target, while the LAN
// stays reachable (the watch's markers get through). The application's next start sees the
// block. It ends by connecting again (which replaces it; disconnecting then restores everything),
// by "Unblock", or by `tunnel exit`, each restoring routes, rules and DNS exactly.
TEST_F(TunnelEndToEnd, KillingTheCoreHolderKeepsTrafficBlockedUntilReconnectUnblockOrExit) {
  for (const std::string ending : {"reconnect", "unblock", "tunnel exit"}) {
    SCOPED_TRACE(ending);
    const NetworkState before = captureNetworkState(world->ns);
    const Marks beforeKill = marks();
    {
      ClientProcess client(world->ns, work_);
      ASSERT_EQ(client.request("connect " + configFor("vmess"), 150s), "connected")
          << diagnostics(client);
      const HttpResult r = httpGet(clientFd(), kTargetV4, kTargetPort, "/bytes/1000", 10s);
      ASSERT_EQ(r.status, 200) << r.error;
      // Traffic keeps trying while the core dies and the helper switches to blocking.
      BackgroundTraffic traffic(clientFd(), {kTargetV4, kTargetV6});
      ASSERT_TRUE(eventually([&] { return traffic.rounds() > 20; }, 5s));
      client.kill();
      ASSERT_TRUE(eventually(
          [&] {
            return helperRequest(world->ns, work_, "tun.status").find("state=blocked") !=
                   std::string::npos;
          },
          15s))
          << helperRequest(world->ns, work_, "tun.status");
      const unsigned blockedAt = traffic.rounds();
      ASSERT_TRUE(eventually([&] { return traffic.rounds() > blockedAt + 20; }, 5s));
    }
    expectNothingWentAround(beforeKill);

    const Marks start = marks();
    for (const char* address : {kTargetV4, kTargetV6}) {
      const HttpResult r = httpGet(clientFd(), address, kTargetPort, "/bytes/100", 5s);
      EXPECT_NE(r.error, "") << address << " answered while blocked";
    }
    std::string error;
    EXPECT_TRUE(resolveInClient(world->ns, kProbeName, &error).empty());
    EXPECT_TRUE(requestsSince(start).empty());
    EXPECT_TRUE(queriesSince(start, kProbeName).empty());
    expectNothingWentAround(start);

    ClientProcess next(world->ns, work_);
    EXPECT_EQ(next.request("guard", 30s), "guard blocked") << diagnostics(next);
    if (ending == "reconnect") {
      ASSERT_EQ(next.request("connect " + configFor("vmess"), 150s), "connected")
          << diagnostics(next);
      ASSERT_NO_FATAL_FAILURE(expectOneGetThroughTheNode());
      EXPECT_EQ(next.request("disconnect", 60s), "disconnected") << diagnostics(next);
    } else if (ending == "unblock") {
      EXPECT_EQ(next.request("unblock", 30s), "unblocked") << diagnostics(next);
      EXPECT_EQ(next.request("guard", 30s), "guard idle");
    } else {
      const CommandResult exited = run(world->ns.inClient(
          {kHelper, "-D", work_, "tunnel", "exit", "--auth-token-file", tokenFile()}));
      EXPECT_EQ(exited.status, 0) << exited.output;
    }
    const NetworkState after = captureNetworkState(world->ns);
    EXPECT_EQ(after, before) << "before:\n" << describe(before) << "after:\n" << describe(after);
  }
}

// With the preference "Block traffic if the VPN drops unexpectedly" off, a drop undoes everything
// at once: the client's own path to the world is back.
TEST_F(TunnelEndToEnd, WithTheKillSwitchOffADropRestoresTheDirectPath) {
  const NetworkState before = captureNetworkState(world->ns);
  {
    ClientProcess client(world->ns, work_);
    ASSERT_EQ(client.request("connect " + configFor("shadowsocks") + " kill-switch=off", 150s),
              "connected")
        << diagnostics(client);
    client.kill();
  }
  EXPECT_TRUE(eventually([&] { return captureNetworkState(world->ns) == before; }, 15s))
      << describe(captureNetworkState(world->ns));
  EXPECT_NE(helperRequest(world->ns, work_, "tun.status").find("state=idle"), std::string::npos);
  const Marks start = marks();
  const HttpResult r = httpGet(clientFd(), kTargetV4, kTargetPort, "/bytes/1000", 10s);
  EXPECT_EQ(r.status, 200) << r.error;
  const auto requests = requestsSince(start);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].source, kClientV4);
}

// Routes, rules and resolv.conf come back exactly however the tunnel ends: a disconnect,
// `tunnel exit` or SIGTERM to the helper while connected, and a helper killed while connected,
// whose journal is undone when the next connect starts it again.
TEST_F(TunnelEndToEnd, RoutesRulesAndDnsComeBackExactlyHoweverTheTunnelEnds) {
  for (const std::string ending : {"disconnect", "tunnel exit", "SIGTERM", "helper killed"}) {
    SCOPED_TRACE(ending);
    const NetworkState before = captureNetworkState(world->ns);
    ClientProcess client(world->ns, work_);
    ASSERT_EQ(client.request("connect " + configFor("trojan"), 150s), "connected")
        << diagnostics(client);
    const NetworkState during = captureNetworkState(world->ns);
    EXPECT_NE(during.route4, before.route4);
    EXPECT_NE(during.resolvConf, before.resolvConf);
    const auto helperGone = [&] { return helperRequest(world->ns, work_, "ping").empty(); };
    const pid_t helper = static_cast<pid_t>(std::stol(testkit::readFile(work_ + "/OrvikCli.pid")));

    if (ending == "disconnect") {
      EXPECT_EQ(client.request("disconnect", 60s), "disconnected") << diagnostics(client);
    } else if (ending == "tunnel exit") {
      const CommandResult exited = run(world->ns.inClient(
          {kHelper, "-D", work_, "tunnel", "exit", "--auth-token-file", tokenFile()}));
      EXPECT_EQ(exited.status, 0) << exited.output;
      EXPECT_TRUE(helperGone());
    } else if (ending == "SIGTERM") {
      ::kill(helper, SIGTERM);
      EXPECT_TRUE(eventually(helperGone, 15s));
    } else {
      ::kill(helper, SIGKILL);
      ASSERT_TRUE(eventually(helperGone, 15s));
      client.request("disconnect", 60s);
      EXPECT_NE(captureNetworkState(world->ns), before) << "the crash left nothing to undo";
      ClientProcess next(world->ns, work_);
      ASSERT_EQ(next.request("connect " + configFor("trojan"), 150s), "connected")
          << diagnostics(next);
      ASSERT_NO_FATAL_FAILURE(expectOneGetThroughTheNode());
      EXPECT_EQ(next.request("disconnect", 60s), "disconnected") << diagnostics(next);
    }
    const NetworkState after = captureNetworkState(world->ns);
    EXPECT_EQ(after, before) << "before:\n" << describe(before) << "after:\n" << describe(after);
  }
}

}  // namespace
}  // namespace velmora::tuntest
