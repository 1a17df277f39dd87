// The core's side of the tunnel helper's protocol: the request on the control port, the TUN
// descriptor over the helper's abstract Unix socket, and the orderly close on that socket. All
// calls block (with time limits); they run while start() and stop() are answered anyway.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <orvik/protocol.h>

namespace velmora::core {

constexpr uint16_t kHelperDefaultPort = orvik::proto::kDefaultPort;

// Every byte outside A-Z a-z 0-9 - . _ ~ / : = , as %XX; decoding keeps what is not an escape.
std::string percentEncode(std::string_view text);
std::string percentDecode(std::string_view text);

// "OK k=v k=v" fields (values percent-decoded); "ERR code text" as code and text.
struct HelperAnswer {
  bool ok = false;
  std::map<std::string, std::string> fields;
  std::string code, text;
};
std::optional<HelperAnswer> parseHelperAnswer(std::string_view line);

// The nameserver addresses of a resolv.conf text, in order (no zone ids, no duplicates).
std::vector<std::string> nameServersIn(std::string_view resolvConf);
// The system's upstream servers: /etc/resolv.conf's, or systemd-resolved's own list when that
// file names only its local stub.
std::vector<std::string> systemNameServers(
    const std::string& resolvConf = "/etc/resolv.conf",
    const std::string& resolvedConf = "/run/systemd/resolve/resolv.conf");

struct TunOpenRequest {
  int mtu = 9000;
  bool ipv6 = true;
  std::vector<std::string> exclude;
  bool killSwitch = true;
  bool strictRoute = false;
};

// The token (trimmed) from dir/tunnel-auth-token; empty with error set when it cannot be read.
std::string readHelperToken(const std::string& dir, std::string& error);

// Sends "tun.open" and returns the answer; nullopt with error set when the helper cannot be
// reached or answers nothing usable.
std::optional<HelperAnswer> requestTunnel(uint16_t port, const std::string& token,
                                          const TunOpenRequest& request, std::string& error,
                                          std::chrono::seconds limit = std::chrono::seconds(60));

// Connects to @name, reads "OK tun" with the descriptor attached. Returns the descriptor and
// leaves the connection (the lifeline) in lifeline; -1 with error set on failure.
int receiveTunDescriptor(const std::string& name, int& lifeline, std::string& error,
                         std::chrono::seconds limit = std::chrono::seconds(10));

// Writes "close", waits for "OK closed" (or the end) up to limit, closes lifeline. False when the
// helper did not confirm.
bool closeTunnel(int lifeline, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace velmora::core
