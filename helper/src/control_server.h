// The control port: authenticated line requests on the loopback address.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace orvik {

class HelperLog;

struct ServerOptions {
  int listenFd = -1;  // a bound, listening IPv4 socket
  unsigned short port = 0;
  std::string token;
  std::chrono::steady_clock::time_point started;
  std::chrono::seconds idleTimeout{30};
  // The first request (and so the token) must come this soon after the connection.
  std::chrono::milliseconds firstRequestTimeout{2000};
  // Only the served user and root are served; each of them on at most maxPerUser connections,
  // so neither can take the other's slots.
  std::size_t maxConnections = 32;
  std::size_t maxPerUser = 16;
  uid_t peerUid = 0;  // who may control the helper and take the tunnel's device besides root
};

// Takes over what a crash of an earlier run left, runs `ready`, then serves until an
// authenticated "exit" or SIGTERM/SIGINT. Either first undoes the tunnel, then `beforeStop` runs
// once the listener is closed.
void runControlServer(const ServerOptions& options, HelperLog& log,
                      const std::function<void()>& ready, const std::function<void()>& beforeStop);

}  // namespace orvik
