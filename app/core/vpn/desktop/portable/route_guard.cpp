#include "core/vpn/desktop/portable/route_guard.h"

#include "core/vpn/desktop/portable/text_util.h"

namespace velmora::desktop {

std::string DesktopTunRouteConflict::toString() const {
  return routePrefix + " via " + gateway + " on " + interfaceAddress;
}

std::vector<DesktopTunRouteConflict> _findWindowsConflicts(std::string_view routeTable) {
  std::vector<DesktopTunRouteConflict> conflicts;
  for (const auto& line : splitLines(routeTable)) {
    const auto f = splitWhitespace(trimText(line));
    if (f.size() < 5) continue;
    if (f[1] != "128.0.0.0") continue;
    if (f[0] == "0.0.0.0") {
      conflicts.push_back({"0.0.0.0/1", f[2], f[3]});
    } else if (f[0] == "128.0.0.0") {
      conflicts.push_back({"128.0.0.0/1", f[2], f[3]});
    }
  }
  return conflicts;
}

namespace {

// netstat on macOS prints network numbers without their trailing zero bytes ("0/1", "128.0/1").
std::string macosHalfDefault(const std::string& destination) {
  for (const char* prefix : {"0.0.0.0/1", "128.0.0.0/1"}) {
    std::string shorter = prefix;
    // "a.0.0.0/1" -> "a.0.0/1" -> "a.0/1" -> "a/1"
    while (true) {
      if (destination == shorter) return prefix;
      const auto dot = shorter.rfind(".0/1");
      if (dot == std::string::npos) break;
      shorter.erase(dot, 2);
    }
  }
  return {};
}

}  // namespace

std::vector<DesktopTunRouteConflict> _findMacosConflicts(std::string_view routeTable) {
  std::vector<DesktopTunRouteConflict> conflicts;
  for (const auto& line : splitLines(routeTable)) {
    // Destination, gateway, flags, interface; older systems print the counters Refs and Use
    // before the interface.
    const auto f = splitWhitespace(trimText(line));
    if (f.size() < 4) continue;
    const auto prefix = macosHalfDefault(f[0]);
    if (prefix.empty()) continue;
    const bool counters = f.size() >= 6 && parseDecimal(f[3], false) && parseDecimal(f[4], false);
    conflicts.push_back({prefix, f[1], counters ? f[5] : f[3]});
  }
  return conflicts;
}

std::vector<DesktopTunRouteConflict> _findLinuxConflicts(std::string_view routeTable,
                                                         std::string_view ownInterface) {
  std::vector<DesktopTunRouteConflict> conflicts;
  for (const auto& line : splitLines(routeTable)) {
    const auto f = splitWhitespace(trimText(line));
    // "ip" prints the destination first for ordinary unicast routes; other route types
    // (blackhole, unreachable, ...) start with their type word and carry no traffic away.
    if (f.empty() || (f[0] != "0.0.0.0/1" && f[0] != "128.0.0.0/1")) continue;
    std::string gateway;
    std::string device;
    // Stops one field early so that a keyword always has a value after it. The first "via" and the
    // first "dev" win.
    for (std::size_t i = 1; i + 1 < f.size(); ++i) {
      if (f[i] == "via" && gateway.empty()) {
        gateway = f[i + 1];
        // "via inet 10.0.0.1" names the family first.
        if ((gateway == "inet" || gateway == "inet6") && i + 2 < f.size()) gateway = f[i + 2];
      } else if (f[i] == "dev" && device.empty()) {
        device = f[i + 1];
      }
    }
    // Without a device there is no interface to report or to compare with the own one.
    if (device.empty()) continue;
    if (gateway.empty()) gateway = "on-link";  // a device route, as Windows names it
    if (!ownInterface.empty() && device == ownInterface) continue;
    conflicts.push_back({f[0], gateway, device});
  }
  return conflicts;
}

bool linuxRoutesHoldHelperBlock(std::string_view routeTable) {
  bool low = false, high = false;
  for (const auto& line : splitLines(routeTable)) {
    const auto f = splitWhitespace(trimText(line));
    if (f.size() < 2 || f[0] != "unreachable") continue;
    bool blockMetric = false;
    for (std::size_t i = 2; i + 1 < f.size(); ++i) {
      if (f[i] == "metric" && f[i + 1] == "4000") blockMetric = true;
    }
    if (!blockMetric) continue;
    low = low || f[1] == "0.0.0.0/1";
    high = high || f[1] == "128.0.0.0/1";
  }
  return low && high;
}

std::vector<DesktopTunRouteConflict> findDesktopTunRouteConflicts(std::string_view routeTable,
                                                                  DesktopTunPlatform platform) {
  if (platform == DesktopTunPlatform::linux) return _findLinuxConflicts(routeTable);
  if (platform == DesktopTunPlatform::macos) return _findMacosConflicts(routeTable);
  return _findWindowsConflicts(routeTable);
}

}  // namespace velmora::desktop
