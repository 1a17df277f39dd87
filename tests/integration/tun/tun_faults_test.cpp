// Faults while connected, with the real helper and core, seen through the engine as the screen
// sees it: a node's server that dies moves the line to another node, and a line with none left
// is reported; the helper killed under a live tunnel is reported at once and started again,
// nothing leaves outside the tunnel until the user reconnects, and the reconnect works.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client_role.h"
#include "loopback_kit.h"
#include "tun_fixture.h"
#include "tun_kit.h"

namespace velmora::tuntest {
namespace {

using namespace std::chrono_literals;

using Json = nlohmann::ordered_json;

class TunnelFaults : public TunnelTest {
 protected:
  // A line of two nodes behind the automatic group, as the service's lines are, each reached
  // through a forward in the world that the test can take away: the node's server dying.
  struct Line {
    std::string config;
    std::vector<std::string> kinds;
    std::vector<std::unique_ptr<TcpForward>> servers;
  };
  Line twoNodeLine() const {
    Line line;
    line.kinds = {"shadowsocks", "trojan"};
    Json outbounds = Json::array();
    Json tags = Json::array();
    for (size_t i = 0; i < line.kinds.size(); ++i) {
      const uint16_t port = static_cast<uint16_t>(20001 + i);
      uint16_t to = 0;
      for (const auto& kind : nodeKinds()) {
        if (kind.name == line.kinds[i]) to = kind.port;
      }
      line.servers.push_back(
          std::make_unique<TcpForward>(world->ns.worldFd(), kNodeV4, port, kNodeV4, to));
      Json node = Json::parse(world->nodes.outboundJson(line.kinds[i]));
      node["tag"] = "orvik-" + std::to_string(i + 1);
      node["server_port"] = port;
      tags.push_back(node["tag"]);
      outbounds.push_back(node);
    }
    Json members = Json::array({"auto"});
    for (const auto& tag : tags) members.push_back(tag);
    Json all = Json::array(
        {Json{{"tag", "select"}, {"type", "selector"}, {"outbounds", members}, {"default", "auto"}},
         Json{{"tag", "auto"},
              {"type", "urltest"},
              {"outbounds", tags},
              {"url", std::string("http://") + kTargetV4 + ":" + std::to_string(kProbePort) +
                          "/generate_204"},
              {"interval", "10m"}}});
    for (auto& node : outbounds) all.push_back(node);
    line.config = work_ + "/config-line.json";
    testkit::writeFile(line.config,
                       Json{{"outbounds", all}, {"route", {{"rules", Json::array()}}}}.dump());
    return line;
  }
  // Which of the line's nodes carried the last request to the target (-1: none yet).
  static int carrier(const Line& line, size_t seenBefore[]) {
    const std::string destination = std::string(kTargetV4) + ":" + std::to_string(kTargetPort);
    int which = -1;
    for (size_t i = 0; i < line.kinds.size(); ++i) {
      const size_t now = world->nodes.accepted(line.kinds[i], destination).size();
      if (now > seenBefore[i]) which = static_cast<int>(i);
      seenBefore[i] = now;
    }
    return which;
  }
};

TEST_F(TunnelFaults, ADeadNodeMovesTheLineToAnotherAndALineWithNoneLeftIsReported) {
  Line line = twoNodeLine();
  ClientProcess client(world->ns, work_);
  ASSERT_EQ(client.request("connect " + line.config, 150s), "connected") << diagnostics(client);
  size_t seen[2] = {0, 0};
  carrier(line, seen);
  ASSERT_EQ(httpGet(clientFd(), kTargetV4, kTargetPort, "/bytes/1000", 10s).status, 200);
  const int first = carrier(line, seen);
  ASSERT_GE(first, 0) << diagnostics(client);
  const Marks start = marks();

  // The node in use dies: requests fail until the line has moved to the other node.
  line.servers[first].reset();
  const auto died = std::chrono::steady_clock::now();
  const bool moved = eventually(
      [&] {
        const HttpResult r = httpGet(clientFd(), kTargetV4, kTargetPort, "/bytes/1000", 2s);
        return r.status == 200 && carrier(line, seen) == 1 - first;
      },
      20s);
  ASSERT_TRUE(moved) << diagnostics(client);
  EXPECT_LT(std::chrono::steady_clock::now() - died, 10s);
  EXPECT_EQ(client.request("state", 10s), "state phase=connected,error=-");

  // The other one dies too: the screen is told, and the engine keeps the tunnel to come back.
  line.servers[1 - first].reset();
  const auto allDead = std::chrono::steady_clock::now();
  auto traffic =
      std::make_unique<BackgroundTraffic>(clientFd(), std::vector<std::string>{kTargetV4});
  EXPECT_EQ(client.request("wait-state phase=connecting,error=serversNotAnswering 15000", 20s),
            "state phase=connecting,error=serversNotAnswering")
      << diagnostics(client);
  EXPECT_LT(std::chrono::steady_clock::now() - allDead, 10s);

  // A node is back: the core's recheck finds it and the line works again.
  line.servers[first] = std::make_unique<TcpForward>(
      world->ns.worldFd(), kNodeV4, static_cast<uint16_t>(20001 + first), kNodeV4, [&] {
        for (const auto& kind : nodeKinds()) {
          if (kind.name == line.kinds[first]) return kind.port;
        }
        return uint16_t{0};
      }());
  EXPECT_EQ(client.request("wait-state phase=connected,error=- 40000", 45s),
            "state phase=connected,error=-")
      << diagnostics(client);
  EXPECT_TRUE(eventually(
      [&] { return httpGet(clientFd(), kTargetV4, kTargetPort, "/bytes/1000", 2s).status == 200; },
      10s));
  traffic.reset();
  expectNothingWentAround(start);
  EXPECT_EQ(client.request("disconnect", 60s), "disconnected") << diagnostics(client);
  EXPECT_EQ(captureNetworkState(world->ns), world->baseline);
}

TEST_F(TunnelFaults, AKilledHelperIsReportedAtOnceAndNothingLeaksUntilTheReconnect) {
  ClientProcess client(world->ns, work_);
  ASSERT_EQ(client.request("connect " + configFor("trojan"), 150s), "connected")
      << diagnostics(client);
  ASSERT_EQ(httpGet(clientFd(), kTargetV4, kTargetPort, "/bytes/1000", 10s).status, 200);

  const Marks start = marks();
  const pid_t helper = static_cast<pid_t>(std::stol(testkit::readFile(work_ + "/OrvikCli.pid")));
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(helper, SIGKILL), 0);
  EXPECT_EQ(client.request("wait-state phase=failed,error=helperStopped 2000", 5s),
            "state phase=failed,error=helperStopped")
      << diagnostics(client);
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 2s);
  // The engine starts the helper again by itself, and the new one keeps the block.
  EXPECT_TRUE(eventually(
      [&] {
        return helperRequest(world->ns, work_, "tun.status").find("state=blocked") !=
               std::string::npos;
      },
      20s))
      << diagnostics(client);
  EXPECT_NE(std::stol(testkit::readFile(work_ + "/OrvikCli.pid")), helper);

  // The core has let the tunnel go; the block the helper left keeps everything in.
  for (const char* address : {kTargetV4, kTargetV6}) {
    SCOPED_TRACE(address);
    EXPECT_NE(httpGet(clientFd(), address, kTargetPort, "/bytes/1000", 3s).status, 200);
  }
  expectNothingWentAround(start);

  ASSERT_EQ(client.request("connect " + configFor("trojan"), 150s), "connected")
      << diagnostics(client);
  const HttpResult again = httpGet(clientFd(), kTargetV4, kTargetPort, "/bytes/1000", 10s);
  EXPECT_EQ(again.status, 200) << again.error;
  expectNothingWentAround(start);
  EXPECT_EQ(client.request("disconnect", 60s), "disconnected") << diagnostics(client);
  EXPECT_EQ(captureNetworkState(world->ns), world->baseline);
}

}  // namespace
}  // namespace velmora::tuntest
