// Opening the remote side of a connection: directly, or through a node.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "helper_link.hpp"
#include "options.hpp"
#include "streams.hpp"

namespace velmora::core {

using Clock = std::chrono::steady_clock;

struct DialContext {
  asio::ssl::context* tls = nullptr;
  Clock::duration timeout = std::chrono::seconds(10);
  BufferBudget* budget = nullptr;  // what remote read buffers may borrow to grow; null: never
  IpMode ipMode = IpMode::System;
  // While the tunnel is up, direct and node sockets are bound to the uplink the helper named
  // (at tun.open, and again whenever the network moves), so they never loop into the tunnel.
  // Empty: no tunnel. "-": the family has no uplink, so dials of it are refused.
  std::string directDevice4, directDevice6;
  // While the tunnel is up, the helper marks direct sockets for its firewall, which drops
  // everything else that leaves by the uplink. Null: no tunnel, or a helper without a firewall.
  std::shared_ptr<ProtectChannel> protect;
};

// Readies a direct socket headed for to as ctx asks (never for loopback): binds it to the uplink
// and has the helper protect it. Throws when the family has no way out past the tunnel or the
// helper did not protect the socket: it must then carry nothing.
void prepareDirect(int fd, const asio::ip::address& to, const DialContext& ctx);
// Readies a socket to a node: bound to the uplink as above, never marked (the firewall lets the
// node endpoints out by address and port). Throws when the family has no uplink: the node is
// then out of reach, and the tunnel must not be the way to it.
void prepareNode(int fd, const asio::ip::address& to, const DialContext& ctx);

// The endpoints of a resolved name in the order ipMode dials them, without the excluded family.
template <typename Endpoint, typename Results>
std::vector<Endpoint> endpointsFor(const Results& results, IpMode mode) {
  std::vector<Endpoint> out;
  for (const auto& r : results) {
    const bool v4 = r.endpoint().address().is_v4();
    if ((mode == IpMode::Ipv4Only && !v4) || (mode == IpMode::Ipv6Only && v4)) continue;
    out.push_back(r.endpoint());
  }
  if (mode == IpMode::PreferIpv4 || mode == IpMode::PreferIpv6) {
    const bool v4First = mode == IpMode::PreferIpv4;
    std::stable_partition(out.begin(), out.end(),
                          [v4First](const Endpoint& e) { return e.address().is_v4() == v4First; });
  }
  return out;
}

// Connects to the target itself; a host name is resolved by the system resolver because the
// user's traffic asked for that name.
awaitable<std::unique_ptr<Stream>> dialDirect(const Target& target, const DialContext& ctx);

// Connects to the node, completes TLS when the node has it, and sends the protocol request for
// the target.
awaitable<std::unique_ptr<Stream>> dialNode(const NodeConfig& node, const Target& target,
                                            const DialContext& ctx);

// A stream to the node that carries datagrams: trojan's UDP command (datagrams for any
// destination, target names the first), or the UDP command of vless or vmess (datagrams for
// target only). Null for shadowsocks, whose datagrams go in UDP packets.
awaitable<std::unique_ptr<Stream>> dialNodeDatagrams(const NodeConfig& node, const Target& target,
                                                     const DialContext& ctx);

// A client TLS context: TLS 1.2 or later, the system trust store (SSL_CERT_FILE / SSL_CERT_DIR
// are honoured by OpenSSL), peer verification on.
std::unique_ptr<asio::ssl::context> makeClientTlsContext();

}  // namespace velmora::core
