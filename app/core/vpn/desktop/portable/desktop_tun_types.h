// Plain records shared by the desktop tunnel's platform code. No Qt: the Windows runner and the
// Linux adapter both use them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// GNU dialects predefine `linux`; the enumerator below needs the plain name.
#ifdef linux
#undef linux
#endif

namespace velmora::desktop {

enum class DesktopTunPlatform { macos, windows, linux };

// foreignHelper: a privileged listener that looks like the helper but refuses this profile's
// token, which is what another user's or another profile's running helper does.
enum class DesktopTunPortOwner { helper, other, foreignHelper, unknown };

struct WindowsListenerResult {
  std::vector<std::uint32_t> pids;  // insertion order, no duplicates
  std::string reason;
  bool retryable = false;
};

struct WindowsTaskResult {
  DesktopTunPortOwner owner = DesktopTunPortOwner::unknown;
  std::string reason;
  bool retryable = false;
};

enum class DesktopTunProcessCompletion { exited, timedOut };

struct DesktopTunProcessResult {
  DesktopTunProcessCompletion completion = DesktopTunProcessCompletion::exited;
  std::optional<int> exitCode;  // only when exited
  std::string stdoutText;
  std::string stderrText;
  bool outputReadFailed = false;
};

struct DesktopTunRouteConflict {
  std::string routePrefix;  // "0.0.0.0/1" or "128.0.0.0/1"
  std::string gateway;
  std::string interfaceAddress;  // the interface address (Windows) or device name (Linux)

  std::string toString() const;
  bool operator==(const DesktopTunRouteConflict&) const = default;
};

enum class DesktopTunHelperLaunchStatus { started, alreadyRunning, missing, cancelled, failed };

struct DesktopTunHelperLaunchResult {
  DesktopTunHelperLaunchStatus status = DesktopTunHelperLaunchStatus::failed;
  std::optional<std::string> message;
  std::optional<std::int64_t> errorCode;
  bool operator==(const DesktopTunHelperLaunchResult&) const = default;
};

enum class DesktopTunHelperInspectionStatus { ready, missing, incompatible };

struct DesktopTunHelperInspection {
  DesktopTunHelperInspectionStatus status = DesktopTunHelperInspectionStatus::incompatible;
  std::optional<std::string> message;
  bool operator==(const DesktopTunHelperInspection&) const = default;
};

// What the helper holds for the system-wide tunnel ("tun.status").
enum class HelperTunnelState { idle, open, blocked };

// Where the helper sends IPv6 while a tunnel stands.
enum class HelperIpv6Path { tunnel, blocked };

struct HelperTunnelStatus {
  HelperTunnelState state = HelperTunnelState::idle;
  std::string name;  // the interface, when the helper names one
  // Reported by a helper with the firewall; absent where an older helper says nothing, or an
  // answer holds a value this client does not know.
  std::optional<bool> firewall;          // our firewall table stands
  std::optional<std::uint64_t> dropped;  // packets the firewall has stopped
  std::optional<bool> lan;               // the local network is let out
  bool recovered = false;                // the block was put back after the helper crashed
  std::optional<std::string> dns;        // "tunnel" while the tunnel's resolver is the system's
  std::optional<HelperIpv6Path> ipv6;
  std::string uplink4;  // the devices the tunnel's own traffic leaves by; empty: none
  std::string uplink6;

  bool dnsThroughTunnel() const { return dns && *dns == "tunnel"; }
  bool operator==(const HelperTunnelStatus&) const = default;
};

enum class MacosHelperStatus { ready, missing, unreadable, invalidFormat, incompatible };

struct MacosHelperInspection {
  MacosHelperStatus status = MacosHelperStatus::invalidFormat;
  std::vector<std::string> architectures;
  std::optional<int> osError;
};

const char* toString(DesktopTunPortOwner owner);
const char* toString(DesktopTunProcessCompletion completion);
const char* toString(DesktopTunHelperLaunchStatus status);

// Fixed values of the helper contract.
inline constexpr std::uint16_t kHelperControlPort = 18120;
inline constexpr const char* kAuthTokenFileName = "tunnel-auth-token";
inline constexpr const char* kWindowsHelperFileName = "OrvikCli.exe";
inline constexpr const char* kPosixHelperFileName = "OrvikCli";

}  // namespace velmora::desktop
