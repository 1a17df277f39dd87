// Opening the remote side of a connection: directly, or through a node.
#pragma once

#include <chrono>
#include <memory>

#include "options.hpp"
#include "streams.hpp"

namespace velmora::core {

using Clock = std::chrono::steady_clock;

struct DialContext {
  asio::ssl::context* tls = nullptr;
  Clock::duration timeout = std::chrono::seconds(10);
};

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
