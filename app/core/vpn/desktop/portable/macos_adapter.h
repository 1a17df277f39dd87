// The macOS side of the port-owner probe and the route read, as pure functions over an injected
// process runner: the listener from "netstat -anv -p tcp", its command from "/bin/ps", and the
// route table from "netstat -rn -f inet".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/vpn/desktop/portable/desktop_tun_types.h"

namespace velmora::desktop {

// Runs a tool with a time limit; throws when it cannot be started.
using MacosProcessRun = std::function<DesktopTunProcessResult(
    const std::string& executable, const std::vector<std::string>& arguments,
    std::chrono::microseconds timeout)>;

inline constexpr const char* kMacosNetstat = "/usr/sbin/netstat";
inline constexpr const char* kMacosPs = "/bin/ps";
inline constexpr std::chrono::seconds kMacosToolLimit{2};

// Exited with status 0 and its output was read.
bool _probeSucceeded(const DesktopTunProcessResult& result);

// The ids of the TCP listeners ("LISTEN") of `port` (local address ending in "." or ":" and the
// port), in order, without duplicates; from the header's "pid" column, or from a "name:id" field
// when no usable header came first. Nothing when a listener line of the port is malformed.
std::optional<std::vector<std::uint32_t>> _parseMacosNetstatListenerPids(std::string_view text,
                                                                         std::uint16_t port);

// The command name from "ps -p <id> -o comm=": a successful run whose trimmed output is one
// non-empty line without U+FFFD; nothing otherwise.
std::optional<std::string> parseMacosPsCommand(const DesktopTunProcessResult& result);

// `helper` when exactly one process listens on `port` and its command is the helper; `other`
// when it is another program; `unknown` on anything else (tools failing included). `log`
// receives the reason of an `unknown`.
DesktopTunPortOwner probeMacosHelperPortOwner(std::uint16_t port, const MacosProcessRun& run,
                                              const std::function<void(const std::string&)>& log);

// "netstat -rn -f inet" within 2 seconds; nothing unless it exited with status 0.
std::optional<std::string> readMacosRouteTable(const MacosProcessRun& run);

}  // namespace velmora::desktop
