/*
 * Serves SOCKS5 and HTTP proxy clients on one loopback port, telling them apart by the first byte.
 * After bind() and start(), an accept loop spawns one coroutine per connection; each asks the
 * owner for admission, runs the matching handshake and then either relays to the remote stream or
 * holds a UDP association open. The handshakes return that stream, or null when there is nothing
 * to relay, and leave routing, dialing and relaying to the owner. Sessions share the running flag
 * and the count of UDP associations, and stop() ends accepting without itself closing sessions
 * under way.
 */
#include "mixed_inbound.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

#include "inbound_parsers.hpp"

namespace velmora::core {
namespace {

// The last arm serves 502; a new status needs an arm of its own or it would carry the 502 wording.
std::string httpError(int status) {
  const char* reason = status == 400   ? "Bad Request"
                       : status == 403 ? "Forbidden"
                       : status == 431 ? "Request Header Fields Too Large"
                       : status == 503 ? "Service Unavailable"
                                       : "Bad Gateway";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}

}  // namespace

MixedInbound::MixedInbound(asio::io_context& io, Owner& owner, const Log& log,
                           const CoreLimits& limits, Counters& counters)
    : io_(io),
      owner_(owner),
      log_(log),
      limits_(limits),
      counters_(counters),
      acceptor_(io),
      acceptTimer_(io) {}

// Returns an empty string on success and the message to show otherwise. Each step runs only while
// ec is clear, so the message names the first failure, and the acceptor is closed again after one.
std::string MixedInbound::bind(int port) {
  // Loopback only, whatever "allow-connection-from-lan" says: the inbound has no
  // authentication.
  asio::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(port));
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  // Accepted connections inherit it: one system call less on each.
  if (!ec) acceptor_.set_option(tcp::no_delay(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    asio::error_code ignored;
    acceptor_.close(ignored);
    return "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message();
  }
  // Read back from the socket because with port 0 the system picks the number.
  port_ = acceptor_.local_endpoint(ec).port();
  return {};
}

void MixedInbound::start() {
  // Set before the spawn, since the loop tests it on entry and would otherwise end at once.
  running_ = true;
  asio::co_spawn(io_, acceptLoop(), asio::detached);
}

// The flag is cleared first, so the loop finds it false whichever wait it wakes from: closing the
// acceptor aborts a pending accept, and cancelling the timer cuts a back-off short.
void MixedInbound::stop() {
  running_ = false;
  asio::error_code ec;
  acceptor_.close(ec);
  acceptTimer_.cancel();
}

awaitable<void> MixedInbound::acceptLoop() {
  // Held until the coroutine ends, because the loop is detached and goes on using members after
  // each suspension.
  auto self = owner_.keepAlive();
  Clock::duration backoff{};
  while (running_) {
    asio::error_code ec;
    tcp::socket socket =
        co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (!running_ || ec == asio::error::operation_aborted) break;
    // A client that gave up while queued: nothing is wrong with the inbound.
    if (ec == asio::error::connection_aborted) continue;
    if (ec) {
      // Out of descriptors, most likely: the waiting connection stays queued, so retrying at
      // once would spin. Pause, longer each time, and keep serving the connections we have.
      backoff = backoff == Clock::duration{}
                    ? limits_.acceptBackoffFirst
                    : std::min<Clock::duration>(backoff * 2, limits_.acceptBackoffMax);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(backoff).count();
      log_.at(LogLevel::Debug, [&] {
        return "accept failed: " + ec.message() + "; next try in " + std::to_string(ms) + " ms";
      });
      owner_.warnAcceptError("accepting on the mixed port failed: " + ec.message());
      // The delay doubles up to its maximum: with a first delay of 10 ms and a maximum of 50 ms,
      // failures in a row wait 10, 20, 40, 50 and again 50 ms.
      acceptTimer_.expires_after(backoff);
      co_await acceptTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // A successful accept ends the run of failures, so the next one starts from the first delay
    // again.
    backoff = {};
    asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
  }
}

awaitable<void> MixedInbound::serve(tcp::socket socket) {
  auto self = owner_.keepAlive();
  const Owner::Admission admission = owner_.admission();
  if (admission == Owner::Admission::Drop) {
    // Even the answer would cost: the flood gets none but a reset, so that no client takes the
    // close for an answer.
    resetAndClose(socket);
    owner_.warnSessionCap();
    co_return;
  }
  CountGuard in(counters_.connectionsIn);
  auto client = std::make_unique<PlainStream>(std::make_unique<TcpTransport>(std::move(socket)),
                                              BufferSizes{kClientBufferSize});
  Session s;
  // A refused session still goes through the handshake, so that the refusal reaches the client in
  // its own protocol, but under a separate time limit.
  s.refusing = admission == Owner::Admission::Refuse;
  s.client = client.get();
  s.lastActive = Clock::now();
  s.handshakeUntil = s.lastActive + (s.refusing ? kRefusalLimit : kHandshakeLimit);
  // Paired with leave() at the end. The owner is given a session that lives in this coroutine's
  // frame, so the handler below turns exceptions into a log line and lets control reach leave().
  owner_.enter(s);
  try {
    std::unique_ptr<Stream> remote;
    if (co_await client->fill()) {
      // A SOCKS5 greeting starts with version byte 5, while an HTTP request starts with the
      // letters of its method. The index relies on fill() returning true only with data buffered.
      if (client->buffered()[0] == 5) {
        remote = co_await socksHandshake(s);
      } else {
        remote = co_await httpHandshake(s);
      }
    }
    // Lifts the handshake deadline, which must not cut off a long transfer.
    s.handshakeUntil = Clock::time_point::max();
    // At most one of these two lines acts, as socksHandshake returns null whenever it sets s.udp.
    // running_ is tested again because stop() may have come during the handshake.
    if (s.udp && running_) co_await holdAssociation(s);
    if (remote && running_) co_await owner_.relay(s, *client, *remote);
  } catch (const std::exception& e) {
    log_.at(LogLevel::Debug,
            [&] { return "session " + std::to_string(s.id) + " via " + s.via + ": " + e.what(); });
  }
  // Outside the try block, so the count is also given back when writing the success reply threw.
  // close() may already have run in holdAssociation, so it has to tolerate a second call.
  if (s.udp) {
    s.udp->close();
    --udpAssociations_;
  }
  owner_.leave(s);
}

// In SOCKS5 a UDP association lasts as long as the TCP connection that asked for it, so this reads
// until that connection ends or fails.
awaitable<void> MixedInbound::holdAssociation(Session& s) {
  s.udp->start();
  try {
    while (!(co_await s.client->read()).empty()) {
      // Whatever else the client sends on the control connection is ignored.
      s.lastActive = Clock::now();
    }
  } catch (const std::exception& e) {
    log_.at(LogLevel::Debug, [&] {
      return "session " + std::to_string(s.id) + ": UDP control connection: " + e.what();
    });
  }
  s.udp->close();
}

awaitable<std::unique_ptr<Stream>> MixedInbound::socksHandshake(Session& s) {
  PlainStream& client = *s.client;
  SocksGreeting greeting;
  for (;;) {
    greeting = parseSocksGreeting(client.buffered());
    if (greeting.status == ParseStatus::Invalid) co_return nullptr;
    if (greeting.status == ParseStatus::Done) break;
    if (!co_await client.fill()) co_return nullptr;
  }
  client.consume(greeting.consumed);
  if (!greeting.noAuthOffered) {
    static constexpr uint8_t refuse[] = {5, 0xFF};  // no acceptable method
    co_await client.write(refuse, sizeof refuse);
    co_return nullptr;
  }
  // A client that sent its request right behind the greeting gets both answers in one write.
  bool acceptPending = parseSocksRequest(client.buffered()).status != ParseStatus::Incomplete;
  // A client may wait for the method answer before it sends its request, so with no complete
  // request buffered the answer has to go out now, or both sides would wait.
  if (!acceptPending) {
    static constexpr uint8_t accept[] = {5, 0};  // no authentication
    co_await client.write(accept, sizeof accept);
  }
  // Call this once per handshake: acceptPending is not cleared, so a second call could repeat the
  // method answer. With one pending, success on port 40000 is sent as 05 00, then 05 00 00 01 7F
  // 00 00 01 9C 40.
  auto replyWith = [&](SocksReply code, uint16_t boundPort = 0) -> awaitable<void> {
    auto reply =
        socksReply(code, boundPort != 0 ? asio::ip::address_v4::loopback() : asio::ip::address_v4{},
                   boundPort);
    uint8_t both[2 + std::tuple_size_v<decltype(reply)>] = {5, 0};
    std::memcpy(both + 2, reply.data(), reply.size());
    if (acceptPending) {
      co_await client.write(both, sizeof both);
    } else {
      co_await client.write(reply.data(), reply.size());
    }
  };

  SocksRequest request;
  for (;;) {
    request = parseSocksRequest(client.buffered());
    if (request.status == ParseStatus::Done) break;
    if (request.status == ParseStatus::Invalid) {
      co_await replyWith(request.replyCode);
      co_return nullptr;
    }
    if (!co_await client.fill()) co_return nullptr;
  }
  client.consume(request.consumed);
  if (s.refusing) {
    owner_.warnSessionCap();
    co_await replyWith(SocksReply::GeneralFailure);
    co_return nullptr;
  }
  asio::ip::address peer;
  if (request.command == static_cast<uint8_t>(SocksCommand::UdpAssociate)) {
    asio::error_code ec;
    // The cast holds because serve() builds each client over a TcpTransport.
    peer = static_cast<TcpTransport&>(client.transport()).socket().remote_endpoint(ec).address();
  }
  // A request from a peer that is not IPv4 skips this block and is answered below as an
  // unsupported command.
  if (request.command == static_cast<uint8_t>(SocksCommand::UdpAssociate) && peer.is_v4()) {
    if (udpAssociations_ >= limits_.maxUdpAssociations) {
      owner_.warnUdpCap("UDP association limit of " + std::to_string(limits_.maxUdpAssociations) +
                        " reached: refusing new associations");
      co_await replyWith(SocksReply::GeneralFailure);
      co_return nullptr;
    }
    auto association = std::make_shared<UdpAssociation>(
        io_.get_executor(), owner_.udpEnvironment(s.id), peer, request.target.port);
    // Zero marks failure, whether open() threw or not; the reply waits until after the handler
    // because C++ forbids co_await inside a catch block.
    uint16_t bound = 0;
    try {
      bound = association->open();
    } catch (const std::exception& e) {
      log_.at(LogLevel::Debug, [&] {
        return "session " + std::to_string(s.id) + ": cannot open a UDP relay: " + e.what();
      });
    }
    if (bound == 0) {
      co_await replyWith(SocksReply::GeneralFailure);
      co_return nullptr;
    }
    // Stored and counted before the reply is written, so that serve() cleans up if the write
    // throws. Nothing suspends between the limit check and this point on the successful path, so
    // no other session on the same thread can slip past the limit.
    s.udp = std::move(association);
    ++udpAssociations_;
    co_await replyWith(SocksReply::Succeeded, bound);
    co_return nullptr;
  }
  if (request.command != static_cast<uint8_t>(SocksCommand::Connect)) {
    co_await replyWith(SocksReply::CommandNotSupported);
    co_return nullptr;
  }
  // Tested only after the UDP branch, where port 0 is legitimate: the client may not know its
  // sending port yet.
  if (request.target.port == 0) {
    co_await replyWith(SocksReply::GeneralFailure);
    co_return nullptr;
  }
  Route route = owner_.route(request.target);
  if (route == Route::Block) {
    co_await replyWith(SocksReply::NotAllowedByRuleset);
    co_return nullptr;
  }
  std::unique_ptr<Stream> remote = co_await owner_.dial(s, request.target, route);
  if (!remote) {
    co_await replyWith(SocksReply::ConnectionRefused);
    co_return nullptr;
  }
  // Sent only once the remote stream exists, since the client treats what follows this reply as
  // its own traffic.
  co_await replyWith(SocksReply::Succeeded);
  co_return remote;
}

awaitable<std::unique_ptr<Stream>> MixedInbound::httpHandshake(Session& s) {
  PlainStream& client = *s.client;
  HttpRequest request;
  for (;;) {
    request = parseHttpRequest(client.buffered());
    if (request.status != ParseStatus::Incomplete) break;
    if (!co_await client.fill()) co_return nullptr;
  }
  if (request.status == ParseStatus::Invalid) {
    co_await writeText(client, httpError(request.errorStatus));
    co_return nullptr;
  }
  // Removes just the head; body bytes that arrived with it stay buffered in the client stream.
  client.consume(request.consumed);
  if (s.refusing) {
    owner_.warnSessionCap();
    co_await writeText(client, httpError(503));
    co_return nullptr;
  }
  Route route = owner_.route(request.target);
  if (route == Route::Block) {
    co_await writeText(client, httpError(403));
    co_return nullptr;
  }
  std::unique_ptr<Stream> remote = co_await owner_.dial(s, request.target, route);
  if (!remote) {
    co_await writeText(client, httpError(502));
    co_return nullptr;
  }
  // A CONNECT client needs a go-ahead before it uses the tunnel. A plain request gets no answer
  // from here: its rewritten head goes to the origin, whose response is what the client sees.
  if (request.isConnect) {
    co_await writeText(client, "HTTP/1.1 200 Connection established\r\n\r\n");
  } else {
    co_await writeText(*remote, request.forwardHead);
    // The head is written before the relay begins, so its bytes are added to the uplink count
    // here.
    counters_.uplink.fetch_add(request.forwardHead.size(), std::memory_order_relaxed);
  }
  co_return remote;
}

}  // namespace velmora::core
