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
  std::size_t maxConnections = 32;
  uid_t peerUid = 0;  // who may take the tunnel's device besides root
};

// Takes over what a crash of an earlier run left, runs `ready`, then serves until an
// authenticated "exit" or SIGTERM/SIGINT. Either first undoes the tunnel, then `beforeStop` runs
// once the listener is closed.
void runControlServer(const ServerOptions& options, HelperLog& log,
                      const std::function<void()>& ready, const std::function<void()>& beforeStop);

}  // namespace orvik
