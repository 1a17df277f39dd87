// One running core: the mixed inbound on loopback, routing, the "select" and "auto" groups and
// their delay tests, and the traffic counters.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "log.hpp"
#include "outbound.hpp"
#include "router.hpp"
#include "tun.hpp"
#include "udp.hpp"

namespace velmora::core {

// What the mixed port lets any local process hold. Over a cap, new clients get the SOCKS or HTTP
// failure answer while existing ones go on.
constexpr size_t kMaxSessions = 1024;  // connections in handshake or relaying, UDP control included
constexpr size_t kMaxRefusing = 64;    // refusals being answered at once; beyond, closed unanswered
constexpr size_t kMaxUdpAssociations = 32;  // each holds up to four 64 KiB datagram buffers
// An established relay with no byte either way for this long is closed. The minimum a NAT must
// keep an idle TCP mapping (RFC 5382): an idle SSH session without keep-alives survives here as
// long as behind any compliant router, and dead peers' sessions do not pile up for ever.
constexpr Clock::duration kRelayIdle = std::chrono::minutes(2 * 60 + 4);
// A UDP association with no datagram for this long is closed (RFC 4787's recommended mapping
// time-out), and its control connection with it.
constexpr Clock::duration kUdpIdle = std::chrono::minutes(5);
// Accept errors (out of descriptors) are retried after a pause that doubles up to the maximum.
constexpr Clock::duration kAcceptBackoffFirst = std::chrono::milliseconds(10);
constexpr Clock::duration kAcceptBackoffMax = std::chrono::seconds(1);

// Descriptors left to the host application and the core's own files when the caps are fitted to
// the process's descriptor limit.
constexpr size_t kReservedDescriptors = 256;
// What one UDP association may hold at most: its relay socket, direct IPv4 and IPv6 sockets, a
// shadowsocks or trojan socket, and a stream per destination.
constexpr size_t kDescriptorsPerAssociation = 4 + UdpAssociation::kMaxStreams;

struct CoreLimits {
  size_t maxSessions = kMaxSessions;
  size_t maxRefusing = kMaxRefusing;
  size_t maxUdpAssociations = kMaxUdpAssociations;
  Clock::duration relayIdle = kRelayIdle;
  Clock::duration udpIdle = kUdpIdle;
  Clock::duration acceptBackoffFirst = kAcceptBackoffFirst;
  Clock::duration acceptBackoffMax = kAcceptBackoffMax;
  // The tunnel's: address-rewriting entries (no descriptor of ours until the listener accepts
  // one, which then counts as a session) and UDP flows.
  size_t maxTunnelFlows = kMaxTunnelFlows;
  size_t maxTunnelUdpFlows = kMaxTunnelUdpFlows;

  // The caps above, lowered so that sessions (two descriptors each, tunnel connections
  // included), UDP associations and the tunnel's UDP flows together stay within descriptorLimit:
  // with the common soft limit of 1024, a flood of local clients or of tunnel flows must run
  // into the caps, not into a process out of descriptors. SOCKS UDP gets a quarter at most, the
  // tunnel's UDP flows an eighth.
  static CoreLimits forDescriptors(size_t descriptorLimit);
};

struct Counters {
  std::atomic<uint64_t> uplink{0};
  std::atomic<uint64_t> downlink{0};
  std::atomic<int64_t> connectionsIn{0};
  std::atomic<int64_t> connectionsOut{0};
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(asio::io_context& io, CoreOptions options, std::vector<NodeConfig> nodes,
       const GeoIpDatabase* geoV4, const GeoIpDatabase* geoV6, std::function<void()> groupsChanged,
       Log log = Log(), CoreLimits limits = {});
  ~Core();

  // Where the tunnel helper's token lies and its control port, for "enable-tun-service".
  void setTunnelHelper(std::string workingDir, uint16_t port) {
    helperDir_ = std::move(workingDir);
    helperPort_ = port;
  }
  // Binds the inbound and starts serving (and, with "enable-tun-service", takes the system-wide
  // tunnel from the helper: an error then begins with "tun: "); empty on success.
  std::string start();
  void stop();
  bool running() const { return running_; }

  nlohmann::ordered_json groups() const;
  std::string select(const std::string& group, const std::string& outbound);
  // Tests the members of a group (or one node); completes when every test has finished.
  awaitable<std::string> urlTest(const std::string& group);
  const Counters& counters() const { return counters_; }
  uint16_t port() const { return boundPort_; }

 private:
  friend class Tunnel;
  // One client connection, registered while it lives so that stop() and the idle sweep reach it.
  struct Session {
    uint64_t id = 0;
    bool refusing = false;  // over the cap: answered with a failure, never served
    std::string via = "-";  // "direct" or the node's tag once dialled, for the log
    PlainStream* client = nullptr;
    Stream* remote = nullptr;
    std::shared_ptr<UdpAssociation> udp;
    Clock::time_point lastActive;
    Clock::time_point handshakeUntil = Clock::time_point::max();
  };
  // Lines about refusals come at most once per window, with a count of the ones held back.
  struct Throttle {
    Clock::time_point last{};
    size_t held = 0;
  };

  awaitable<void> acceptLoop();
  awaitable<void> sweepLoop();
  awaitable<void> session(tcp::socket socket);
  // A UDP ASSOCIATE request answers with a bound association in s.udp and no stream.
  awaitable<std::unique_ptr<Stream>> socksHandshake(Session& s);
  // Relays the association's datagrams for as long as the control connection stays open.
  awaitable<void> holdAssociation(Session& s);
  UdpEnvironment udpEnvironment(uint64_t sessionId);
  awaitable<std::unique_ptr<Stream>> httpHandshake(Session& s);
  // Sets s.via; failures are logged and come back as null.
  awaitable<std::unique_ptr<Stream>> dialRoute(Session& s, const Target& target, Route route);
  // Relays until both directions end; s.remote is set meanwhile.
  awaitable<void> relay(Session& s, PlainStream& client, Stream& remote);
  // A tunnel connection the listener accepted: routed by byName (the destination's name when the
  // resolver gave it, else its address), dialled by name through a node and by address directly.
  // done runs when it is over.
  awaitable<void> serveTunnelFlow(tcp::socket socket, Target byName, Target byAddress,
                                  std::function<void()> done);
  std::string startTunnel();
  DialContext dialContext(BufferBudget* budget, Clock::duration timeout) const;
  void warnThrottled(Throttle& t, const std::string& line);
  void warnSessionCap();
  awaitable<void> periodicTests();
  awaitable<void> testNodes(std::vector<size_t> which);
  awaitable<uint16_t> measure(size_t index);
  const NodeConfig* selectedNode() const;
  void pickAuto();

  asio::io_context& io_;
  Log log_;
  CoreLimits limits_;
  CoreOptions options_;
  std::vector<NodeConfig> nodes_;
  std::vector<uint16_t> delays_;  // per node, 0 = none
  size_t autoIndex_ = 0;
  std::string selectChoice_ = "auto";
  std::optional<HttpUrl> testUrl_;
  Router router_;
  std::function<void()> groupsChanged_;
  std::unique_ptr<asio::ssl::context> tls_;
  BufferBudget budget_{kGrowthBudget};
  tcp::acceptor acceptor_;
  asio::steady_timer testTimer_;
  asio::steady_timer acceptTimer_;
  asio::steady_timer sweepTimer_;
  std::list<Session*> sessions_;
  size_t serving_ = 0;  // sessions not refusing
  size_t refusing_ = 0;
  size_t udpAssociations_ = 0;
  uint64_t nextSessionId_ = 1;
  Throttle sessionCapLines_, udpCapLines_, acceptErrorLines_, tunnelCapLines_;
  std::string helperDir_;
  uint16_t helperPort_ = 18120;
  std::string directDevice4_, directDevice6_;  // set while the tunnel is up
  std::shared_ptr<Tunnel> tunnel_;
  Counters counters_;
  uint16_t boundPort_ = 0;
  bool running_ = false;
};

}  // namespace velmora::core
