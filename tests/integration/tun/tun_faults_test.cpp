// Faults while connected, with the real helper and core: the helper killed under a live tunnel
// is noticed by the core at once, nothing leaves outside the tunnel until the user reconnects,
// and the reconnect brings a new helper and a working tunnel.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "client_role.h"
#include "loopback_kit.h"
#include "tun_fixture.h"
#include "tun_kit.h"

namespace velmora::tuntest {
namespace {

using namespace std::chrono_literals;

class TunnelFaults : public TunnelTest {};

TEST_F(TunnelFaults, AKilledHelperIsReportedAtOnceAndNothingLeaksUntilTheReconnect) {
  ClientProcess client(world->ns, work_);
  ASSERT_EQ(client.request("connect " + configFor("trojan"), 150s), "connected")
      << diagnostics(client);
  ASSERT_EQ(httpGet(clientFd(), kTargetV4, kTargetPort, "/bytes/1000", 10s).status, 200);

  const Marks start = marks();
  const pid_t helper = static_cast<pid_t>(std::stol(testkit::readFile(work_ + "/OrvikCli.pid")));
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(helper, SIGKILL), 0);
  const std::string lost = "stopping: the tunnel helper closed the tunnel's connection";
  ASSERT_TRUE(eventually([&] { return client.log().find(lost) != std::string::npos; }, 2s))
      << diagnostics(client);
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 2s);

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
