// The runner's "startTunnelHelper" request: checks in their fixed order, the reply map, and the
// Windows path rules it needs. The operating-system calls are injected (runner/win32 on Windows).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/vpn/desktop/portable/channel_value.h"

namespace velmora::desktop {

inline constexpr const char* kTunnelHelperChannelName = "com.velmora.vpn/desktop_tun";
inline constexpr const char* kStartTunnelHelperMethod = "startTunnelHelper";

// Drive, colon and separator; or two separators and a server name (UNC, "\\?\", "\\.\").
bool isWindowsAbsolutePath(std::wstring_view path);

// Separators made "\", "." and ".." resolved, repeated and trailing separators folded; no
// file-system access.
std::wstring normalizeWindowsPathLexically(std::wstring_view path);

// The directory of a module path: without its last element and trailing separators.
std::wstring helperDirectoryFromModulePath(std::wstring_view modulePath);

// The helper file beside the runner; empty when the runner's own directory is unknown, so the
// helper is never looked up relative to the current directory.
std::wstring helperPathFromModulePath(std::wstring_view modulePath);

// `directory` and `name` with exactly one separator between them.
std::wstring joinWindowsPath(std::wstring_view directory, std::wstring_view name);

// The helper's command line: -D "<dir>" tunnel install --auth-token-file "<dir>\tunnel-auth-token".
// Backslashes before a closing quote are doubled so the helper reads them as written.
std::wstring buildTunnelHelperParameters(std::wstring_view workingDirectory);

struct PortListenerInfo {
  std::uint32_t pid = 0;
  std::wstring imagePath;  // empty when the process could not be opened or queried
};

struct ElevatedStartResult {
  bool started = false;
  std::uint32_t error = 0;  // the system error number when not started
};

struct TunnelHelperLauncherOps {
  std::function<std::wstring()> helperPath;
  std::function<bool(const std::wstring&)> isRegularFile;
  std::function<bool(const std::wstring&)> isX64Executable;
  std::function<bool(const std::wstring&)> isDirectory;
  // The first IPv4 listener of the port with a non-zero owner, or nothing.
  std::function<std::optional<PortListenerInfo>(std::uint16_t)> findPortListener;
  std::function<ElevatedStartResult(const std::wstring& file, const std::wstring& parameters,
                                    const std::wstring& directory)>
      startElevated;
  // Case-insensitive comparison (_wcsicmp on Windows); 0 means equal.
  std::function<int(const std::wstring&, const std::wstring&)> compareIgnoringCase;
};

ChannelValue tunnelHelperReply(std::string_view status, std::string_view message = {},
                               std::int64_t errorCode = 0);

// The reply to "startTunnelHelper"; the first failing check answers.
ChannelValue handleStartTunnelHelper(const ChannelValue& argument,
                                     const TunnelHelperLauncherOps& ops);

// Any method other than "startTunnelHelper" answers nothing: the channel's not-implemented reply.
std::optional<ChannelValue> handleTunnelHelperMethod(std::string_view method,
                                                     const ChannelValue& argument,
                                                     const TunnelHelperLauncherOps& ops);

}  // namespace velmora::desktop
