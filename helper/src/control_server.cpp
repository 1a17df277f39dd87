#include "control_server.h"

#include <unistd.h>

#include <asio.hpp>
#include <memory>

#include "helper_log.h"
#include "protocol.h"

namespace orvik {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;

struct ServerState {
  ServerState(const ServerOptions& o, HelperLog& l, asio::io_context& context,
              std::function<void()> before)
      : options(o),
        log(l),
        acceptor(context),
        signals(context, SIGTERM, SIGINT),
        beforeStop(std::move(before)),
        io(&context) {}

  const ServerOptions& options;
  HelperLog& log;
  tcp::acceptor acceptor;
  asio::signal_set signals;
  std::size_t connections = 0;
  bool stopping = false;
  std::function<void()> beforeStop;
  asio::io_context* io = nullptr;

  void stop(const std::string& why) {
    if (stopping) return;
    stopping = true;
    asio::error_code ec;
    acceptor.close(ec);  // the port stops accepting before anyone is told
    signals.cancel(ec);
    log.write("stopping: " + why);
    if (beforeStop) beforeStop();
  }
};

std::string handle(ServerState& state, const Request& request, bool& close) {
  const auto& cmd = request.command;
  if (cmd == "ping") {
    if (!request.arguments.empty()) return "ERR bad_arguments";
    return "OK pong " + std::to_string(kProtocolVersion);
  }
  if (cmd == "status") {
    if (!request.arguments.empty()) return "ERR bad_arguments";
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::steady_clock::now() - state.options.started)
                            .count();
    return "OK pid=" + std::to_string(::getpid()) + " version=" + std::to_string(kProtocolVersion) +
           " port=" + std::to_string(state.options.port) + " uptime=" + std::to_string(uptime);
  }
  if (cmd == "exit") {
    if (!request.arguments.empty()) return "ERR bad_arguments";
    close = true;
    state.stop("exit requested");
    return "OK exiting";
  }
  return "ERR unknown_command";
}

awaitable<void> serveConnection(std::shared_ptr<ServerState> state, tcp::socket socket) {
  ++state->connections;
  struct Count {
    ServerState& s;
    ~Count() { --s.connections; }
  } count{*state};

  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer idle(executor);
  bool timedOut = false;
  // Closing the socket ends the pending read when the peer sends nothing in time.
  const auto arm = [&] {
    idle.expires_after(state->options.idleTimeout);
    idle.async_wait([&](const asio::error_code& ec) {
      if (!ec) {
        timedOut = true;
        asio::error_code ignored;
        socket.close(ignored);
      }
    });
  };

  std::string buffer;
  try {
    while (!state->stopping) {
      arm();
      const auto n = co_await asio::async_read_until(
          socket, asio::dynamic_buffer(buffer, kMaxLineBytes + 1), '\n', use_awaitable);
      idle.cancel();
      const std::string line = buffer.substr(0, n - 1);
      buffer.erase(0, n);
      const auto request = parseRequest(line);
      if (!request || !tokensEqual(request->token, state->options.token)) {
        state->log.write("refused a request without a valid token");
        break;  // no answer to an unauthenticated peer
      }
      bool close = false;
      const auto reply = handle(*state, *request, close) + "\n";
      co_await asio::async_write(socket, asio::buffer(reply), use_awaitable);
      if (close) {
        state->io->stop();  // other connections end with the process
        break;
      }
    }
  } catch (const std::system_error& e) {
    // Over-long lines, resets and idle time-outs all end up here.
    if (e.code() == asio::error::not_found) state->log.write("closed a connection: line too long");
  }
  idle.cancel();
  if (timedOut) state->log.write("closed an idle connection");
  asio::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

awaitable<void> acceptLoop(std::shared_ptr<ServerState> state) {
  auto executor = co_await asio::this_coro::executor;
  while (!state->stopping) {
    asio::error_code ec;
    tcp::socket socket =
        co_await state->acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (state->stopping || ec == asio::error::operation_aborted) break;
      continue;
    }
    if (state->connections >= state->options.maxConnections) {
      socket.close(ec);
      continue;
    }
    asio::co_spawn(executor, serveConnection(state, std::move(socket)), asio::detached);
  }
}

}  // namespace

void runControlServer(const ServerOptions& options, HelperLog& log,
                      const std::function<void()>& beforeStop) {
  asio::io_context io(1);
  auto state = std::make_shared<ServerState>(options, log, io, beforeStop);
  state->acceptor.assign(tcp::v4(), options.listenFd);
  state->signals.async_wait([state](const asio::error_code& ec, int sig) {
    if (ec) return;
    state->stop("signal " + std::to_string(sig));
    state->io->stop();
  });
  asio::co_spawn(io, acceptLoop(state), asio::detached);
  io.run();
}

}  // namespace orvik
