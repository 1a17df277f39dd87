// One running core: it owns the mixed inbound, the outbound groups and their delay prober, the
// routing, the sessions of the mixed port and the tunnel, and the traffic counters, and serves
// what the C interface asks of them.
#pragma once

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <functional>
#include <list>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "delay_prober.hpp"
#include "log.hpp"
#include "mixed_inbound.hpp"
#include "outbound.hpp"
#include "outbound_groups.hpp"
#include "router.hpp"
#include "session.hpp"
#include "tun.hpp"
#include "udp.hpp"

namespace velmora::core {

class Core : public std::enable_shared_from_this<Core>, private MixedInbound::Owner {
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
  // Where faults go while the core runs: an alert and a message, both empty when the fault is
  // over. "NodeUnreachable": no node of the line answers; "WaitingForNetwork": the helper sees
  // no uplink at all; "HelperLost": the tunnel is gone.
  using FaultReport = std::function<void(const std::string& alert, const std::string& message)>;
  void setFaultReport(FaultReport report) { faultReport_ = std::move(report); }
  // The tunnel's device or the helper's connection that holds it ended without our stop.
  void tunnelLost(const std::string& why);
  // Binds the inbound and starts serving (and, with "enable-tun-service", takes the system-wide
  // tunnel from the helper: an error then begins with "tun: "); empty on success.
  std::string start();
  void stop();
  bool running() const { return running_; }

  nlohmann::ordered_json groups() const { return groups_.groups(); }
  std::string select(const std::string& group, const std::string& outbound) {
    return groups_.select(group, outbound);
  }
  // Tests the members of a group (or one node); completes when every test has finished.
  awaitable<std::string> urlTest(const std::string& group);
  const Counters& counters() const { return counters_; }
  uint16_t port() const { return inbound_.port(); }

 private:
  friend class Tunnel;
  // Lines about refusals come at most once per window, with a count of the ones held back.
  struct Throttle {
    Clock::time_point last{};
    size_t held = 0;
  };

  // The session bookkeeping the inbound and the tunnel share (MixedInbound::Owner).
  std::shared_ptr<const void> keepAlive() override { return shared_from_this(); }
  Admission admission() const override;
  void enter(Session& s) override;
  void leave(Session& s) override;
  void warnSessionCap() override;
  void warnUdpCap(const std::string& line) override { warnThrottled(udpCapLines_, line); }
  void warnAcceptError(const std::string& line) override { warnThrottled(acceptErrorLines_, line); }
  Route route(const Target& target) const override { return router_.route(target); }
  awaitable<std::unique_ptr<Stream>> dial(Session& s, const Target& target, Route route) override;
  awaitable<void> relay(Session& s, PlainStream& client, Stream& remote) override;
  UdpEnvironment udpEnvironment(uint64_t sessionId) override;

  // Closes handshakes that take too long and relays and associations that sit idle.
  awaitable<void> sweepLoop();
  // A tunnel connection the listener accepted: routed by byName (the destination's name when the
  // resolver gave it, else its address), dialled by name through a node and by address directly.
  // done runs when it is over.
  awaitable<void> serveTunnelFlow(tcp::socket socket, Target byName, Target byAddress,
                                  std::function<void()> done);
  std::string startTunnel();
  // The addresses of "service-endpoints", names resolved now; a name that does not resolve is
  // left out with a warn line.
  std::vector<tcp::endpoint> resolveServiceEndpoints();
  DialContext dialContext(BufferBudget* budget, Clock::duration timeout) const;
  // The helper moved the way out: later dials bind to the new devices, and what was bound to an
  // old one is closed, so its client dials again.
  void followUplink(const std::string& device4, const std::string& device6);
  void warnThrottled(Throttle& t, const std::string& line);
  // A node looks dead: tests the line's nodes at once, so that "auto" moves to one that answers.
  void checkNodes(const std::string& suspect);
  // One round of tests of every node, in the background.
  void testNodes();
  // After a round of delay tests: reports a line none of whose nodes answers, and its end.
  void nodesTested();
  // While no node answers: tests the line again, 5 s after the report and then twice as long
  // each time up to 30 s, so that a line that comes back is used without traffic to notice it.
  awaitable<void> recheckLoop();
  // Hands a fault (or its end) to the report channel while the core runs.
  void report(const std::string& alert, const std::string& message);
  // Posts the fault of the line that holds now, when it differs from the last one posted: no
  // network outranks a line that does not answer, which cannot be told without one.
  void reportLine();

  asio::io_context& io_;
  Log log_;
  CoreLimits limits_;
  CoreOptions options_;
  Router router_;
  std::unique_ptr<asio::ssl::context> tls_;
  BufferBudget budget_{kGrowthBudget};
  Counters counters_;
  OutboundGroups groups_;
  DelayProber prober_;
  MixedInbound inbound_;
  asio::steady_timer sweepTimer_;
  asio::steady_timer recheckTimer_;
  std::list<Session*> sessions_;
  size_t serving_ = 0;  // mixed-port sessions not refusing (the tunnel's are capped by its table)
  size_t refusing_ = 0;
  uint64_t nextSessionId_ = 1;
  Throttle sessionCapLines_, udpCapLines_, acceptErrorLines_, tunnelCapLines_, protectLines_;
  std::string helperDir_;
  uint16_t helperPort_ = 18120;
  std::string directDevice4_, directDevice6_;  // set while the tunnel is up
  std::shared_ptr<ProtectChannel> protect_;    // likewise, when the helper gave one
  std::shared_ptr<Tunnel> tunnel_;
  FaultReport faultReport_;
  DialWatch dialWatch_;
  unsigned testingNodes_ = 0;  // rounds of ours under way
  bool unreachable_ = false;   // no node answered the last round of tests
  bool waiting_ = false;       // the helper named no uplink: every node dial fails at once
  std::string lineFault_;      // the alert posted last for the line, empty for none
  bool running_ = false;
};

}  // namespace velmora::core
