#include "outbound.hpp"

#include <openssl/ssl.h>

#include <asio/connect.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace velmora::core {
namespace {

awaitable<tcp::socket> connectTcp(const std::string& host, uint16_t port, const DialContext& ctx) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  Deadline deadline(ex, ctx.timeout, [&socket] {
    asio::error_code ec;
    socket.close(ec);
  });
  asio::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    co_await socket.async_connect(tcp::endpoint(address, port), asio::use_awaitable);
  } else {
    tcp::resolver resolver(ex);
    auto results = co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
    auto endpoints = endpointsFor<tcp::endpoint>(results, ctx.ipMode);
    if (endpoints.empty()) throw std::runtime_error(host + " has no address of the family allowed");
    co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
  }
  if (deadline.expired()) throw asio::system_error(asio::error::timed_out);
  socket.set_option(tcp::no_delay(true), ec);
  co_return socket;
}

}  // namespace

std::unique_ptr<asio::ssl::context> makeClientTlsContext() {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_default_verify_paths();
  ctx->set_verify_mode(asio::ssl::verify_peer);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

awaitable<std::unique_ptr<Stream>> dialDirect(const Target& target, const DialContext& ctx) {
  auto socket = co_await connectTcp(target.host, target.port, ctx);
  co_return std::make_unique<PlainStream>(std::make_unique<TcpTransport>(std::move(socket)),
                                          remoteSizes(ctx.budget));
}

namespace {

// TCP to the node, then TLS when the node has it.
awaitable<std::unique_ptr<Transport>> connectNode(const NodeConfig& node, const DialContext& ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto socket = co_await connectTcp(node.server, node.port, ctx);
  if (!node.tls) co_return std::make_unique<TcpTransport>(std::move(socket));
  auto tls = std::make_unique<TlsTransport>(std::move(socket), *ctx.tls);
  TlsTransport* raw = tls.get();
  Deadline deadline(ex, ctx.timeout, [raw] { raw->close(); });
  co_await tls->handshake(node.serverName.empty() ? node.server : node.serverName);
  if (deadline.expired()) throw asio::system_error(asio::error::timed_out);
  co_return tls;
}

}  // namespace

awaitable<std::unique_ptr<Stream>> dialNode(const NodeConfig& node, const Target& target,
                                            const DialContext& ctx) {
  auto transport = co_await connectNode(node, ctx);
  switch (node.protocol) {
    case Protocol::Shadowsocks: {
      auto s = std::make_unique<ShadowsocksStream>(std::move(transport), node.method,
                                                   node.masterKey, ctx.budget);
      s->sendRequest(target);
      co_return s;
    }
    case Protocol::Trojan: {
      Bytes request = trojanRequest(node.passwordHash, target);
      co_await transport->writeAll(request.data(), request.size());
      co_return std::make_unique<PlainStream>(std::move(transport), remoteSizes(ctx.budget));
    }
    case Protocol::Vless: {
      Bytes request = vlessRequest(node.uuid, target);
      co_await transport->writeAll(request.data(), request.size());
      co_return std::make_unique<VlessStream>(std::move(transport), remoteSizes(ctx.budget));
    }
    case Protocol::Vmess: {
      auto s = std::make_unique<VmessStream>(std::move(transport), node.cmdKey, ctx.budget);
      co_await s->sendRequest(target);
      co_return s;
    }
  }
  throw std::logic_error("unknown protocol");
}

awaitable<std::unique_ptr<Stream>> dialNodeDatagrams(const NodeConfig& node, const Target& target,
                                                     const DialContext& ctx) {
  if (node.protocol == Protocol::Shadowsocks) co_return nullptr;
  auto transport = co_await connectNode(node, ctx);
  if (node.protocol == Protocol::Vmess) {
    // Datagram streams stay small: they never borrow.
    auto s = std::make_unique<VmessStream>(std::move(transport), node.cmdKey, nullptr);
    co_await s->sendRequest(target, true);
    co_return s;
  }
  if (node.protocol == Protocol::Trojan) {
    Bytes request = trojanRequest(node.passwordHash, target, TrojanCommand::UdpAssociate);
    co_await transport->writeAll(request.data(), request.size());
    co_return std::make_unique<PlainStream>(std::move(transport), BufferSizes{kRemoteBufferSize});
  }
  Bytes request = vlessRequest(node.uuid, target, VlessCommand::Udp);
  co_await transport->writeAll(request.data(), request.size());
  co_return std::make_unique<VlessStream>(std::move(transport), BufferSizes{kRemoteBufferSize});
}

}  // namespace velmora::core
