#include "outbound.hpp"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace velmora::core {
namespace {

asio::system_error systemError(int code) {
  return asio::system_error(asio::error_code(code, asio::system_category()));
}

// Connects to one endpoint before the time limit. On loopback and other fast paths the handshake
// is often complete when connect() returns, so that is checked before waiting on the reactor:
// two system calls, a timer and an event-loop round less on the way to the first byte.
awaitable<void> connectOne(tcp::socket& socket, const tcp::endpoint& to, Clock::time_point until,
                           const DialContext& ctx, bool direct) {
  asio::error_code ec;
  if (socket.is_open()) socket.close(ec);
  socket.open(to.protocol());
  socket.non_blocking(true);
  socket.set_option(tcp::no_delay(true), ec);
  const int fd = socket.native_handle();
  if (direct) {
    prepareDirect(fd, to.address(), ctx);
  } else {
    prepareNode(fd, to.address(), ctx);
  }
  if (::connect(fd, to.data(), static_cast<socklen_t>(to.size())) == 0) co_return;
  if (errno != EINPROGRESS) throw systemError(errno);
  pollfd ready{fd, POLLOUT, 0};
  if (::poll(&ready, 1, 0) != 1) {
    auto ex = co_await asio::this_coro::executor;
    Deadline deadline(ex, until - Clock::now(), [&socket] {
      asio::error_code ignored;
      socket.close(ignored);
    });
    co_await socket.async_wait(tcp::socket::wait_write,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (deadline.expired()) throw asio::system_error(asio::error::timed_out);
    if (ec) throw asio::system_error(ec);
  }
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  if (error != 0) throw systemError(error);
}

// direct: the dial is the user's own destination, not a node.
awaitable<tcp::socket> connectTcp(const std::string& host, uint16_t port, const DialContext& ctx,
                                  bool direct) {
  auto ex = co_await asio::this_coro::executor;
  const auto until = Clock::now() + ctx.timeout;
  tcp::socket socket(ex);
  asio::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    co_await connectOne(socket, tcp::endpoint(address, port), until, ctx, direct);
    co_return socket;
  }
  tcp::resolver resolver(ex);
  auto results = co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
  auto endpoints = endpointsFor<tcp::endpoint>(results, ctx.ipMode);
  if (endpoints.empty()) throw std::runtime_error(host + " has no address of the family allowed");
  // Each address in turn; the last failure is the one reported.
  for (size_t i = 0;; ++i) {
    try {
      co_await connectOne(socket, endpoints[i], until, ctx, direct);
      co_return socket;
    } catch (const asio::system_error&) {
      if (i + 1 == endpoints.size() || Clock::now() >= until) throw;
    }
  }
}

}  // namespace

namespace {

// Binds fd to the uplink of to's family; false when nothing is to be done (no tunnel, loopback).
bool bindToUplink(int fd, const asio::ip::address& to, const DialContext& ctx) {
  const std::string& device = to.is_v4() ? ctx.directDevice4 : ctx.directDevice6;
  if (device.empty() || to.is_loopback()) return false;
  if (to.is_v6() && to.to_v6().is_v4_mapped() &&
      asio::ip::make_address_v4(asio::ip::v4_mapped, to.to_v6()).is_loopback()) {
    return false;
  }
  if (device == "-") throw std::runtime_error("no way out past the tunnel for this address family");
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                   static_cast<socklen_t>(device.size())) != 0) {
    throw systemError(errno);
  }
  return true;
}

}  // namespace

void prepareNode(int fd, const asio::ip::address& to, const DialContext& ctx) {
  bindToUplink(fd, to, ctx);
}

void prepareDirect(int fd, const asio::ip::address& to, const DialContext& ctx) {
  if (!bindToUplink(fd, to, ctx)) return;
  if (ctx.protect && !ctx.protect->protect(fd)) {
    throw std::runtime_error("the tunnel helper did not protect the socket");
  }
}

std::unique_ptr<asio::ssl::context> makeClientTlsContext() {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_default_verify_paths();
  ctx->set_verify_mode(asio::ssl::verify_peer);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  // Lets OpenSSL give up a connection's buffers while they are not needed, which matters with many
  // idle connections.
  SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

awaitable<std::unique_ptr<Stream>> dialDirect(const Target& target, const DialContext& ctx) {
  auto socket = co_await connectTcp(target.host, target.port, ctx, true);
  co_return std::make_unique<PlainStream>(std::make_unique<TcpTransport>(std::move(socket)),
                                          remoteSizes(ctx.budget));
}

namespace {

// TCP to the node, then TLS when the node has it.
awaitable<std::unique_ptr<Transport>> connectNode(const NodeConfig& node, const DialContext& ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto socket = co_await connectTcp(node.server, node.port, ctx, false);
  if (!node.tls) co_return std::make_unique<TcpTransport>(std::move(socket));
  // A node with TLS needs ctx.tls to be set; it is null by default and dereferenced here.
  auto tls = std::make_unique<TlsTransport>(std::move(socket), *ctx.tls);
  TlsTransport* raw = tls.get();
  // The handshake gets a full ctx.timeout of its own, on top of the time spent connecting.
  Deadline deadline(ex, ctx.timeout, [raw] { raw->close(); });
  co_await tls->handshake(node.serverName.empty() ? node.server : node.serverName);
  // The limit can fire just as the handshake completes; the transport is closed by then and must
  // not be handed out.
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
      // The request has to be the first bytes the node receives, so it is written in full before
      // the caller gets a stream to send payload on.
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
  // Reached only by a value outside the enum, since each named case returns.
  throw std::logic_error("unknown protocol");
}

awaitable<std::unique_ptr<Stream>> dialNodeDatagrams(const NodeConfig& node, const Target& target,
                                                     const DialContext& ctx) {
  // Decided before connecting, so no connection to the node is opened in vain.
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
    // A fixed size in place of remoteSizes(ctx.budget), for the same reason the Vmess stream gets
    // no budget.
    co_return std::make_unique<PlainStream>(std::move(transport), BufferSizes{kRemoteBufferSize});
  }
  // Only Vless is left at this point; a protocol added to the enum would be treated as Vless
  // unless it gets a branch above.
  Bytes request = vlessRequest(node.uuid, target, VlessCommand::Udp);
  co_await transport->writeAll(request.data(), request.size());
  co_return std::make_unique<VlessStream>(std::move(transport), BufferSizes{kRemoteBufferSize});
}

}  // namespace velmora::core
