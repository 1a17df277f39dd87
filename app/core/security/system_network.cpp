/*
 * Works out from the text of Linux's network files which interface the default route uses, what
 * kind of network that is, and whether a system-wide tunnel's routes and DNS are in place.
 * readNetworkType and readTunnelSetup start the work: both read the routing table through the
 * injected SystemFiles, parse it into ProcRoute values and pick an interface from them. No state
 * is kept between calls, so an answer describes the files at that moment. A file that cannot be
 * read leads to unknown or to a field left at its default.
 */
#include "core/security/system_network.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace velmora {

namespace {

constexpr unsigned kRouteUp = 0x0001;
constexpr unsigned kRouteReject = 0x0200;
constexpr const char* kStubResolver = "127.0.0.53";
constexpr const char* kResolvedUpstream = "/run/systemd/resolve/resolv.conf";

// The views point into line, so its text must outlive them. A carriage return counts as a blank.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <class Fn>
void forEachLine(std::string_view text, Fn fn) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    fn(text.substr(0, end));
    // npos + 1 wraps to 0, so without this stop a last line that lacks a newline would be passed
    // on forever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

template <class T>
std::optional<T> number(std::string_view text, int base) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text must be the number: "12x" stops early, and an empty or overflowing text sets an
  // error.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The kernel writes the address's four bytes as one number in the machine's byte order.
std::optional<std::string> dottedAddress(std::string_view hex) {
  if (hex.size() != 8) return std::nullopt;
  const auto value = number<std::uint32_t>(hex, 16);
  if (!value) return std::nullopt;
  unsigned char bytes[4];
  // Copying the memory keeps the kernel's byte order: on a little-endian machine "0100A8C0" lies
  // in memory as C0 A8 00 01 and becomes 192.168.0.1.
  std::memcpy(bytes, &*value, sizeof bytes);
  return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
         std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
}

bool usable(const ProcRoute& r) {
  return (r.flags & kRouteUp) != 0 && (r.flags & kRouteReject) == 0 && r.iface != "*";
}

}  // namespace

SystemFiles realSystemFiles() {
  SystemFiles files;
  files.read = [](const std::string& path) -> std::optional<std::string> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // Files under /proc report size 0, so the text is streamed to its end and not sized first. An
    // empty file gives an empty string, not nullopt.
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  files.exists = [](const std::string& path) {
    std::error_code error;
    // With the error code passed in, a lookup that fails counts as absent and does not throw.
    return std::filesystem::exists(path, error);
  };
  return files;
}

std::vector<ProcRoute> parseProcRoutes(std::string_view text) {
  std::vector<ProcRoute> routes;
  bool header = true;
  forEachLine(text, [&](std::string_view line) {
    // The first line is dropped whatever it holds, so the text must start with the column titles.
    if (header) {
      header = false;
      return;
    }
    const auto w = words(line);
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
    if (w.size() < 8) return;
    const auto destination = dottedAddress(w[1]);
    const auto mask = dottedAddress(w[7]);
    const auto flags = number<unsigned>(w[3], 16);
    const auto metric = number<unsigned>(w[6], 10);
    if (!destination || !mask || !flags || !metric) return;
    routes.push_back({std::string(w[0]), *destination, *mask, *flags, *metric});
  });
  return routes;
}

std::optional<std::string> defaultRouteInterface(const std::vector<ProcRoute>& routes) {
  const ProcRoute* best = nullptr;
  for (const ProcRoute& r : routes) {
    if (!usable(r) || r.destination != "0.0.0.0" || r.mask != "0.0.0.0") continue;
    // Strictly lower, so the first of equal metrics stays: eth0 at 100 beats wlan0 at 600, and a
    // later route at 100 changes nothing.
    if (!best || r.metric < best->metric) best = &r;
  }
  if (!best) return std::nullopt;
  return best->iface;
}

std::optional<std::string> tunnelRouteInterface(const std::vector<ProcRoute>& routes) {
  for (const ProcRoute& low : routes) {
    if (!usable(low) || low.destination != "0.0.0.0" || low.mask != "128.0.0.0") continue;
    const bool upperHalf = std::any_of(routes.begin(), routes.end(), [&](const ProcRoute& high) {
      return usable(high) && high.iface == low.iface && high.destination == "128.0.0.0" &&
             high.mask == "128.0.0.0";
    });
    if (upperHalf) return low.iface;
  }
  return std::nullopt;
}

std::vector<std::string> resolvConfNameServers(std::string_view text) {
  std::vector<std::string> servers;
  forEachLine(text, [&](std::string_view line) {
    const auto w = words(line);
    if (w.size() >= 2 && w[0] == "nameserver") servers.emplace_back(w[1]);
  });
  return servers;
}

bool isPlainInterfaceName(std::string_view name) {
  // 15 characters is the kernel's limit for a name. "." and ".." pass the character test below but
  // would lead to another directory; "eth0.100" is accepted, "eth0:1" is not.
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

NetworkType networkTypeOf(const SystemFiles& files, const std::string& iface) {
  if (!isPlainInterfaceName(iface)) return NetworkType::unknown;
  const std::string dir = "/sys/class/net/" + iface;
  if (files.exists(dir + "/wireless") || files.exists(dir + "/phy80211")) {
    return NetworkType::wifi;
  }
  if (const auto uevent = files.read(dir + "/uevent")) {
    bool cellular = false;
    bool wireless = false;
    forEachLine(*uevent, [&](std::string_view line) {
      if (line == "DEVTYPE=wwan") cellular = true;
      if (line == "DEVTYPE=wlan") wireless = true;
    });
    // Without a uevent file, or with neither device type in it, the interface name decides below.
    if (wireless) return NetworkType::wifi;
    if (cellular) return NetworkType::cellular;
  }
  // Modems named by their driver (wwan0, cdc-wdm0) or by the predictable-name scheme (wwp0s20u4).
  if (iface.starts_with("ww") || iface.starts_with("cdc")) {
    return NetworkType::cellular;
  }
  return NetworkType::unknown;
}

NetworkType readNetworkType(const SystemFiles& files) {
  const auto table = files.read("/proc/net/route");
  if (!table) return NetworkType::unknown;
  const auto iface = defaultRouteInterface(parseProcRoutes(*table));
  return iface ? networkTypeOf(files, *iface) : NetworkType::unknown;
}

TunnelSetup readTunnelSetup(const SystemFiles& files) {
  TunnelSetup setup;
  if (const auto table = files.read("/proc/net/route")) {
    setup.interfaceUp = tunnelRouteInterface(parseProcRoutes(*table)).has_value();
  }
  const auto isTunnelDns = [](const std::string& s) {
    return s == kTunnelDns4 || s == kTunnelDns6;
  };
  const auto conf = files.read("/etc/resolv.conf");
  if (!conf) return setup;
  const auto servers = resolvConfNameServers(*conf);
  // all_of is true for an empty list, so without this return a file that names no server would
  // count as tunnel DNS.
  if (servers.empty()) return setup;
  if (std::all_of(servers.begin(), servers.end(), isTunnelDns)) {
    setup.dnsInPlace = true;
  } else if (std::all_of(servers.begin(), servers.end(),
                         [](const std::string& s) { return s == kStubResolver; })) {
    // systemd-resolved answers locally; its own list names the servers it forwards to.
    if (const auto upstream = files.read(kResolvedUpstream)) {
      const auto forwarded = resolvConfNameServers(*upstream);
      // One tunnel server is enough here, since resolved's list can also hold the servers of other
      // links.
      setup.dnsInPlace = std::any_of(forwarded.begin(), forwarded.end(), isTunnelDns);
    }
  }
  return setup;
}

}  // namespace velmora
