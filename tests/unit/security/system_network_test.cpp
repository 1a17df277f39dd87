// The machine's network as the check reads it, from fixture files: the default route's device
// type and whether the system-wide tunnel's routes and DNS are in place.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "core/security/system_network.h"

namespace velmora {
namespace {

// An address as /proc/net/route writes it: its four bytes as one number in host order.
std::string hex(unsigned a, unsigned b = 0, unsigned c = 0, unsigned d = 0) {
  const unsigned char bytes[4] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b),
                                  static_cast<unsigned char>(c), static_cast<unsigned char>(d)};
  std::uint32_t value;
  std::memcpy(&value, bytes, sizeof value);
  // Eight hex digits and the terminating zero.
  char out[9];
  std::snprintf(out, sizeof out, "%08X", value);
  return out;
}

// One row of the table. The addresses and flags are already in the table's hex form, while the
// metric is a plain number that is written in decimal.
struct Route {
  std::string iface, destination, mask, flags;
  int metric;
};

// Builds the text with its heading line, which the parser has to pass over. Each row gets the same
// gateway, so the gateway cannot be what tells routes apart in these tests.
std::string routeTable(std::initializer_list<Route> routes) {
  std::string text =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  for (const Route& r : routes) {
    text += r.iface + "\t" + r.destination + "\t" + hex(192, 0, 2, 1) + "\t" + r.flags +
            "\t0\t0\t" + std::to_string(r.metric) + "\t" + r.mask + "\t0\t0\t0\n";
  }
  return text;
}

const std::string kZero = hex(0);
const std::string kHalf = hex(128);

// Connected through the helper on a machine whose uplink is `uplink`; the kill switch's
// rejecting routes are there too.
std::string connectedTable(const std::string& uplink) {
  // In Linux's flags, 0001 marks a route that is up, 0003 one that is up and goes through a
  // gateway, and 0201 one that is up and rejects. The rejecting halves have metric 4000 against
  // the tunnel's 0, so they take effect only once the tunnel's own routes are gone.
  return routeTable({
      {uplink, kZero, kZero, "0003", 600},
      {"orvik0", kZero, kHalf, "0001", 0},
      {"orvik0", kHalf, kHalf, "0001", 0},
      {"*", kZero, kHalf, "0201", 4000},
      {"*", kHalf, kHalf, "0201", 4000},
      {uplink, hex(192, 0, 2), hex(255, 255, 255), "0001", 600},
  });
}

// An in-memory file system keyed by exact path: nothing is normalized, so a path with ".." matches
// only if it was entered that way. The functions from ops() point back at this object, which must
// outlive them.
struct FakeFiles {
  std::map<std::string, std::string> files;
  std::set<std::string> dirs;
  SystemFiles ops() const {
    SystemFiles f;
    f.read = [this](const std::string& path) -> std::optional<std::string> {
      auto it = files.find(path);
      // A path that was not entered reads as no value, which stands for a missing or unreadable
      // file.
      if (it == files.end()) return std::nullopt;
      return it->second;
    };
    // True for files as well as directories, whereas read() knows only the files.
    f.exists = [this](const std::string& path) { return dirs.count(path) || files.count(path); };
    return f;
  }
};

// The two lines added at the end are malformed, one with an address that is not hex and one with
// too few columns. They are skipped without spoiling the rows before them.
TEST(ProcRoutes, ReadsTheTableInTheKernelsByteOrder) {
  const std::string text = routeTable({
                               {"eth0", kZero, kZero, "0003", 100},
                               {"orvik0", kHalf, kHalf, "0001", 0},
                           }) +
                           "broken\tZZZZZZZZ\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"
                           "short\t00000000\n";
  const auto routes = parseProcRoutes(text);
  ASSERT_EQ(routes.size(), 2u);
  // Addresses come back in dotted form whatever the byte order of the machine, the flags are read
  // as hex and the metric as decimal.
  EXPECT_EQ(routes[0], (ProcRoute{"eth0", "0.0.0.0", "0.0.0.0", 3, 100}));
  EXPECT_EQ(routes[1], (ProcRoute{"orvik0", "128.0.0.0", "128.0.0.0", 1, 0}));
}

TEST(ProcRoutes, FindsTheDefaultAndTheTunnelDevice) {
  struct Case {
    const char* name;
    std::string table;
    std::optional<std::string> uplink;
    std::optional<std::string> tunnel;
  };
  // A tunnel is recognized by both halves lying on one real device, so the "*" of rejecting routes
  // does not count even with both halves there. In the rows that are down, the flags 0002 and 0000
  // lack the lowest bit, and neither lookup may use them.
  const Case cases[] = {
      {"connected", connectedTable("wlp2s0"), "wlp2s0", "orvik0"},
      {"plain machine", routeTable({{"eth0", kZero, kZero, "0003", 100}}), "eth0", std::nullopt},
      {"lowest metric wins",
       routeTable({{"wlan0", kZero, kZero, "0003", 600}, {"eth0", kZero, kZero, "0003", 100}}),
       "eth0", std::nullopt},
      // The tunnel dropped: only the kill switch's rejecting routes are left.
      {"blocked",
       routeTable({{"eth0", kZero, kZero, "0003", 100},
                   {"*", kZero, kHalf, "0201", 4000},
                   {"*", kHalf, kHalf, "0201", 4000}}),
       "eth0", std::nullopt},
      // One half on the tunnel is not a tunnel that carries everything.
      {"one half only",
       routeTable({{"eth0", kZero, kZero, "0003", 100}, {"orvik0", kZero, kHalf, "0001", 0}}),
       "eth0", std::nullopt},
      {"halves on two devices",
       routeTable({{"tun1", kZero, kHalf, "0001", 0}, {"tun2", kHalf, kHalf, "0001", 0}}),
       std::nullopt, std::nullopt},
      {"routes that are down",
       routeTable({{"eth0", kZero, kZero, "0002", 100},
                   {"orvik0", kZero, kHalf, "0000", 0},
                   {"orvik0", kHalf, kHalf, "0000", 0}}),
       std::nullopt, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto routes = parseProcRoutes(c.table);
    // Both lookups run on the same parsed table, as a default route and a tunnel can be there
    // together. The connected case expects a device from each.
    EXPECT_EQ(defaultRouteInterface(routes), c.uplink);
    EXPECT_EQ(tunnelRouteInterface(routes), c.tunnel);
  }
}

// Three kinds of evidence are covered: the wireless or phy80211 entry of a device, the DEVTYPE
// line in its uevent file, and its name for modems. A wired device has none of them and is
// reported as unknown.
TEST(NetworkType, ComesFromTheDefaultRoutesDevice) {
  struct Case {
    const char* name;
    std::string uplink;
    std::set<std::string> dirs;
    std::map<std::string, std::string> files;
    NetworkType type;
  };
  const Case cases[] = {
      {"wireless directory", "wlp2s0", {"/sys/class/net/wlp2s0/wireless"}, {}, NetworkType::wifi},
      {"phy80211 link", "wlan0", {"/sys/class/net/wlan0/phy80211"}, {}, NetworkType::wifi},
      {"uevent says wlan",
       "wl0",
       {},
       {{"/sys/class/net/wl0/uevent", "INTERFACE=wl0\nDEVTYPE=wlan\n"}},
       NetworkType::wifi},
      {"uevent says wwan",
       "mbim0",
       {},
       {{"/sys/class/net/mbim0/uevent", "DEVTYPE=wwan\n"}},
       NetworkType::cellular},
      {"wwan name", "wwan0", {}, {}, NetworkType::cellular},
      {"predictable modem name", "wwp0s20u4", {}, {}, NetworkType::cellular},
      {"cdc name", "cdc-wdm0", {}, {}, NetworkType::cellular},
      {"wired",
       "enp3s0",
       {},
       {{"/sys/class/net/enp3s0/uevent", "INTERFACE=enp3s0\n"}},
       NetworkType::unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies of the case's files and directories, so adding the route table below leaves the case
    // itself untouched.
    FakeFiles fake{c.files, c.dirs};
    // While connected the default route still leaves through the uplink, not the tunnel.
    fake.files["/proc/net/route"] = connectedTable(c.uplink);
    EXPECT_EQ(readNetworkType(fake.ops()), c.type);
  }
  // With no route table to read, the answer is unknown and not an error.
  FakeFiles none;
  EXPECT_EQ(readNetworkType(none.ops()), NetworkType::unknown);
}

TEST(NetworkType, NeverBuildsAPathFromAnOddName) {
  // Whatever a route table says, the name must stay one segment under /sys/class/net.
  for (const char* name : {"..", ".", "a/b", "", "averyveryverylongname0", "eth 0"}) {
    SCOPED_TRACE(name);
    // Names that could leave the directory are refused, and so are an empty one, one with a space
    // and one of 22 characters. Linux allows at most 15.
    EXPECT_FALSE(isPlainInterfaceName(name));
    FakeFiles fake;
    // These entries are bait: if ".." were pasted into the path, the first one would be found and
    // the device taken for Wi-Fi. Expecting unknown therefore shows that the name is checked
    // before a path is built.
    fake.dirs = {"/sys/class/net/../wireless", "/sys/class/net/./wireless",
                 "/sys/class/net/a/b/wireless"};
    EXPECT_EQ(networkTypeOf(fake.ops(), name), NetworkType::unknown);
  }
  EXPECT_TRUE(isPlainInterfaceName("wlp2s0"));
  // A dot or a dash inside a name is fine, as bridges and VLAN devices use them. Only names such
  // as "." and ".." are turned down.
  EXPECT_TRUE(isPlainInterfaceName("br-lan.10"));
}

// The expected pair is routes first, then DNS, and each is judged on its own: the last case has no
// tunnel device but still reports its DNS as set.
TEST(TunnelSetup, RoutesAndDnsMustBothBeInPlace) {
  struct Case {
    const char* name;
    std::string table;
    // No value here or in the next field leaves the file out altogether, which is not the same as
    // an empty file.
    std::optional<std::string> resolvConf;
    std::optional<std::string> resolvedUpstream;
    TunnelSetup expected;
  };
  const std::string connected = connectedTable("eth0");
  const std::string plain = routeTable({{"eth0", kZero, kZero, "0003", 100}});
  const Case cases[] = {
      {"helper rewrote resolv.conf",
       connected,
       "# written by the tunnel\nnameserver 172.19.0.2\nnameserver fdfe:dcba:9876::2\n",
       std::nullopt,
       {true, true}},
      {"IPv4 only", connected, "nameserver 172.19.0.2\n", std::nullopt, {true, true}},
      {"resolv.conf put back by someone else",
       connected,
       "nameserver 192.0.2.53\nsearch example.test\n",
       std::nullopt,
       {true, false}},
      // A second server outside the tunnel answers whenever the first is slow.
      {"a local server next to the tunnel's",
       connected,
       "nameserver 172.19.0.2\nnameserver 192.0.2.53\n",
       std::nullopt,
       {true, false}},
      {"systemd-resolved with the tunnel's link",
       connected,
       "nameserver 127.0.0.53\noptions edns0\n",
       "nameserver 192.0.2.53\nnameserver 172.19.0.2\n",
       {true, true}},
      {"systemd-resolved without it",
       connected,
       "nameserver 127.0.0.53\n",
       "nameserver 192.0.2.53\n",
       {true, false}},
      {"systemd-resolved unreadable",
       connected,
       "nameserver 127.0.0.53\n",
       std::nullopt,
       {true, false}},
      {"no resolv.conf", connected, std::nullopt, std::nullopt, {true, false}},
      {"no nameserver line", connected, "search example.test\n", std::nullopt, {true, false}},
      {"DNS set but the device is gone",
       plain,
       "nameserver 172.19.0.2\n",
       std::nullopt,
       {false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFiles fake;
    fake.files["/proc/net/route"] = c.table;
    if (c.resolvConf) fake.files["/etc/resolv.conf"] = *c.resolvConf;
    if (c.resolvedUpstream) fake.files["/run/systemd/resolve/resolv.conf"] = *c.resolvedUpstream;
    // Reads the routes and the DNS files through the same fake, so each case describes one whole
    // machine.
    EXPECT_EQ(readTunnelSetup(fake.ops()), c.expected);
  }
}

}  // namespace
}  // namespace velmora
