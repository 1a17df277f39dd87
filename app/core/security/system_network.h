#pragma once

// What the check reads from the machine on Linux: the type of the network behind the default
// route, and whether the system-wide tunnel's routes and DNS are in place. The file reads are
// injected, so tests run against fixtures and never look at (or change) the real network.

#include <QtCore/QString>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/device/device_identity.h"
#include "core/security/security_check.h"

namespace velmora {

struct SystemFiles {
  // The file's text, nothing when it cannot be read.
  std::function<std::optional<std::string>(const std::string& path)> read;
  std::function<bool(const std::string& path)> exists;
};

// Reads the real files.
SystemFiles realSystemFiles();

// One IPv4 route of /proc/net/route.
struct ProcRoute {
  std::string iface;
  std::string destination;  // dotted
  std::string mask;         // dotted
  unsigned flags = 0;
  unsigned metric = 0;
  bool operator==(const ProcRoute&) const = default;
};

// The routes of /proc/net/route's text; lines that do not parse are skipped.
std::vector<ProcRoute> parseProcRoutes(std::string_view text);

// The interface of the default route (0.0.0.0/0, up, lowest metric); nothing without one.
std::optional<std::string> defaultRouteInterface(const std::vector<ProcRoute>& routes);

// An interface that carries both halves of the address space (0.0.0.0/1 and 128.0.0.0/1, up,
// not rejecting): the system-wide tunnel's device.
std::optional<std::string> tunnelRouteInterface(const std::vector<ProcRoute>& routes);

// The "nameserver" addresses of a resolv.conf text, in order.
std::vector<std::string> resolvConfNameServers(std::string_view text);

// Whether a kernel interface name can be used as one path segment under /sys/class/net.
bool isPlainInterfaceName(std::string_view name);

// wifi for a wireless device, cellular for a WWAN one, else unknown.
NetworkType networkTypeOf(const SystemFiles& files, const std::string& iface);

// The type of the network the default route leaves through.
NetworkType readNetworkType(const SystemFiles& files);

// The tunnel's DNS addresses as the tunnel helper sets them (its fixed peer addresses).
inline constexpr const char* kTunnelDns4 = "172.19.0.2";
inline constexpr const char* kTunnelDns6 = "fdfe:dcba:9876::2";

// Routes on a tunnel device, and DNS through the tunnel: /etc/resolv.conf names only the
// tunnel's servers, or it is systemd-resolved's stub and resolved lists the tunnel's server.
TunnelSetup readTunnelSetup(const SystemFiles& files);

}  // namespace velmora
