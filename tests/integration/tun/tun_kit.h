#pragma once

// Scaffolding for the system-wide tunnel's end-to-end runs: two network namespaces joined by a
// veth pair ("client" and "world"), servers of our own inside "world" (an HTTP target and a DNS
// server that record who asked), a packet watch on the world's end of the veth, Debian's v2ray as
// the nodes, and the client's routing and DNS state as text. Addresses come only from the
// documentation ranges; nothing routes out of the two namespaces.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace velmora::tuntest {

// The two ends of the veth pair.
inline constexpr const char* kClientV4 = "192.0.2.2";
inline constexpr const char* kWorldV4 = "192.0.2.1";
inline constexpr const char* kClientV6 = "2001:db8:1::2";
inline constexpr const char* kWorldV6 = "2001:db8:1::1";
// Inside "world", on its loopback device: the nodes (inbound and outbound), the HTTP target and
// the DNS server, each on an address of its own so that a recorded source says who connected.
inline constexpr const char* kNodeV4 = "203.0.113.1";
inline constexpr const char* kTargetV4 = "198.51.100.80";
inline constexpr const char* kTargetV6 = "2001:db8:80::80";
inline constexpr const char* kDnsV4 = "198.51.100.53";
inline constexpr uint16_t kTargetPort = 80;
// The core's connection test goes to a port of its own, so that it never counts as a request.
inline constexpr uint16_t kProbePort = 8204;
// UDP echo on kTargetV4.
inline constexpr uint16_t kEchoPort = 7;
// The names the world's DNS server knows: the target (A kTargetV4, AAAA kTargetV6) and the nodes
// (A kNodeV4; also the name on the TLS nodes' certificate).
inline constexpr const char* kProbeName = "probe.test";
inline constexpr const char* kNodeName = "node.test";

struct CommandResult {
  int status = -1;     // exit status; -1 when the program could not run or was killed
  std::string output;  // standard output and error together
};
// Runs a program (absolute path, or found on PATH) without a shell; output captured.
CommandResult run(const std::vector<std::string>& argv);
// Same, and throws with the output when the exit status is not 0.
std::string runOrThrow(const std::vector<std::string>& argv);

// Two namespaces "<prefix>c-<pid>" and "<prefix>w-<pid>" with the veth pair, the world's
// addresses, the client's default routes towards the world, and /etc/netns/<client>/resolv.conf
// (so `ip netns exec <client>` puts it over /etc/resolv.conf; the world's one names the world's
// DNS server for the nodes' own lookups). The destructor ends every process
// still inside either namespace (all of them started by this run) and removes the namespaces and
// /etc/netns/<client>. Namespaces of this prefix left by a run whose process is gone are removed
// first.
class Namespaces {
 public:
  explicit Namespaces(const std::string& prefix);
  ~Namespaces();
  Namespaces(const Namespaces&) = delete;
  Namespaces& operator=(const Namespaces&) = delete;

  const std::string& client() const { return client_; }
  const std::string& world() const { return world_; }
  const std::string& clientVeth() const { return clientVeth_; }
  const std::string& worldVeth() const { return worldVeth_; }
  int clientFd() const { return clientFd_; }
  int worldFd() const { return worldFd_; }
  // The client's resolv.conf as the host sees it (the file that is bind-mounted in the client).
  std::string resolvConfPath() const;
  // argv prefixed with `ip netns exec <client|world>`.
  std::vector<std::string> inClient(std::vector<std::string> argv) const;
  std::vector<std::string> inWorld(std::vector<std::string> argv) const;

  static void removeStale(const std::string& prefix);

 private:
  void teardown() noexcept;
  std::string prefix_, client_, world_, clientVeth_, worldVeth_;
  int clientFd_ = -1, worldFd_ = -1;
};

// A socket created inside the namespace of nsFd (the calling thread's own namespace is left as it
// was); -1 with errno on failure.
int socketIn(int nsFd, int domain, int type);

// A TCP server on sockets that were made in some namespace; each connection on a thread of its
// own. The destructor stops accepting, shuts down the open connections and joins the threads.
class TcpServer {
 public:
  TcpServer(std::vector<int> listeners, std::function<void(int fd)> handle);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

 private:
  std::function<void(int)> handle_;
  std::vector<int> listeners_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::set<int> open_;
  std::vector<std::thread> acceptors_, workers_;
};

// Byte i of every body is i % kBodyPeriod: a lost, repeated or swapped chunk changes the bytes.
inline constexpr size_t kBodyPeriod = 251;
bool bodyIntact(const std::string& body, size_t expected);

// The HTTP target in "world": GET /bytes/N answers N body bytes, GET /generate_204 a 204, each on
// kTargetV4 and kTargetV6 port kTargetPort and kTargetV4 port kProbePort. Records every request.
class HttpTarget {
 public:
  struct Request {
    std::string source;  // peer address, no port
    std::string local;   // the address:port it came to
    std::string path;
  };
  explicit HttpTarget(int worldFd);
  std::vector<Request> requests() const;
  // Requests to kTargetPort only (the connection tests of the core go to kProbePort).
  std::vector<Request> targetRequests() const;

 private:
  void serve(int fd);
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::unique_ptr<TcpServer> server_;
};

// A UDP socket bound in the namespace of nsFd, served on a thread of its own: each datagram goes
// to `answer` with the sender's address, and what it returns (when anything) is sent back.
class UdpServer {
 public:
  using Answer = std::function<std::optional<std::string>(const std::string& datagram,
                                                          const std::string& from)>;
  UdpServer(int nsFd, const std::string& address, uint16_t port, Answer answer);
  ~UdpServer();
  UdpServer(const UdpServer&) = delete;
  UdpServer& operator=(const UdpServer&) = delete;

 private:
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread worker_;
};

// The DNS server in "world" on every address of its, UDP port 53: A/AAAA for kProbeName, A for
// kNodeName, NXDOMAIN for any other name. Records every query.
class DnsServer {
 public:
  struct Query {
    std::string source;
    std::string name;
    uint16_t type = 0;
  };
  explicit DnsServer(int worldFd);
  std::vector<Query> queries() const;

 private:
  std::optional<std::string> answer(const std::string& query, const std::string& from);
  mutable std::mutex mutex_;
  std::vector<Query> queries_;
  UdpServer server_;  // last: it stops before what it records into goes
};

// Answers every datagram to kTargetV4:kEchoPort with the same bytes; records each sender.
class UdpEcho {
 public:
  explicit UdpEcho(int worldFd);
  std::vector<std::string> sources() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> sources_;
  UdpServer server_;
};

// Sends one datagram from the namespace of nsFd and answers the first reply ("" on time-out).
std::string udpExchange(int nsFd, const std::string& address, uint16_t port,
                        const std::string& payload, std::chrono::milliseconds limit);

// From a thread inside the namespace of nsFd, keeps opening TCP connections to port kTargetPort
// and sending datagrams to kEchoPort of each address, a round every few milliseconds, until
// destroyed: traffic that is in flight while the state of the tunnel changes.
class BackgroundTraffic {
 public:
  BackgroundTraffic(int nsFd, std::vector<std::string> addresses);
  ~BackgroundTraffic();
  unsigned rounds() const { return rounds_.load(); }

 private:
  std::atomic<bool> stopping_{false};
  std::atomic<unsigned> rounds_{0};
  std::thread worker_;
};

// Every packet that arrives on the world's end of the veth (so: that left the client), read from a
// packet socket. A UDP marker sent from the client to the world's veth address and seen here
// proves that everything sent before it has been seen too (a veth keeps the order), so "nothing
// went there" is checked without waiting for a fixed time.
class PacketWatch {
 public:
  PacketWatch(int worldFd, const std::string& worldVeth);
  ~PacketWatch();
  // Packets seen so far whose destination address is `address` (text form, v4 or v6).
  size_t towards(const std::string& address) const;
  // Sends a marker over IPv4 and one over IPv6 from the client and waits until both are seen.
  bool sync(int clientFd, std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  void loop();
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, size_t> byDestination_;
  std::set<std::string> markers_;
  unsigned markerCount_ = 0;
  std::thread worker_;
};

// An HTTP GET from a socket made in the namespace of nsFd, to address:port (v4 or v6).
struct HttpResult {
  std::string error;  // empty when an answer came; else why not ("connect: ...")
  int status = 0;
  std::string body;
};
HttpResult httpGet(int nsFd, const std::string& address, uint16_t port, const std::string& path,
                   std::chrono::milliseconds limit);

// The nodes: one v2ray process per protocol in "world", listening on kNodeV4 and sending from it,
// each with an access log. TLS nodes carry a certificate for "node.test" and kNodeV4 from a
// throw-away CA (caFile), which the client must trust through SSL_CERT_FILE.
struct NodeKind {
  std::string name;  // "shadowsocks", "vmess", "vless", "trojan"
  uint16_t port = 0;
};
const std::vector<NodeKind>& nodeKinds();

class Nodes {
 public:
  Nodes(const Namespaces& ns, const std::string& dir);
  ~Nodes();
  const std::string& caFile() const { return caFile_; }
  // The profile's node outbound for this protocol, tagged "orvik-1"; server kNodeV4 or a name.
  std::string outboundJson(const std::string& kind, const std::string& server = kNodeV4) const;
  // Access-log lines of this node that name destination "host:port".
  std::vector<std::string> accepted(const std::string& kind, const std::string& destination) const;
  std::string logOf(const std::string& kind) const;

 private:
  std::string dir_, caFile_;
  std::vector<pid_t> pids_;
};

// The client's routing and DNS as text: `ip route`, `ip -6 route`, `ip rule`, `ip -6 rule` and the
// resolv.conf content.
struct NetworkState {
  std::string route4, route6, rule4, rule6, resolvConf;
  bool operator==(const NetworkState&) const = default;
};
NetworkState captureNetworkState(const Namespaces& ns);
std::string describe(const NetworkState& state);

// Polls `condition` every 20 ms until it holds or `limit` passes; answers the condition.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit);

}  // namespace velmora::tuntest
