// Checks that the helper file fits the machine, from the file's first bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "core/vpn/desktop/portable/desktop_tun_types.h"

namespace velmora::desktop {

// A 64-bit x86 PE image (machine 0x8664); 32-bit images and truncated headers are refused.
bool isWindowsX64Pe(std::span<const std::uint8_t> bytes);

inline constexpr std::size_t kWindowsPeProbeBytes = 4096;

// Reads at most 4096 bytes of the helper file: `ready` for an x64 PE, else `incompatible`.
DesktopTunHelperInspection inspectWindowsHelperFile(const std::filesystem::path& file);
inline constexpr std::size_t kMacosMachOProbeBytes = 2056;

// A universal or single Mach-O header; `ready` only with both arm64 and x86_64 slices.
MacosHelperInspection inspectMacosMachO(std::span<const std::uint8_t> bytes,
                                        std::uint64_t fileLength);

// Reads the first bytes and the length of the file, then inspects them.
MacosHelperInspection inspectMacosHelperFile(const std::filesystem::path& file);

// The adapter's view of a macOS inspection (messages are localisation keys).
DesktopTunHelperInspection macosInspectionToHelperInspection(const MacosHelperInspection& m);

}  // namespace velmora::desktop
