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
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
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
// Where the packet watch's markers go: an address of nobody else's, beyond the client's subnet.
inline constexpr const char* kMarkerV4 = "198.51.100.9";
inline constexpr const char* kMarkerV6 = "2001:db8:9::9";
inline constexpr uint16_t kTargetPort = 80;
// The core's connection test goes to a port of its own, so that it never counts as a request.
inline constexpr uint16_t kProbePort = 8204;
// UDP echo on kTargetV4.
inline constexpr uint16_t kEchoPort = 7;
// The names the world's DNS server knows: the target (A kTargetV4, AAAA kTargetV6) and the nodes
// (A kNodeV4; also the name on the TLS nodes' certificate).
inline constexpr const char* kProbeName = "probe.test";
inline constexpr const char* kNodeName = "node.test";
// A host on the uplink's own subnet, as a printer or file share would be: a TCP server on the
// world's veth addresses.
inline constexpr uint16_t kLanPort = 8080;
// Where the development service is reached inside "world" (its API origin for the client).
inline constexpr const char* kServiceV4 = "198.51.100.44";
inline constexpr uint16_t kServicePort = 8443;
// The unprivileged user the probes run as, and the group of the ping sockets they open.
inline constexpr unsigned kNobody = 65534;
// A table of someone else's in the client ("table inet bystander"), made with the namespaces:
// whatever the helper does with its own table must leave this one as it is.
inline constexpr const char* kBystanderTable = "bystander";

struct CommandResult {
  int status = -1;     // exit status; -1 when the program could not run or was killed
  std::string output;  // standard output and error together
};
// Runs a program (absolute path, or found on PATH) without a shell; output captured.
CommandResult run(const std::vector<std::string>& argv);
// A program started with its standard input and output on pipes to us (`in`: we write, `out`: we
// read) and its standard error appended to `errorFile` (/dev/null when empty). Throws when it
// cannot start; the caller owns the descriptors and reaps the process.
struct PipedChild {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};
PipedChild spawnPiped(const std::vector<std::string>& argv, const std::string& errorFile = {});
// Same, and throws with the output when the exit status is not 0.
std::string runOrThrow(const std::vector<std::string>& argv);

// Two namespaces "<prefix>c-<pid>" and "<prefix>w-<pid>" with the veth pair, the world's
// addresses, the client's default routes towards the world, and /etc/netns/<client>/resolv.conf
// (so `ip netns exec <client>` puts it over /etc/resolv.conf; the world's one names the world's
// DNS server for the nodes' own lookups). The client also gets the bystander table and ping
// sockets for kNobody's group. The destructor ends every process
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

// The DNS server in "world" on every address of its (IPv4 and IPv6), UDP port 53: A/AAAA for
// kProbeName, A for kNodeName, NXDOMAIN for any other name. Records every query.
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
  // Last: they stop before what they record into goes.
  UdpServer server4_, server6_;
};

// Answers every datagram to kTargetV4 and kTargetV6 port kEchoPort with the same bytes; records
// each sender.
class UdpEcho {
 public:
  explicit UdpEcho(int worldFd);
  std::vector<std::string> sources() const;

 private:
  std::optional<std::string> echo(const std::string& datagram, const std::string& from);
  mutable std::mutex mutex_;
  std::vector<std::string> sources_;
  UdpServer server4_, server6_;
};

// Accepts TCP on address:port in the namespace of nsFd and joins each connection to toAddress:
// toPort there, byte for byte in both directions.
class TcpForward {
 public:
  TcpForward(int nsFd, const std::string& address, uint16_t port, const std::string& toAddress,
             uint16_t toPort);

 private:
  void join(int fd);
  int nsFd_;
  std::string toAddress_;
  uint16_t toPort_;
  std::unique_ptr<TcpServer> server_;
};

// Answers "lan" to every TCP connection on the world's veth addresses port kLanPort: the host on
// the client's own subnet that "Allow local network" is about.
class LanHost {
 public:
  explicit LanHost(int worldFd);
  size_t connections() const { return connections_.load(); }

 private:
  std::atomic<size_t> connections_{0};
  std::unique_ptr<TcpServer> server_;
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
// packet socket. A UDP marker sent from the client to kMarkerV4/kMarkerV6 and seen here proves
// that everything sent before it has been seen too (a veth keeps the order), so "nothing went
// there" is checked without waiting for a fixed time. The markers leave as the core's direct
// connections do, bound to the uplink and marked as the helper marks them, so they pass whatever
// the firewall blocks (which also shows that the mark lets such a socket out).
class PacketWatch {
 public:
  PacketWatch(int worldFd, const std::string& worldVeth, std::string clientVeth);
  ~PacketWatch();
  // Packets seen so far whose destination address is `address` (text form, v4 or v6).
  size_t towards(const std::string& address) const;
  // Packets of the IP protocol (IPPROTO_TCP, IPPROTO_UDP, IPPROTO_ICMP, IPPROTO_ICMPV6) towards
  // address:port; for ICMP the "port" is the message type.
  size_t towards(const std::string& address, int protocol, uint16_t port) const;
  // Packets of the IP protocol from source port `port` (ICMP: echo requests with that
  // identifier), wherever they went: a probe that binds a port of its own is counted exactly.
  size_t from(int protocol, uint16_t port) const;
  // Sends a marker over IPv4 and one over IPv6 from the client and waits until both are seen.
  bool sync(int clientFd, std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  void loop();
  int fd_ = -1;
  std::string clientVeth_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, size_t> byDestination_;
  std::map<std::tuple<std::string, int, uint16_t>, size_t> byDestinationPort_;
  std::map<std::pair<int, uint16_t>, size_t> bySourcePort_;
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

// The core's side of the helper's handover, done by the test: takes the device the helper offers
// on an abstract socket of the client's namespace, and later closes the tunnel in order, so that
// the time between the helper's answer to tun.open and the handover can be held open.
class DeviceTaker {
 public:
  explicit DeviceTaker(int clientFd);
  ~DeviceTaker();
  DeviceTaker(const DeviceTaker&) = delete;
  DeviceTaker& operator=(const DeviceTaker&) = delete;
  // Connects to @name and reads "OK tun" with the device attached; "" or what went wrong.
  std::string take(const std::string& name);
  // "close", then "OK closed"; "" or what went wrong.
  std::string close();

 private:
  int socket_ = -1, tun_ = -1, protect_ = -1;
};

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
  // A server certificate from the same CA for subjectAltName (e.g. "IP:198.51.100.44"); the
  // certificate and key files, named after `name`.
  std::pair<std::string, std::string> issue(const std::string& name,
                                            const std::string& subjectAltName) const;
  // The node's secret as a service hands it out: the password, or the UUID (vmess, vless).
  std::string credential(const std::string& kind) const;
  // The profile's node outbound for this protocol, tagged "orvik-1"; server kNodeV4 or a name.
  std::string outboundJson(const std::string& kind, const std::string& server = kNodeV4) const;
  // Access-log lines of this node that name destination "host:port".
  std::vector<std::string> accepted(const std::string& kind, const std::string& destination) const;
  std::string logOf(const std::string& kind) const;

 private:
  std::string dir_, caFile_;
  std::vector<pid_t> pids_;
};

// The development service in "world" (from programPath), serving a seed whose one free line holds
// our nodes of `kinds`. It may listen on loopback only, so it listens on the world's own
// 127.0.0.1 and a TcpForward makes it reachable at kServiceV4:kServicePort, with a certificate
// for that address from the nodes' CA. Its app key and secret are made for this run.
class WorldService {
 public:
  WorldService(const Namespaces& ns, const Nodes& nodes, const std::string& dir,
               const std::string& programPath, const std::vector<std::string>& kinds);
  ~WorldService();
  std::string origin() const;
  const std::string& appKey() const { return appKey_; }
  const std::string& apiSecret() const { return apiSecret_; }
  std::string log() const;

 private:
  std::string dir_, appKey_, apiSecret_;
  pid_t pid_ = -1;
  std::unique_ptr<TcpForward> forward_;
};

// systemd-resolved for real in the client, from an extracted Debian package under `root`
// (`dpkg-deb -x` of the systemd-resolved package that matches the installed libsystemd-shared;
// never installed: its maintainer scripts rewrite the machine's resolv.conf). It runs on a private
// system bus of its own; /run/systemd, /run/dbus, the user database (its user added) and /usr/bin
// (resolvectl added, where the helper runs it from) are replaced in this process's mount
// namespace only, which must not be the machine's (the tests run in one of their own through
// tests/support/netns/in_netns). Everything goes with the object.
class SystemdResolved {
 public:
  SystemdResolved(const Namespaces& ns, const std::string& root, const std::string& dir);
  ~SystemdResolved();
  SystemdResolved(const SystemdResolved&) = delete;
  SystemdResolved& operator=(const SystemdResolved&) = delete;
  // resolvectl with these arguments inside the client.
  CommandResult resolvectl(const std::vector<std::string>& arguments) const;
  // resolved's debug log: the bus calls it served.
  std::string log() const;

 private:
  void teardown() noexcept;
  const Namespaces& ns_;
  std::string dir_;
  std::vector<std::string> mounted_;  // undone last first
  pid_t bus_ = -1, resolved_ = -1;
};

// The client's routing, DNS and firewall as text: `ip route`, `ip -6 route`, `ip rule`,
// `ip -6 rule`, the resolv.conf content, `nft list tables` and the bystander table (without its
// counters).
struct NetworkState {
  std::string route4, route6, rule4, rule6, resolvConf, nftTables, bystander;
  bool operator==(const NetworkState&) const = default;
};
NetworkState captureNetworkState(const Namespaces& ns);
std::string describe(const NetworkState& state);
// How a failed comparison shows a state.
inline void PrintTo(const NetworkState& state, std::ostream* out) {
  *out << "\n" << describe(state);
}

// Polls `condition` every 20 ms until it holds or `limit` passes; answers the condition.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit);

}  // namespace velmora::tuntest
