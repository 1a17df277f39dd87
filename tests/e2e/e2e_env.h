// What the end-to-end run needs around the application: the development service, the v2ray
// node servers of its seed, a local page that tells which node carried a request, and an HTTP
// client for the local mixed proxy. Everything listens on and talks to 127.0.0.1 only.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "loopback_kit.h"

namespace velmora::e2e {

using std::chrono::milliseconds;

using testkit::freePort;
using testkit::makeTempDir;
using testkit::readFile;
using testkit::waitForPort;
using testkit::writeFile;
// Nothing listens on 127.0.0.1:port (bindable with SO_REUSEADDR).
bool portFree(uint16_t port);
// The program on PATH, or empty.
std::string findProgram(const std::string& name);

// One node server of the seed. Its outgoing connections leave from `source`, so the page can
// tell which node carried a request.
struct Node {
  int id = 0;
  std::string tag;  // the inbound tag in the node config, e.g. "node-3-vless-tls"
  uint16_t port = 0;
  std::string source;  // 127.0.2.<id>
};

// The host name of the local page. It is not an address, so the core sends it through a node
// instead of straight to loopback; the node servers map it to 127.0.0.1.
inline constexpr const char* kPageHost = "page.velmora.test";

// The v2ray config for the nodes of the fixture: @CERT@/@KEY@ replaced, inbound ports moved to
// `ports` (node id -> port) when given, one freedom outbound per node leaving from its own
// source address, kPageHost resolved to 127.0.0.1 and an access log.
nlohmann::json nodeServerConfig(const std::string& fixtureText, const std::string& cert,
                                const std::string& key, const std::map<int, uint16_t>& ports,
                                const std::string& accessLog);
// The nodes a config made by nodeServerConfig serves.
std::vector<Node> nodesOf(const nlohmann::json& config);

// Sends SIGTERM to the process group of every running Process; safe in a signal handler.
void terminateChildrenFromSignal();

// A child process in its own process group; the group is terminated (then killed) on stop.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::string& logPath);
  ~Process() { stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  pid_t pid() const { return pid_; }
  bool running();
  void stop();

 private:
  pid_t pid_ = -1;
};

// Serves "/" (a page with the marker) and "/bytes/N"; remembers where each request came from.
class PageServer {
 public:
  explicit PageServer(std::string marker);
  ~PageServer();
  uint16_t port() const { return port_; }
  const std::string& marker() const { return marker_; }
  // Source addresses of the requests for "/", oldest first.
  std::vector<std::string> pageVisitors();

 private:
  void serve(int fd, std::string peer);
  std::string marker_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<std::string> visitors_;
};

struct Fetch {
  int status = 0;
  std::string body;
  std::string error;  // empty on a complete answer
  bool ok() const { return error.empty() && status == 200; }
};
// GET http://host:port/path through the plain-HTTP side of the proxy at 127.0.0.1:proxyPort.
Fetch fetchThroughProxy(uint16_t proxyPort, const std::string& host, uint16_t port,
                        const std::string& path, milliseconds limit);

struct StackOptions {
  std::string buildDir;   // holds bin/velmora-devservice
  std::string sourceDir;  // holds the node fixture
  std::string devDir;     // CA, server certificate and key from scripts/dev-env
  std::string appKey, apiSecret;
  // Use the development service and node servers that scripts/run started (fixed dev ports);
  // otherwise start both on free loopback ports with the seed's node ports moved to match.
  bool useRunning = false;
};

// The service, the node servers and the page, started in that order and stopped in reverse.
class Stack {
 public:
  explicit Stack(StackOptions options);
  ~Stack();
  // False with the reason in `error` when a part did not come up.
  bool start(std::string& error);
  // The service origin the application must use.
  std::string serviceOrigin() const;
  const std::vector<Node>& nodes() const { return nodes_; }
  PageServer& page() { return *page_; }
  // The node whose source address is `source`, or null.
  const Node* nodeFrom(const std::string& source) const;
  // The node servers' access log (what they accepted), for failure reports.
  std::string accessLog() const;
  const std::string& workDir() const { return work_; }
  // The service's log, where it "mails" e-mail codes.
  std::string serviceLog() const;
  // The devices table as the service's admin command lists it: one JSON object a device, with
  // its account's "uid" and its last "report" (null before any).
  std::vector<nlohmann::ordered_json> devices() const;
  // The development CA the service's certificate comes from.
  std::string caFile() const { return o_.devDir + "/ca.pem"; }
  // The node ids of each line of the seed the service serves.
  const std::map<std::string, std::vector<int>>& lineNodes() const { return lineNodes_; }

 private:
  bool startService(const std::map<int, uint16_t>& ports, std::string& error);
  bool startNodes(std::map<int, uint16_t>& ports, std::string& error);
  StackOptions o_;
  std::string work_;
  std::string db_;
  uint16_t httpsPort_ = 8443;
  std::vector<Node> nodes_;
  std::map<std::string, std::vector<int>> lineNodes_;
  std::unique_ptr<Process> service_;
  std::unique_ptr<Process> v2ray_;
  std::unique_ptr<PageServer> page_;
};

}  // namespace velmora::e2e
