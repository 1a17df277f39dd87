// Who listens on the helper's control port, from /proc.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/vpn/desktop/portable/desktop_tun_types.h"

namespace velmora::desktop {

struct LinuxListenerResult {
  std::vector<std::uint64_t> inodes;  // sockets listening on the port, insertion order
  std::string reason;                 // "ready", "listener_missing" or "malformed_listener"
};

// Over the text of /proc/net/tcp or /proc/net/tcp6.
LinuxListenerResult parseProcNetTcpListeners(std::string_view text, std::uint16_t port);

// The socket inode of an fd link text "socket:[N]", or nothing.
std::optional<std::uint64_t> parseSocketLink(std::string_view link);

// `helper` only when exactly one process holds the listening sockets of the port (IPv4 and
// IPv6, since a dual-stack listener also takes 127.0.0.1) and its executable is the helper
// file; `other` when one other program does; `unknown` for anything else, including processes
// whose descriptors this user may not read. `procRoot` is replaceable for tests.
DesktopTunPortOwner inspectLinuxPortOwner(std::uint16_t port,
                                          const std::filesystem::path& helperFile,
                                          const std::filesystem::path& procRoot = "/proc",
                                          const std::function<void(const std::string&)>& log = {});

}  // namespace velmora::desktop
