// Callback style rather than coroutines: the helper must also build with clang 14, whose
// coroutines the standard library of this system does not accept.
#include "control_server.h"

#include <unistd.h>

#include <asio.hpp>
#include <map>
#include <memory>

#include <orvik/protocol.h>

#include "helper_log.h"
#include "socket_table.h"
#include "token_file.h"
#include "tunnel_service.h"

namespace orvik {
namespace {

using asio::ip::tcp;

struct ServerState {
  ServerState(const ServerOptions& o, HelperLog& l, asio::io_context& context,
              std::function<void()> before)
      : options(o),
        log(l),
        acceptor(context),
        acceptPause(context),
        signals(context, SIGTERM, SIGINT),
        beforeStop(std::move(before)),
        io(context),
        tunnel(context, l, o.peerUid) {}

  const ServerOptions& options;
  HelperLog& log;
  tcp::acceptor acceptor;
  asio::steady_timer acceptPause;
  asio::signal_set signals;
  std::size_t connections = 0;
  std::map<uid_t, std::size_t> connectionsOf;
  // Never cleared again. It makes a second stop() do nothing and ends both the accepting and the
  // reading of further requests.
  bool stopping = false;
  std::function<void()> beforeStop;
  asio::io_context& io;
  TunnelService tunnel;

  // Leaves the io_context running, so that an exit request can still be answered; whoever calls
  // this stops the loop afterwards.
  void stop(const std::string& why) {
    if (stopping) return;
    stopping = true;
    log.write("stopping: " + why);
    // Nothing the helper changed outlives it, and the undo comes first: whoever sees the port
    // closed (the client waiting for an exit, a stop by signal) sees the machine as it was.
    tunnel.shutdown();
    asio::error_code ec;
    acceptor.close(ec);  // the port stops accepting before anyone is told
    // The pause's handler ignores its error code and calls acceptNext, which returns because
    // stopping is already set.
    acceptPause.cancel();
    signals.cancel(ec);
    if (beforeStop) beforeStop();
  }
};

std::string answer(const proto::Reply& reply) { return proto::formatReply(reply); }
std::string refusal(const char* code) { return proto::formatReply(proto::errorReply(code)); }

std::string handle(ServerState& state, const proto::Request& request, bool& close) {
  namespace cmd = proto::cmd;
  namespace field = proto::field;
  const auto& command = request.command;
  if (command == cmd::kPing) {
    if (!request.arguments.empty()) return refusal(proto::code::kBadArguments);
    return answer({.words = {proto::word::kPong, std::to_string(proto::kVersion)}});
  }
  if (command == cmd::kStatus) {
    if (!request.arguments.empty()) return refusal(proto::code::kBadArguments);
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::steady_clock::now() - state.options.started)
                            .count();
    return answer({.fields = {{field::kPid, std::to_string(::getpid())},
                              {field::kVersion, std::to_string(proto::kVersion)},
                              {field::kPort, std::to_string(state.options.port)},
                              {field::kUptime, std::to_string(uptime)}}});
  }
  if (command == cmd::kExit) {
    if (!request.arguments.empty()) return refusal(proto::code::kBadArguments);
    close = true;
    state.stop("exit requested");
    return answer({.words = {proto::word::kExiting}});
  }
  if (command == cmd::kTunOpen) return state.tunnel.open(request.arguments);
  if (command == cmd::kTunStatus) {
    if (!request.arguments.empty()) return refusal(proto::code::kBadArguments);
    return state.tunnel.status();
  }
  if (command == cmd::kTunPolicy) return state.tunnel.policy(request.arguments);
  if (command == cmd::kTunHold) {
    if (!request.arguments.empty()) return refusal(proto::code::kBadArguments);
    return state.tunnel.hold();
  }
  if (command == cmd::kTunClose) {
    if (!request.arguments.empty()) return refusal(proto::code::kBadArguments);
    return state.tunnel.close();
  }
  return refusal(proto::code::kUnknownCommand);
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<ServerState> state, tcp::socket socket, uid_t owner)
      : state_(std::move(state)), socket_(std::move(socket)), idle_(state_->io), owner_(owner) {
    ++state_->connections;
    ++state_->connectionsOf[owner_];
  }
  ~Connection() {
    --state_->connections;
    if (--state_->connectionsOf[owner_] == 0) state_->connectionsOf.erase(owner_);
  }

  void start() { readLine(); }

 private:
  void readLine() {
    if (state_->stopping) return close();
    // A slot is held only by a peer that speaks at once; later requests may wait longer.
    if (answered_) {
      idle_.expires_after(state_->options.idleTimeout);
    } else {
      idle_.expires_after(state_->options.firstRequestTimeout);
    }
    // Closing the socket ends the pending read when the peer sends nothing in time.
    idle_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (ec) return;
      self->state_->log.writeRefusal(self->answered_ ? "closed an idle connection"
                                                     : "closed a connection: no request in time");
      self->close();
    });
    asio::async_read_until(socket_, asio::dynamic_buffer(buffer_, proto::kMaxLineBytes + 1), '\n',
                           [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                             self->onLine(ec, n);
                           });
  }

  void onLine(const asio::error_code& ec, std::size_t n) {
    idle_.cancel();
    if (ec) {
      if (ec == asio::error::not_found)
        state_->log.writeRefusal("closed a connection: line too long");
      return close();
    }
    const std::string line = buffer_.substr(0, n - 1);
    buffer_.erase(0, n);
    const auto request = proto::parseRequest(line);
    if (!request || !tokensEqual(request->token, state_->options.token)) {
      state_->log.writeRefusal("refused a request without a valid token");
      return close();  // no answer to an unauthenticated peer
    }
    bool last = false;
    answered_ = true;
    reply_ = handle(*state_, *request, last) + "\n";
    asio::async_write(socket_, asio::buffer(reply_),
                      [self = shared_from_this(), last](const asio::error_code& wec, std::size_t) {
                        if (last) {
                          self->close();
                          self->state_->io.stop();  // other connections end with the process
                          return;
                        }
                        if (wec) return self->close();
                        self->readLine();
                      });
  }

  // Can run twice for one connection: after an idle close the pending read ends with an error and
  // onLine calls it again. The error codes are therefore ignored.
  void close() {
    asio::error_code ec;
    idle_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  std::shared_ptr<ServerState> state_;
  tcp::socket socket_;
  asio::steady_timer idle_;
  uid_t owner_;
  bool answered_ = false;
  std::string buffer_;
  std::string reply_;
};

SocketAddress socketAddress(const tcp::endpoint& e) {
  if (e.address().is_v4()) return SocketAddress::ipv4(e.address().to_v4().to_bytes(), e.port());
  return SocketAddress::ipv6(e.address().to_v6().to_bytes(), e.port());
}

// Whom the connection is served for, or why not: decided before a byte is read, so that other
// users never hold a slot, nor the served user and root each other's.
std::optional<uid_t> admit(ServerState& state, const tcp::socket& socket) {
  asio::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return std::nullopt;  // gone already
  const auto self = socket.local_endpoint(ec);
  if (ec) return std::nullopt;
  const auto socketOwner = loopbackPeer(socketAddress(peer), socketAddress(self));
  if (!socketOwner) {
    state.log.writeRefusal("refused a connection: its owner is unknown");
    return std::nullopt;
  }
  // Closed by the peer already, as the client's probes of the port do: nothing to serve or log.
  if (socketOwner->state != kTcpEstablished) return std::nullopt;
  const uid_t owner = socketOwner->uid;
  if (owner != 0 && owner != state.options.peerUid) {
    state.log.writeRefusal("refused a connection from uid " + std::to_string(owner));
    return std::nullopt;
  }
  const auto it = state.connectionsOf.find(owner);
  if (it != state.connectionsOf.end() && it->second >= state.options.maxPerUser) {
    state.log.writeRefusal("refused a connection: too many open for uid " + std::to_string(owner));
    return std::nullopt;
  }
  if (state.connections >= state.options.maxConnections) {
    state.log.writeRefusal("refused a connection: too many open");
    return std::nullopt;
  }
  return owner;
}

void acceptNext(const std::shared_ptr<ServerState>& state) {
  if (state->stopping) return;
  state->acceptor.async_accept([state](const asio::error_code& ec, tcp::socket socket) {
    if (state->stopping || ec == asio::error::operation_aborted) return;
    if (ec && ec != asio::error::connection_aborted) {
      // Out of descriptors, most likely: the queued connection would fail again at once.
      state->acceptPause.expires_after(std::chrono::milliseconds(100));
      state->acceptPause.async_wait([state](const asio::error_code&) { acceptNext(state); });
      return;
    }
    if (!ec) {
      if (const auto owner = admit(*state, socket)) {
        std::make_shared<Connection>(state, std::move(socket), *owner)->start();
      } else {
        asio::error_code ignored;
        socket.close(ignored);
      }
    }
    acceptNext(state);
  });
}

}  // namespace

void runControlServer(const ServerOptions& options, HelperLog& log,
                      const std::function<void()>& ready, const std::function<void()>& beforeStop) {
  asio::io_context io(1);
  auto state = std::make_shared<ServerState>(options, log, io, beforeStop);
  // Before anyone is told the helper is up: a crash of the last one left a block to keep or
  // changes to undo.
  state->tunnel.recover();
  if (ready) ready();
  state->acceptor.assign(tcp::v4(), options.listenFd);
  state->signals.async_wait([state](const asio::error_code& ec, int sig) {
    if (ec) return;
    state->stop("signal " + std::to_string(sig));
    state->io.stop();
  });
  acceptNext(state);
  io.run();
}

}  // namespace orvik
