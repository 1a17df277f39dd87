// System operations of the desktop tunnel on Windows, below the Qt adapter: the helper beside
// the running program, the route table, the control-port probe, the port-owner probe and the
// helper's exit command. Blocking: callers run them off their event loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/vpn/desktop/portable/desktop_tun_types.h"
#include "core/vpn/desktop/portable/windows_port_owner.h"

namespace velmora::desktop {

// "<system directory>\<name>.exe", so that route, netstat and tasklist are never taken from the
// PATH or the current directory; empty when the system directory cannot be read.
std::string windowsSystemTool(std::string_view name);

// The directory of the running program's own file (UTF-8), without trailing separators; empty
// when its name cannot be read.
std::string windowsProgramDirectory();

// A TCP connection to 127.0.0.1 on `port` succeeds within `limit`.
bool windowsLoopbackPortOpen(std::uint16_t port,
                             std::chrono::milliseconds limit = std::chrono::milliseconds(300));

// "route print -4" within 2 seconds; nothing unless it exited with status 0.
std::optional<std::string> readWindowsRouteTable();

// The probe's tools run through the bounded runner, with the system code page and the strict
// budget; "netstat" and "tasklist" are the system's own.
WindowsPortProbeEnvironment windowsPortProbeEnvironment(
    std::function<void(const std::string&)> log);

// probeWindowsTunPortOwner over the real tools; any error gives `unknown`.
DesktopTunPortOwner inspectWindowsPortOwner(std::uint16_t port,
                                            std::function<void(const std::string&)> log = {});

// Runs the helper's exit command (not elevated, 5 seconds); nothing on success, else the
// failure text.
std::optional<std::string> exitWindowsHelper(const std::string& helperFile,
                                             const std::string& workingDirectory);

}  // namespace velmora::desktop
