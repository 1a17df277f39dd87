#pragma once

// Who holds the helper's control port, as far as this user can tell. A user without root rights
// cannot read the descriptors of the root helper under /proc, so for them the port counts as the
// helper's only when its one listener is a root-owned socket on 127.0.0.1 that answers an
// authenticated ping with our token: only root can own that socket, and root may read the token
// file anyway, so the token never goes to a less privileged program.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/vpn/desktop/portable/desktop_tun_types.h"

namespace velmora::desktop {

struct ProcNetListener {
  std::string localAddress;  // as in /proc/net/tcp, e.g. "0100007F"
  std::uint32_t uid = 0;
  bool operator==(const ProcNetListener&) const = default;
};

// The listening sockets (state 0A) of `port` in the text of /proc/net/tcp or /proc/net/tcp6;
// nothing when a line of that port is malformed.
std::optional<std::vector<ProcNetListener>> parseProcNetListenerOwners(std::string_view text,
                                                                       std::uint16_t port);

// One authenticated request of the control protocol on 127.0.0.1:`port`: `words` are the command
// and its arguments, each percent-encoded on the wire. The answer line without its line end;
// nothing when none came in time, or when `words` is empty.
std::optional<std::string> helperRequest(
    std::uint16_t port, const std::string& token, const std::vector<std::string>& words,
    std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

// The authenticated ping of the control protocol; true on "OK pong <version>".
bool helperAnswersPing(std::uint16_t port, const std::string& token,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

// The answer to "tun.status": "OK state=idle|open|blocked [name=<ifname>]" and, from a helper
// with the firewall, "firewall=on|off dropped=<n> lan=on|off recovered=yes dns=<where>
// ipv6=tunnel|blocked uplink4=<dev> uplink6=<dev>"; each of these may be missing, and a value
// that does not read counts as missing (unknown fields are ignored). Nothing for an answer
// without a known state, such as a helper that does not know the command.
std::optional<HelperTunnelStatus> parseHelperTunnelStatus(std::string_view line);

// The token of the token file in `workingDirectory`, trimmed; nothing when it cannot be read.
std::optional<std::string> readAuthToken(const std::filesystem::path& workingDirectory);

// The /proc owner check, then for a non-root user the root-listener-and-ping rule above. The
// helper program that refuses our token is `foreignHelper`, like a root listener that does.
DesktopTunPortOwner inspectHelperPortOwner(std::uint16_t port,
                                           const std::filesystem::path& helperFile,
                                           const std::filesystem::path& workingDirectory,
                                           const std::filesystem::path& procRoot = "/proc");

// The same decision over already gathered facts (for tests).
DesktopTunPortOwner decideUnprivilegedOwner(const std::optional<std::vector<ProcNetListener>>& v4,
                                            const std::optional<std::vector<ProcNetListener>>& v6,
                                            bool answersPing);

}  // namespace velmora::desktop
