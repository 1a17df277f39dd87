// The runner's "startTunnelHelper" request on Windows: the Win32 side of the launcher checks.
// Qt-free; the channel registration that calls into it lives with the engine host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/vpn/desktop/portable/channel_value.h"
#include "core/vpn/desktop/portable/launcher_channel.h"

namespace velmora::runner::win32 {

// The full path of the running executable, or empty when it cannot be read.
std::wstring runnerModulePath();

bool isRegularFile(const std::wstring& path);
bool isDirectory(const std::wstring& path);
// GetBinaryTypeW reports a 64-bit Windows program.
bool isX64Executable(const std::wstring& path);

// The first IPv4 listener of `port` with a non-zero owner (table order), with the owner's image
// path when it can be read; nothing when the port has no owner or the table cannot be read.
std::optional<desktop::PortListenerInfo> findIpv4Listener(std::uint16_t port);
std::wstring processImagePath(std::uint32_t pid);

// ShellExecuteExW with the "runas" verb, hidden, without waiting for the helper.
desktop::ElevatedStartResult startElevated(const std::wstring& file, const std::wstring& parameters,
                                           const std::wstring& directory);

desktop::TunnelHelperLauncherOps launcherOps();

// The reply to a call on "com.velmora.vpn/desktop_tun"; nothing for a method it does not know.
std::optional<desktop::ChannelValue> handleTunnelHelperChannelCall(
    std::string_view method, const desktop::ChannelValue& argument);

}  // namespace velmora::runner::win32
