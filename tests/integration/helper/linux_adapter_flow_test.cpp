// The Linux adapter pieces against the real helper, as root: launch through the process runner,
// owner check through /proc, exit command, and a foreign listener seen as another program.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/vpn/desktop/portable/auth_token.h"
#include "core/vpn/desktop/portable/helper_launch.h"
#include "core/vpn/desktop/portable/linux_adapter.h"
#include "core/vpn/desktop/portable/linux_port_owner.h"
#include "core/vpn/desktop/portable/process_runner.h"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives the adapter's launch, owner-check and exit functions against a live helper process. The
// fixture picks an unused loopback port and puts it in this process's environment, where the
// launched helper inherits it, and gives the helper a temporary directory. One test follows a
// helper from token creation through launch and ownership to exit; the other listens on the port
// itself. TearDown finds a surviving helper through its pid file, so the directory is removed
// last.
unsigned short freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port field stays zero, so bind lets the kernel choose a free port and getsockname reads it
  // back.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class LinuxHelperFlow : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    char tmpl[] = "/tmp/velmora-flow-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    port_ = freePort();
    // The helper inherits the port; nothing here touches the real 18120.
    ::setenv("ORVIKCLI_CONTROL_PORT", std::to_string(port_).c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ORVIKCLI_CONTROL_PORT");
    std::ifstream in(dir_ / "OrvikCli.pid");
    pid_t pid = 0;
    std::error_code ec;
    // A pid file can outlive its process. The exe link must be the same file as the helper binary
    // before anything is killed; if the process is gone, the comparison fails through ec.
    if (in >> pid && pid > 1 &&
        fs::equivalent(fs::path("/proc") / std::to_string(pid) / "exe", helper_, ec)) {
      ::kill(pid, SIGKILL);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  fs::path dir_;
  fs::path helper_ = ORVIKCLI_BINARY;
  unsigned short port_ = 0;
};

TEST_F(LinuxHelperFlow, LaunchVerifyAndExit) {
  ASSERT_EQ(_ensureAuthToken(dir_, DesktopTunPlatform::linux), std::nullopt);
  ASSERT_EQ(inspectLinuxHelper(helper_).status, DesktopTunHelperInspectionStatus::ready);
  EXPECT_FALSE(isLoopbackPortOpen(port_));
  // With no listener at all the owner is unknown, which is a different answer from other.
  EXPECT_EQ(inspectLinuxPortOwner(port_, helper_), DesktopTunPortOwner::unknown);

  const auto argv = buildLinuxHelperLaunchCommand(helper_.string(), dir_.string(), true);
  const auto launched = runDesktopTunProcess(
      argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()), 10s, false);
  ASSERT_EQ(interpretLinuxHelperLaunch(launched).status, DesktopTunHelperLaunchStatus::started)
      << launched.stderrText;

  EXPECT_TRUE(isLoopbackPortOpen(port_));
  EXPECT_EQ(inspectLinuxPortOwner(port_, helper_), DesktopTunPortOwner::helper);
  // Compared by file identity: another program file is not the helper.
  EXPECT_EQ(inspectLinuxPortOwner(port_, "/bin/sh"), DesktopTunPortOwner::other);

  EXPECT_EQ(exitLinuxHelper(helper_, dir_.string()), std::nullopt);
  bool closed = false;
  // The port may close shortly after the exit call returns, so this polls up to 20 times, 250 ms
  // apart, about five seconds.
  for (int i = 0; i < 20 && !closed; ++i) {
    closed = !isLoopbackPortOpen(port_);
    if (!closed) std::this_thread::sleep_for(250ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(exitLinuxHelper(helper_, dir_.string()).has_value());  // nothing left to stop
}

TEST_F(LinuxHelperFlow, ForeignListenerIsAnotherProgram) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  EXPECT_EQ(inspectLinuxPortOwner(port_, helper_), DesktopTunPortOwner::other);
  // The link leads to this test binary, which holds the listener, so the same socket now counts as
  // the helper's.
  EXPECT_EQ(inspectLinuxPortOwner(port_, "/proc/self/exe"), DesktopTunPortOwner::helper);
  ::close(fd);
}

}  // namespace
}  // namespace velmora::desktop
