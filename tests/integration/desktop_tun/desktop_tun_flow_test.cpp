// The real flow as root: the built helper comes up through the launcher and is verified as the
// owner of its control port, the real core runs on the desktop profile against a shadowsocks
// node (v2ray) on loopback, and the helper survives a disconnect until it is told to exit.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "core/models/api_failure.h"
#include "core/util/clock.h"
#include "core/vpn/desktop/desktop_tun_platform_adapter.h"
#include "core/vpn/desktop/desktop_vpn_engine.h"
#include "core/vpn/desktop/portable/linux_adapter.h"
#include "core/vpn/desktop/portable/linux_port_owner.h"
#include "peer_env.hpp"
#include "sync_await.h"

namespace velmora::desktop {
namespace {

using velmora::testing::syncAwait;
namespace vt = velmora::test;

// The v2ray inbound and the client's outbound both use this value, and they must agree for the
// node to decrypt the traffic. It is pasted into the JSON text unescaped, so keep quotes and
// backslashes out of it.
constexpr const char* kPassword = "loopback-node-password";

// Looks in four fixed directories and ignores PATH, so a tool installed anywhere else counts as
// missing and the test is skipped.
bool onPath(const char* tool) {
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/bin", "/usr/local/bin"}) {
    if (::access((std::string(dir) + "/" + tool).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Holds a loopback port open as a program that is not the helper.
struct ForeignListener {
  // Stays -1 when bind or listen fails; the test checks this before relying on the port being
  // taken.
  int fd = -1;
  explicit ForeignListener(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      // Marks the descriptor as gone so that the destructor does not close the same number twice.
      fd = -1;
    }
  }
  ~ForeignListener() {
    if (fd >= 0) ::close(fd);
  }
};

// Gives each test its own directory, control port and HTTP target. Engines and adapters built here
// share that port, and by default the directory whose token the helper accepts.
class DesktopTunFlow : public ::testing::Test {
 protected:
  // GoogleTest still calls TearDown after a skip, so the skip checks come before a port is chosen
  // and there is nothing to clean up.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the helper refuses to run without it";
    helperDir_ = QString::fromLatin1(VELMORA_HELPER_DIR);
    if (!QFile::exists(helperDir_ + QStringLiteral("/OrvikCli")))
      GTEST_SKIP() << "helper not built";
    if (!onPath("v2ray")) GTEST_SKIP() << "v2ray not installed";
    ASSERT_TRUE(work_.isValid());
    controlPort_ = vt::freePort();
    // Inherited by the helper started directly as root and by its exit command.
    ::setenv("ORVIKCLI_CONTROL_PORT", std::to_string(controlPort_).c_str(), 1);
    target_ = std::make_unique<vt::HttpTarget>();
  }

  void TearDown() override {
    // Zero means SetUp skipped early. A closed port means the test already stopped its helper, or
    // never started one.
    if (controlPort_ != 0 && isLoopbackPortOpen(controlPort_)) {
      // Never leave a helper behind.
      auto adapter = makeAdapter(work_.path());
      // The adapter uses the same directory as the test's engine or service, so it presents the
      // token the running helper knows. The environment variable is cleared only afterwards
      // because the exit command reads it.
      syncAwait(adapter->exitHelper());
    }
    ::unsetenv("ORVIKCLI_CONTROL_PORT");
  }

  // The directory decides which token the adapter presents, while helper and port stay the same.
  // Two adapters with different directories therefore act as two profiles facing one helper.
  std::shared_ptr<DesktopTunPlatformAdapter> makeAdapter(const QString& dir) {
    const std::filesystem::path helper =
        std::filesystem::path(helperDir_.toStdString()) / kPosixHelperFileName;
    auto launcher =
        std::make_shared<LinuxTunnelHelperLauncher>(systemLinuxLauncherOps(helper), controlPort_);
    return std::make_shared<DesktopTunPlatformAdapter>(dir, launcher, helperDir_);
  }

  std::shared_ptr<DesktopVpnEngine> makeEngine(DesktopCorePorts ports) {
    DesktopEngineSettings settings;
    settings.baseDir = work_.path();
    settings.helperDirectory = helperDir_;
    settings.launcher = std::make_shared<LinuxTunnelHelperLauncher>(
        systemLinuxLauncherOps(std::filesystem::path(helperDir_.toStdString()) /
                               kPosixHelperFileName),
        controlPort_);
    settings.corePorts = ports;
    // Must equal the port given to the launcher above, or the engine would look for the helper
    // where it was not started.
    settings.tun.helperPort = controlPort_;
    return std::make_shared<DesktopVpnEngine>(singbox::createSingboxService(),
                                              std::make_shared<SystemClock>(), QStringList{},
                                              std::move(settings));
  }

  DesktopCorePorts localPorts() const {
    DesktopCorePorts ports{vt::freePort(), vt::freePort(), vt::freePort(), vt::freePort(), {}, {}};
    ports.connectionTestUrl =
        "http://127.0.0.1:" + std::to_string(target_->port()) + "/generate_204";
    ports.remoteDnsAddress = "udp://127.0.0.1:53";
    return ports;
  }

  // Removed with the fixture, after TearDown, so the token is still there when the helper is told
  // to exit.
  QTemporaryDir work_;
  QString helperDir_;
  std::uint16_t controlPort_ = 0;
  std::unique_ptr<vt::HttpTarget> target_;
};

TEST_F(DesktopTunFlow, ConnectThroughLocalNodeThenDisconnectKeepsHelperUntilExit) {
  const std::uint16_t nodePort = vt::freePort();
  // The raw pieces join around the port and password: port 4000 yields
  // "port":4000,"protocol":"shadowsocks". The method has to match the outbound in the client
  // config below.
  const std::string v2rayConfig =
      R"({"log":{"loglevel":"warning"},"policy":{"levels":{"0":{"uplinkOnly":0,"downlinkOnly":0}}},)"
      R"("inbounds":[{"listen":"127.0.0.1","port":)" +
      std::to_string(nodePort) +
      R"(,"protocol":"shadowsocks","settings":{"method":"aes-128-gcm","password":")" + kPassword +
      R"(","network":"tcp"}}],"outbounds":[{"protocol":"freedom"}]})";
  // Declared before the node so that it is destroyed after it; the node's config and log live
  // here.
  QTemporaryDir peerDir;
  const std::string configPath = peerDir.filePath(QStringLiteral("v2ray.json")).toStdString();
  vt::writeFile(configPath, v2rayConfig);
  vt::Child node({"v2ray", "-config", configPath},
                 peerDir.filePath(QStringLiteral("v2ray.log")).toStdString());
  ASSERT_TRUE(vt::waitForPort(nodePort, std::chrono::seconds(10)));

  const DesktopCorePorts ports = localPorts();
  auto engine = makeEngine(ports);
  // The selector refers to the node by its tag, so "orvik-1" must be spelled the same in both
  // outbounds.
  const Json config = {
      {"outbounds",
       Json::array({Json{{"tag", "select"}, {"type", "selector"}, {"outbounds", {"orvik-1"}}},
                    Json{{"tag", "orvik-1"},
                         {"type", "shadowsocks"},
                         {"server", "127.0.0.1"},
                         {"server_port", nodePort},
                         {"method", "aes-128-gcm"},
                         {"password", kPassword}}})},
      {"route", Json{{"rules", Json::array()}}}};

  syncAwait(engine->connect(config), std::chrono::seconds(60));
  // The service only starts the core once the port owner is verified as the helper.
  EXPECT_EQ(inspectLinuxPortOwner(controlPort_, std::filesystem::path(helperDir_.toStdString()) /
                                                    kPosixHelperFileName),
            DesktopTunPortOwner::helper);
  ASSERT_TRUE(vt::waitForPort(static_cast<std::uint16_t>(ports.mixed), std::chrono::seconds(10)));

  // The request enters the mixed port as SOCKS5 and goes through the node, whose freedom outbound
  // dials the target. Comparing all 1000 bytes also catches a cut or altered body that status 200
  // would hide.
  const vt::Exchange exchange =
      vt::fetchThrough(vt::ProxyMode::Socks5, static_cast<std::uint16_t>(ports.mixed),
                       target_->port(), "/bytes/1000", std::chrono::seconds(10));
  EXPECT_TRUE(exchange.connected) << exchange.error;
  EXPECT_EQ(exchange.status, 200);
  EXPECT_EQ(exchange.body, vt::HttpTarget::pattern(1000));

  syncAwait(engine->disconnect(), std::chrono::seconds(30));
  // The closed mixed port shows the core has stopped, while the control port belongs to the helper
  // and stays open.
  EXPECT_FALSE(isLoopbackPortOpen(static_cast<std::uint16_t>(ports.mixed)));
  EXPECT_TRUE(isLoopbackPortOpen(controlPort_)) << "the helper must survive a disconnect";

  EXPECT_TRUE(syncAwait(engine->exitHelper(), std::chrono::seconds(30)));
  EXPECT_FALSE(isLoopbackPortOpen(controlPort_));
  engine->dispose();
}

TEST_F(DesktopTunFlow, ForeignListenerIsPortOccupied) {
  ForeignListener foreign(controlPort_);
  // Without a real listener the port would be free, and connect could start the helper instead of
  // failing.
  ASSERT_GE(foreign.fd, 0);
  auto engine = makeEngine(localPorts());
  // The node need not exist, because connect is expected to fail on the control port first.
  const Json config = {{"outbounds", Json::array({Json{{"tag", "orvik-1"},
                                                       {"type", "shadowsocks"},
                                                       {"server", "127.0.0.1"},
                                                       {"server_port", 9},
                                                       {"method", "aes-128-gcm"},
                                                       {"password", kPassword}}})}};
  try {
    syncAwait(engine->connect(config), std::chrono::seconds(30));
    FAIL() << "connect succeeded";
  } catch (const ApiFailure& failure) {
    EXPECT_EQ(failure, ApiFailure(-11, QStringLiteral("desktopTunPortOccupied")));
  }
  engine->dispose();
}

TEST_F(DesktopTunFlow, WrongTokenIsRefusedByTheHelper) {
  auto adapter = makeAdapter(work_.path());
  auto clock = std::make_shared<SystemClock>();
  DesktopTunServiceSettings settings;
  settings.helperPort = controlPort_;
  DesktopTunService service(settings, nullptr, adapter->operations(), clock);
  const auto ready = syncAwait(service.ensureReady(), std::chrono::seconds(60));
  ASSERT_TRUE(ready.ok()) << (ready.code ? toString(*ready.code) : "");

  // Another directory holds a different, well-formed token.
  QTemporaryDir other;
  auto stranger = makeAdapter(other.path());
  // A value here would mean failure. The token must exist first, so that the refusal below comes
  // from a mismatch and not from a missing token.
  ASSERT_FALSE(stranger->_ensureAuthToken());
  const auto refused = syncAwait(stranger->exitHelper());
  // The adapter's exitHelper returns a value when it fails, the opposite sense of the engine's
  // result in the first test.
  EXPECT_TRUE(refused.has_value());
  EXPECT_TRUE(isLoopbackPortOpen(controlPort_));
  // For that profile the port holds another profile's helper, and Connect says so.
  DesktopTunService strangers(settings, nullptr, stranger->operations(), clock);
  const auto foreign = syncAwait(strangers.ensureReady(), std::chrono::seconds(30));
  EXPECT_EQ(foreign.code, DesktopTunFailureCode::helperForeign);
  EXPECT_EQ(desktopTunUserError(foreign), QStringLiteral("desktopTunHelperForeign"));

  // The first service still holds the matching token, so it can stop the helper after the
  // stranger's attempts.
  const auto exited = syncAwait(service.exitPersistentHelper(), std::chrono::seconds(30));
  EXPECT_TRUE(exited.ok());
  EXPECT_FALSE(isLoopbackPortOpen(controlPort_));
}

}  // namespace
}  // namespace velmora::desktop
