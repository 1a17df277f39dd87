// Who listens on the helper's control port, from /proc.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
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

// A process listening on a port, as far as this user can see it.
struct LinuxPortHolder {
  std::uint32_t uid = 0;             // the socket's owner, always visible in /proc/net
  std::optional<std::uint32_t> pid;  // none when the holding process is not visible to this user
  std::string program;               // its executable, else its name; empty when unreadable
  bool operator==(const LinuxPortHolder&) const = default;
};

// Every listener of `port` (IPv4 and IPv6) with its holder, in table order, one per socket.
std::vector<LinuxPortHolder> findLinuxPortHolders(std::uint16_t port,
                                                  const std::filesystem::path& procRoot = "/proc");

// "pid=812 uid=0 program=/usr/lib/velmora/OrvikCli", one per holder joined by ", ", "pid=?" and
// "program=?" for what is not visible, "no listener" for none. Control characters of a program
// name are shown as "?", so that no name can forge a log line.
std::string describeLinuxPortHolders(const std::vector<LinuxPortHolder>& holders);

}  // namespace velmora::desktop
