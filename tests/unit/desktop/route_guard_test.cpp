#include "core/vpn/desktop/portable/route_guard.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace velmora::desktop {
namespace {

using test::readFixture;

// Keeps the order of the findings, which the table test compares.
std::vector<std::string> texts(const std::vector<DesktopTunRouteConflict>& conflicts) {
  std::vector<std::string> out;
  for (const auto& c : conflicts) out.push_back(c.toString());
  return out;
}

TEST(RouteGuard, Table) {
  using P = DesktopTunPlatform;
  struct Case {
    const char* fixture;
    P platform;
    std::vector<std::string> conflicts;
  };
  const std::vector<Case> cases = {
      {"route_print_vpn.txt",
       P::windows,
       {"0.0.0.0/1 via 10.8.0.1 on 10.8.0.2", "128.0.0.0/1 via 10.8.0.1 on 10.8.0.2"}},
      {"route_print_plain.txt", P::windows, {}},
      {"ip_route_vpn.txt",
       P::linux,
       {"0.0.0.0/1 via 10.8.0.1 on tun0", "128.0.0.0/1 via 10.8.0.1 on tun0"}},
      // Line order, not prefix order; a device route has no gateway.
      {"ip_route_wireguard.txt",
       P::linux,
       {"128.0.0.0/1 via on-link on wg0", "0.0.0.0/1 via on-link on wg0"}},
      // A blackhole route sends nothing through another VPN.
      {"ip_route_plain.txt", P::linux, {}},
      // netstat drops the trailing zero bytes of a destination ("0/1", "128.0/1").
      {"netstat_rn_macos_vpn.txt",
       P::macos,
       {"0.0.0.0/1 via 10.8.0.1 on utun3", "128.0.0.0/1 via 10.8.0.1 on utun3"}},
      // Older systems print Refs and Use before the interface.
      {"netstat_rn_macos_legacy_vpn.txt",
       P::macos,
       {"0.0.0.0/1 via 10.9.0.1 on utun1", "128.0.0.0/1 via 10.9.0.1 on utun1"}},
      // A host route on 0/32 and a /16 under 128.0 are not half-defaults.
      {"netstat_rn_macos_plain.txt", P::macos, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    EXPECT_EQ(texts(findDesktopTunRouteConflicts(readFixture(c.fixture), c.platform)), c.conflicts);
  }
}

TEST(RouteGuard, WindowsConflictFields) {
  const auto conflicts = _findWindowsConflicts(readFixture("route_print_vpn.txt"));
  ASSERT_EQ(conflicts.size(), 2u);
  // The last field is the interface's address on Windows, whereas the Linux cases carry a device
  // name such as tun0.
  EXPECT_EQ(conflicts[0], (DesktopTunRouteConflict{"0.0.0.0/1", "10.8.0.1", "10.8.0.2"}));
  // Short or foreign lines are not conflicts.
  EXPECT_TRUE(_findWindowsConflicts("0.0.0.0 128.0.0.0 10.8.0.1 10.8.0.2").empty());
  EXPECT_TRUE(_findWindowsConflicts("").empty());
}

TEST(RouteGuard, LinuxOwnInterfaceIsNotAConflict) {
  // The second argument names the interface to leave out. Both routes of this table go through
  // tun0, so naming wg0 keeps both.
  EXPECT_TRUE(_findLinuxConflicts(readFixture("ip_route_vpn.txt"), "tun0").empty());
  EXPECT_EQ(_findLinuxConflicts(readFixture("ip_route_vpn.txt"), "wg0").size(), 2u);
}

// A helper that died while traffic was blocked leaves its two unreachable half-defaults of
// metric 4000; anything less, or another metric, is not its block.
TEST(RouteGuard, LinuxHelperBlockIsSeenInTheTable) {
  struct Case {
    const char* what;
    const char* table;
    bool blocked;
  };
  const Case cases[] = {
      {"the block",
       "default via 192.0.2.1 dev eth0\n"
       "unreachable 0.0.0.0/1 proto static metric 4000\n"
       "unreachable 128.0.0.0/1 proto static metric 4000\n",
       true},
      {"the block without a proto",
       "unreachable 128.0.0.0/1 metric 4000\n"
       "unreachable 0.0.0.0/1 metric 4000\n",
       true},
      {"half of it", "unreachable 0.0.0.0/1 proto static metric 4000\n", false},
      {"another metric", "unreachable 0.0.0.0/1 metric 1\nunreachable 128.0.0.0/1 metric 1\n",
       false},
      {"a tunnel's half-defaults",
       "0.0.0.0/1 dev orvik0 metric 4000\n128.0.0.0/1 dev orvik0 metric 4000\n", false},
      {"nothing", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(linuxRoutesHoldHelperBlock(c.table), c.blocked) << c.what;
  }
}

}  // namespace
}  // namespace velmora::desktop
