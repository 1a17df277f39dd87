#pragma once

// Small pieces the process-level tests share: loopback sockets and ports, files, and a
// throw-away directory. No Qt, so the core's interop tests can use it too.

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testkit {

// 127.0.0.1:port as a socket address.
sockaddr_in loopbackAddress(uint16_t port);
// A socket of the type (SOCK_STREAM, SOCK_DGRAM) bound to 127.0.0.1 on a port the system picks.
int boundLoopback(int type);
// A TCP socket listening on 127.0.0.1; -1 on failure.
int listenLoopback(int backlog);
uint16_t localPort(int fd);
// A TCP connection to 127.0.0.1:port; -1 when refused.
int connectLoopback(uint16_t port);
// A loopback port that was free a moment ago; throws when none can be had.
uint16_t freePort();
// Waits until something accepts connections on 127.0.0.1:port.
bool waitForPort(uint16_t port, std::chrono::milliseconds limit);

// Both throw when the file cannot be read or written.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
// A new directory "<TMPDIR or /tmp>/<prefix>-XXXXXX".
std::string makeTempDir(const std::string& prefix);

// The user and system CPU seconds a process has used so far (from /proc); NaN once it is gone.
double processCpuSeconds(pid_t pid);

// A child process (found on PATH) with standard input from /dev/null and its output in a log
// file; stopped on destruction: SIGTERM, then SIGKILL when it has not ended within two seconds.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& logPath);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  // False once the process has ended, by itself or through terminate().
  bool alive();
  void terminate();

 private:
  pid_t pid_ = -1;
};

// A TCP server on 127.0.0.1 that serves each connection on a thread of its own: handle(fd) has
// the connection until it returns, then the server closes it. Destruction stops accepting, shuts
// down every open connection (and every socket passed to track) and joins all threads. Declare it
// after whatever handle uses, so that it goes first.
class ConnectionServer {
 public:
  explicit ConnectionServer(std::function<void(int fd)> handle);
  ~ConnectionServer();
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;
  uint16_t port() const { return port_; }
  // Another socket a handler opened, shut down with the server; untrack it before closing it.
  void track(int fd);
  void untrack(int fd);

 private:
  std::function<void(int)> handle_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::set<int> open_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace velmora::testkit
