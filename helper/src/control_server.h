// The control port: authenticated line requests on the loopback address.
#pragma once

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
};

// Serves until an authenticated "exit" or SIGTERM/SIGINT; `beforeStop` runs once the listener
// is closed.
void runControlServer(const ServerOptions& options, HelperLog& log,
                      const std::function<void()>& beforeStop);

}  // namespace orvik
