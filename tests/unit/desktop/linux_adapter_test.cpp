/*
 * Exercises the Linux adapter against the real system: the test's own binary, fixture files, live
 * sockets and the installed `ip` tool. It covers helper inspection, the loopback port probe, the
 * error text of an exit request and reading the route table.
 */
#include "core/vpn/desktop/portable/linux_adapter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "fixtures.h"

namespace velmora::desktop {
namespace {

// The buffer is cut to what was read, so a short file gives fewer than `n` bytes and one that
// cannot be opened gives none.
std::vector<std::uint8_t> head(const std::string& file, std::size_t n = 64) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::uint8_t> bytes(n);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(n));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

TEST(LinuxHelperInspection, Table) {
  using S = DesktopTunHelperInspectionStatus;
  // The running test is itself a native executable, so it serves as the ready example on whichever
  // architecture it was built for.
  EXPECT_EQ(inspectLinuxHelper("/proc/self/exe").status, S::ready);
  EXPECT_EQ(inspectLinuxHelper(test::fixturePath("pe_x64.bin")).status, S::incompatible);
  EXPECT_EQ(inspectLinuxHelper(test::fixturePath("never_ends.sh")).status, S::incompatible);
  EXPECT_EQ(inspectLinuxHelper(test::fixturePath("no-such-helper")).status, S::missing);
  EXPECT_EQ(inspectLinuxHelper(test::fixturePath("")).status, S::missing);  // a directory

  auto own = head("/proc/self/exe");
  EXPECT_TRUE(isElfExecutableFor(own, kNativeElfMachine));
  // Picks whichever of the two machine numbers is not the native one, so the mismatch holds on
  // either architecture.
  EXPECT_FALSE(isElfExecutableFor(own, kNativeElfMachine == 62 ? 183 : 62));
  own[4] = 1;  // a 32-bit program
  EXPECT_FALSE(isElfExecutableFor(own, kNativeElfMachine));
  EXPECT_FALSE(isElfExecutableFor(std::span(own).first(63), kNativeElfMachine));
}

TEST(IsLoopbackPortOpen, ListenerAndNoListener) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed port lets the kernel choose a free one, which `getsockname` then reads back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const auto port = ntohs(a.sin_port);
  EXPECT_FALSE(isLoopbackPortOpen(port));  // bound, not listening
  ASSERT_EQ(::listen(fd, 1), 0);
  EXPECT_TRUE(isLoopbackPortOpen(port));
  ::close(fd);
  EXPECT_FALSE(isLoopbackPortOpen(port));
}

TEST(ExitLinuxHelper, FailureTextComesFromStandardError) {
  EXPECT_EQ(exitLinuxHelper(test::fixturePath("refusing_helper.sh"), "/tmp/w"),
            "OrvikCli: the helper refused the request (wrong token?)");
  // An absent helper gives a fixed text and not an exception.
  EXPECT_EQ(exitLinuxHelper(test::fixturePath("no-such-helper"), "/tmp/w"), "TUN 提权组件缺失");
}

TEST(ReadLinuxRouteTable, ReadsTheRealTable) {
  if (::access("/usr/sbin/ip", X_OK) != 0 && ::access("/sbin/ip", X_OK) != 0 &&
      ::access("/usr/bin/ip", X_OK) != 0) {
    GTEST_SKIP() << "iproute2 is not installed";
  }
  const auto table = readLinuxRouteTable();
  // Routes differ between machines, so only the presence of a result is checked.
  ASSERT_TRUE(table.has_value());
}

}  // namespace
}  // namespace velmora::desktop
