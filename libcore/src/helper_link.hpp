// The core's side of the tunnel helper's protocol: the request on the control port, the TUN
// descriptor and the protect channel over the helper's abstract Unix socket, the orderly close on
// that socket, and the protect requests. All calls block (with time limits); all but the protect
// requests run while start() and stop() are answered anyway.
#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <orvik/protocol.h>

#include "options.hpp"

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
  std::vector<std::string> exclude;  // node addresses, routed around the tunnel
  bool killSwitch = true;
  bool strictRoute = false;
  // What the firewall lets out of the uplink, each "<tcp|udp>:<IPv4>:<port>" or
  // "<tcp|udp>:[<IPv6>]:<port>": the nodes in every state, the service's API while blocked.
  std::vector<std::string> nodes, service;
  bool lan = true;
};

// The most service endpoints the helper takes in one tun.open.
constexpr size_t kMaxServiceEndpoints = 16;

// The service's addresses, from each entry's resolved list, without duplicates and at most cap:
// every entry's first address before any entry's second, and so on. leftOut counts the rest.
std::vector<asio::ip::tcp::endpoint> serviceAddresses(
    const std::vector<std::vector<asio::ip::tcp::endpoint>>& perEntry, size_t cap, size_t& leftOut);

// The request for these nodes (their servers already resolved to addresses; a name is left out)
// and the service's resolved endpoints, with the options' switches. Every node is reached over
// TCP; shadowsocks also sends its datagrams to the node over UDP, while trojan, vless and vmess
// carry them inside their TCP stream.
TunOpenRequest tunOpenRequest(const std::vector<NodeConfig>& nodes,
                              const std::vector<asio::ip::tcp::endpoint>& service,
                              const CoreOptions& options);

// The tun.open line (without its line end); empty with error set when it would be longer than
// the helper reads.
std::string tunOpenLine(const std::string& token, const TunOpenRequest& request,
                        std::string& error);

// The token (trimmed) from dir/tunnel-auth-token; empty with error set when it cannot be read.
std::string readHelperToken(const std::string& dir, std::string& error);

// Sends "tun.open" and returns the answer; nullopt with error set when the helper cannot be
// reached or answers nothing usable.
std::optional<HelperAnswer> requestTunnel(uint16_t port, const std::string& token,
                                          const TunOpenRequest& request, std::string& error,
                                          std::chrono::seconds limit = std::chrono::seconds(60));

// What comes with "OK tun": the TUN device, the connection it came on (the session's lifeline)
// and the protect channel (-1 when the helper sent none). All three are the caller's to close.
struct TunHandover {
  int tun = -1;
  int lifeline = -1;
  int protect = -1;
};

// Connects to @name and reads "OK tun" with its descriptors; nullopt with error set on failure.
std::optional<TunHandover> receiveTunDescriptor(
    const std::string& name, std::string& error,
    std::chrono::seconds limit = std::chrono::seconds(10));

// The core's end of the protect channel: the helper marks a socket sent on it so that its
// firewall lets the socket out of the uplink. Every direct socket of the core passes here before
// its first packet: one request and one answer on a local socket, from the core's one I/O thread.
class ProtectChannel {
 public:
  static constexpr std::chrono::milliseconds kLimit{1000};
  // Takes fd. failed hears why a socket was not protected, for the log.
  explicit ProtectChannel(int fd, std::function<void(const std::string&)> failed = {},
                          std::chrono::milliseconds limit = kLimit);
  ~ProtectChannel();
  ProtectChannel(const ProtectChannel&) = delete;
  ProtectChannel& operator=(const ProtectChannel&) = delete;

  // True once the helper marked socketFd; false when it refused, did not answer within the
  // limit or the channel is closed. The socket must then not be used.
  bool protect(int socketFd);
  void close();

 private:
  int fd_;
  std::function<void(const std::string&)> failed_;
  std::chrono::milliseconds limit_;
};

// The uplink devices the helper names on the lifeline when the way out moved:
// "uplink <dev4> <dev6>", each an interface name or "-" for none. nullopt for any other line.
struct UplinkChange {
  std::string device4, device6;
};
std::optional<UplinkChange> parseUplinkLine(std::string_view line);

// Writes "close", waits for "OK closed" (or the end) up to limit, closes lifeline. False when the
// helper did not confirm.
bool closeTunnel(int lifeline, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace velmora::core
