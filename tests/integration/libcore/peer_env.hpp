// Test scaffolding for the core's interop tests: loopback ports, peer server processes, a
// throw-away CA, a local HTTP target and minimal SOCKS5 / HTTP proxy clients. Everything talks
// to 127.0.0.1 only.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_kit.h"

namespace velmora::test {

using testkit::boundLoopback;
using testkit::Child;
using testkit::connectLoopback;
using testkit::freePort;
using testkit::listenLoopback;
using testkit::localPort;
using testkit::readFile;
using testkit::waitForPort;
using testkit::writeFile;
inline std::string makeTempDir() { return testkit::makeTempDir("velmora-core"); }

// Replaces every ${NAME} with its value.
std::string render(std::string text, const std::map<std::string, std::string>& values);

// CA and a server certificate for DNS:node.test and IP:127.0.0.1, made with the openssl tool.
struct TestCa {
  std::string caFile, certFile, keyFile;
  static TestCa create(const std::string& dir);
};

// HTTP/1.1 target: GET /bytes/N answers N pattern bytes, /generate_204 answers 204; every answer
// closes the connection.
class HttpTarget {
 public:
  uint16_t port() const { return server_.port(); }
  int requests() const { return requests_.load(); }
  static std::string pattern(size_t n);

 private:
  void serve(int fd);
  std::atomic<int> requests_{0};
  testkit::ConnectionServer server_{[this](int fd) { serve(fd); }};
};

struct Exchange {
  bool connected = false;  // the proxy accepted the request (SOCKS reply 0 / HTTP 200 for CONNECT)
  int status = 0;          // HTTP status of the target's answer, 0 when none
  std::string body;
  size_t bytesSent = 0;      // what the client wrote after the proxy handshake
  size_t bytesReceived = 0;  // what the client read after the proxy handshake
  std::string error;
};

enum class ProxyMode { Socks5, HttpConnect, HttpPlain };

// Sends "GET path" to 127.0.0.1:targetPort through the mixed port and reads until the end.
Exchange fetchThrough(ProxyMode mode, uint16_t proxyPort, uint16_t targetPort,
                      const std::string& path, std::chrono::milliseconds limit);

// Answers every datagram on 127.0.0.1 with "echo:" and the datagram.
class UdpEcho {
 public:
  UdpEcho();
  ~UdpEcho();
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread worker_;
};

// A SOCKS5 UDP association through the mixed port, held open while the object lives.
class UdpAssociationClient {
 public:
  explicit UdpAssociationClient(uint16_t proxyPort);
  ~UdpAssociationClient();
  bool ok() const { return relayPort_ != 0; }
  uint16_t relayPort() const { return relayPort_; }
  // Sends payload for 127.0.0.1:targetPort from the given socket (0: the association's own)
  // and waits for a datagram back from that port; returns the SOCKS header's port and the
  // payload, or an empty payload on time-out.
  struct Reply {
    uint16_t fromPort = 0;
    std::string payload;
  };
  Reply exchange(uint16_t targetPort, const std::string& payload, std::chrono::milliseconds limit,
                 int fromFd = -1);
  // Sends payload for 127.0.0.1:targetPort without waiting for an answer.
  void send(uint16_t targetPort, const std::string& payload, int fromFd = -1);
  // A second socket on 127.0.0.1, another sender port on the same host.
  int otherSocket();

 private:
  int control_ = -1;
  int udp_ = -1;
  int other_ = -1;
  uint16_t relayPort_ = 0;
};

// Collects what the core posts, per port.
class PostCollector {
 public:
  static PostCollector& instance();
  static bool post(void* context, int64_t port, const char* text);
  std::vector<std::string> messages(int64_t port);
  void clear(int64_t port);
  // Waits until pred holds for the messages of port; false on time-out.
  bool waitFor(int64_t port, const std::function<bool(const std::vector<std::string>&)>& pred,
               std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int64_t, std::vector<std::string>> messages_;
};

}  // namespace velmora::test
