// /etc/resolv.conf when no systemd-resolved runs: saved, then rewritten in place.
#pragma once

#include <optional>
#include <string>

namespace orvik {

inline constexpr const char* kResolvConfPath = "/etc/resolv.conf";

// What the file says while the tunnel is up: the tunnel's DNS address(es) only.
std::string tunnelResolvConf(bool ipv6);

// The file's content (a link is followed; reading through it harms nothing).
std::optional<std::string> readResolvConf(const std::string& path, std::string& error);

// Replaces the content of the EXISTING file at `path` in place: never created, never renamed
// over (it may be a bind mount). A symbolic link is followed to its target, which must be a
// regular file and is written in place in turn.
bool rewriteInPlace(const std::string& path, const std::string& content, std::string& error);

}  // namespace orvik
