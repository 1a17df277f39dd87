// The token file shared by the client and the helper.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/vpn/desktop/portable/desktop_tun_types.h"

namespace velmora::desktop {

inline constexpr std::size_t kMinimumAuthTokenCharacters = 32;
inline constexpr const char* kAuthTokenFailureMessage = "无法初始化 TUN 服务凭据，请重试";

// At least 32 characters after trimming.
bool isAuthTokenSufficient(std::string_view fileText);

// URL-safe base64 without "=": 43 characters for 32 bytes.
std::string encodeAuthToken(std::span<const std::uint8_t> bytes);

using RandomBytesSource = std::function<std::vector<std::uint8_t>(std::size_t)>;

// From the operating system's cryptographic generator; throws when it fails.
std::vector<std::uint8_t> secureRandomBytes(std::size_t count);

// Keeps a sufficient token file, otherwise writes a fresh token that only its owner can read
// (mode 0600 on POSIX; on Windows an access list of this user alone, nothing inherited), replaced
// atomically. A file that others may read or that is not a regular file is replaced too: the
// helper refuses it. Answers nothing on success, else the failure text.
std::optional<std::string> _ensureAuthToken(const std::filesystem::path& workingDirectory,
                                            DesktopTunPlatform platform,
                                            const RandomBytesSource& random = secureRandomBytes);

}  // namespace velmora::desktop
