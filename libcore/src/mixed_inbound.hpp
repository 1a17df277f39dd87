// The mixed inbound: SOCKS5 (no-auth CONNECT and UDP ASSOCIATE) and HTTP proxy clients on one
// port of 127.0.0.1. It accepts, tells the two apart by the first byte, answers the handshake,
// and hands the session to its owner to relay, or holds a UDP association for as long as its
// control connection stays open.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <memory>
#include <string>

#include "log.hpp"
#include "router.hpp"
#include "session.hpp"

namespace velmora::core {

class MixedInbound {
 public:
  // What the inbound asks of the core that owns it. Sessions, their cap and the throttled warn
  // lines are shared with the tunnel's connections, so they stay with the owner.
  class Owner {
   public:
    enum class Admission { Serve, Refuse, Drop };

    // Keeps the owner, and so the inbound, alive while one of the inbound's coroutines runs.
    virtual std::shared_ptr<const void> keepAlive() = 0;
    // Whether a new client is served, answered with a refusal (over the session cap), or closed
    // unanswered (too many refusals under way already).
    virtual Admission admission() const = 0;
    // Numbers s and registers it, in the refusing or the serving slots as s.refusing says;
    // every session entered leaves exactly once.
    virtual void enter(Session& s) = 0;
    virtual void leave(Session& s) = 0;
    virtual void warnSessionCap() = 0;
    virtual void warnUdpCap(const std::string& line) = 0;
    virtual void warnAcceptError(const std::string& line) = 0;
    virtual Route route(const Target& target) const = 0;
    // Sets s.via; a failure is logged and comes back as null.
    virtual awaitable<std::unique_ptr<Stream>> dial(Session& s, const Target& target,
                                                    Route route) = 0;
    // Relays until both directions end.
    virtual awaitable<void> relay(Session& s, PlainStream& client, Stream& remote) = 0;
    virtual UdpEnvironment udpEnvironment(uint64_t sessionId) = 0;

   protected:
    ~Owner() = default;
  };

  MixedInbound(asio::io_context& io, Owner& owner, const Log& log, const CoreLimits& limits,
               Counters& counters);

  // Listens on 127.0.0.1:port (0: any free port); empty on success, else the error text.
  std::string bind(int port);
  uint16_t port() const { return port_; }
  // Accepts clients until stop().
  void start();
  // Closes the listening socket; sessions already accepted are the owner's to end.
  void stop();

 private:
  awaitable<void> acceptLoop();
  awaitable<void> serve(tcp::socket socket);
  // A UDP ASSOCIATE request answers with a bound association in s.udp and no stream.
  awaitable<std::unique_ptr<Stream>> socksHandshake(Session& s);
  awaitable<std::unique_ptr<Stream>> httpHandshake(Session& s);
  // Relays the association's datagrams for as long as the control connection stays open.
  awaitable<void> holdAssociation(Session& s);

  asio::io_context& io_;
  Owner& owner_;
  const Log& log_;
  const CoreLimits& limits_;
  Counters& counters_;
  tcp::acceptor acceptor_;
  asio::steady_timer acceptTimer_;
  size_t udpAssociations_ = 0;
  uint16_t port_ = 0;
  bool running_ = false;
};

}  // namespace velmora::core
