// Another local user who floods the helper's control port cannot lock the owner out: with 200 of
// that user's connections held open (and reopened as the helper closes them), the owner still
// connects through the real helper and core, carries a request and disconnects. Nor can one who
// fills the core's mixed port with idle clients stop the traffic of the tunnel.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "client_role.h"
#include "loopback_kit.h"
#include "tun_fixture.h"
#include "tun_kit.h"

namespace velmora::tuntest {
namespace {

using namespace std::chrono_literals;

// The flood role (leak_probe.cpp) in the client, as uid 65534; it ends when its input closes.
class Flood {
 public:
  Flood(const Namespaces& ns, int count, uint16_t port = 18120) {
    const PipedChild child =
        spawnPiped(ns.inClient({std::filesystem::read_symlink("/proc/self/exe").string(),
                                "--tun-flood", std::to_string(port), std::to_string(count)}));
    pid_ = child.pid;
    in_ = child.in;
    out_ = child.out;
    said_ = readUntil("ready\n", 10s);
    if (said_.find("ready\n") == std::string::npos) {
      throw std::runtime_error("the flood did not start: " + said_);
    }
  }
  ~Flood() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // Ends the flood; how many connections it opened in all.
  unsigned long long stop() {
    ::close(in_);
    in_ = -1;
    said_ += readUntil("opened ", 10s);
    said_ += readUntil("\n", 2s);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    const auto at = said_.find("opened ");
    return at == std::string::npos ? 0 : std::strtoull(said_.c_str() + at + 7, nullptr, 10);
  }
  const std::string& said() const { return said_; }

 private:
  std::string readUntil(const std::string& marker, std::chrono::milliseconds limit) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (got.find(marker) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      char buf[256];
      ssize_t n = 0;
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0 ||
          (n = ::read(out_, buf, sizeof buf)) <= 0) {
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string said_;
};

using ControlPortFlood = TunnelTest;

TEST_F(ControlPortFlood, AnotherUsersFloodDoesNotStopTheOwnersConnectAndDisconnect) {
  ClientProcess client(world->ns, work_);
  // The first connect starts the helper; the flood comes once it listens.
  ASSERT_EQ(client.request("connect " + configFor("shadowsocks"), 150s), "connected")
      << diagnostics(client);
  ASSERT_EQ(client.request("disconnect", 60s), "disconnected") << diagnostics(client);

  Flood flood(world->ns, 200);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(client.request("connect " + configFor("shadowsocks"), 150s), "connected")
        << diagnostics(client);
    ASSERT_NO_FATAL_FAILURE(expectOneGetThroughTheNode());
    EXPECT_EQ(client.request("disconnect", 60s), "disconnected") << diagnostics(client);
  }
  const unsigned long long opened = flood.stop();
  // The flood really ran against the helper: it kept opening connections, and they were refused.
  EXPECT_GT(opened, 200u) << flood.said();
  EXPECT_NE(helperLog().find("refused a connection from uid 65534"), std::string::npos)
      << helperLog();
}

using MixedPortFlood = TunnelTest;

// 1,500 idle clients of another user on 127.0.0.1:13434 take every session the mixed port has
// (1,024 at most, fewer under a low open-file limit; they reconnect as the core closes them); a
// request of any program through the tunnel still goes through, because tunnel flows are counted
// against a cap of their own.
TEST_F(MixedPortFlood, AnotherUsersIdleMixedPortClientsDoNotStopTheTunnel) {
  ClientProcess client(world->ns, work_);
  ASSERT_EQ(client.request("connect " + configFor("shadowsocks"), 150s), "connected")
      << diagnostics(client);
  Flood flood(world->ns, 1500, 13434);
  // The port is full: the core has started refusing the flood.
  ASSERT_TRUE(
      eventually([&] { return client.log().find("session limit of ") != std::string::npos; }, 20s))
      << diagnostics(client);

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NO_FATAL_FAILURE(expectOneGetThroughTheNode("\n" + diagnostics(client)));
  }
  EXPECT_GE(flood.stop(), 1500u) << flood.said();
  EXPECT_EQ(client.request("disconnect", 60s), "disconnected") << diagnostics(client);
}

}  // namespace
}  // namespace velmora::tuntest
