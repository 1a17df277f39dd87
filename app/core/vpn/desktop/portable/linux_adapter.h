// System operations of the desktop tunnel on Linux, below the Qt adapter.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "core/vpn/desktop/portable/desktop_tun_types.h"

namespace velmora::desktop {

inline constexpr std::uint16_t kElfMachineX86_64 = 62;
inline constexpr std::uint16_t kElfMachineAarch64 = 183;
#if defined(__aarch64__)
inline constexpr std::uint16_t kNativeElfMachine = kElfMachineAarch64;
#else
inline constexpr std::uint16_t kNativeElfMachine = kElfMachineX86_64;
#endif

// A 64-bit little-endian ELF program (executable or position-independent) for `machine`.
bool isElfExecutableFor(std::span<const std::uint8_t> bytes, std::uint16_t machine);

// The helper file exists and is a program for this machine.
DesktopTunHelperInspection inspectLinuxHelper(const std::filesystem::path& file);

// A TCP connection to 127.0.0.1 on `port` succeeds within `limit`.
bool isLoopbackPortOpen(std::uint16_t port,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(300));

// "ip -4 route show" within 2 seconds; nothing unless it exited with status 0.
std::optional<std::string> readLinuxRouteTable();

// Runs the helper's exit command (not elevated, 5 seconds); nothing on success, else the
// failure text.
std::optional<std::string> exitLinuxHelper(const std::filesystem::path& helperFile,
                                           const std::string& workingDirectory);

}  // namespace velmora::desktop
