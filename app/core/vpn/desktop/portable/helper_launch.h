// Command lines and results around starting and stopping the helper.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/vpn/desktop/portable/channel_value.h"
#include "core/vpn/desktop/portable/desktop_tun_types.h"

namespace velmora::desktop {

// The launcher channel's reply as a launch result; anything unexpected is `failed`.
DesktopTunHelperLaunchResult parseWindowsHelperLaunchResult(const ChannelValue& reply);

inline constexpr const char* kInvalidLaunchReplyMessage = "Windows TUN 提权组件返回数据无效";

// Trailing separators are stripped before the platform's separator and the token file name.
std::string _joinDesktopTunPath(std::string_view directory, DesktopTunPlatform platform);

std::vector<std::string> buildTunnelHelperExitArguments(std::string_view directory,
                                                        DesktopTunPlatform platform);

// Arguments of the elevated install; on Linux prefixed with pkexec unless already root.
std::vector<std::string> buildTunnelHelperInstallArguments(std::string_view directory,
                                                           DesktopTunPlatform platform);
std::vector<std::string> buildLinuxHelperLaunchCommand(std::string_view helperPath,
                                                       std::string_view workingDirectory,
                                                       bool alreadyRoot);
// pkexec reports a dismissed dialog with 126 and a refused authorisation with 127.
DesktopTunHelperLaunchResult interpretLinuxHelperLaunch(const DesktopTunProcessResult& result);

// The failure text of a finished exit command, or nothing when it was accepted.
std::optional<std::string> interpretTunnelHelperExit(const DesktopTunProcessResult& result);

// macOS.
bool isMacosApplicationInstallPath(std::string_view path);
std::string _shellQuote(std::string_view text);
std::string _appleScriptString(std::string_view text);
std::string buildMacosHelperLaunchCommand(std::string_view helperPath,
                                          std::string_view workingDirectory);
std::vector<std::string> buildMacosOsascriptArguments(std::string_view shellCommand);
DesktopTunHelperLaunchResult interpretMacosHelperLaunch(const DesktopTunProcessResult& result);
// Backslashes read as slashes; the last path element equals "OrvikCli".
bool isExpectedMacosHelperProcessCommand(std::string_view command);

inline constexpr const char* kMacosInstallLocationMessage =
    "请先将 Velmora 拖到“应用程序”文件夹并从那里启动后，再开启 TUN 模式";

}  // namespace velmora::desktop
