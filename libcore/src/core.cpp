#include "core.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <cerrno>

#include "helper_link.hpp"

namespace velmora::core {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr auto kDialLimit = 10s;

// Copies one direction until its end. A failure closes both sides and is kept in failure for the
// log (the first one wins: the other direction then fails only because of it).
// ended counts the directions that are over: the last one need not half-close what is about to
// be closed whole.
awaitable<void> pump(Stream& from, Stream& to, std::atomic<uint64_t>& counter,
                     Clock::time_point& lastActive, std::string& failure, int& ended) {
  try {
    for (;;) {
      ByteView data = co_await from.read();
      // An empty view is the end of the stream, not a pause.
      if (data.empty()) break;
      // Both pumps stamp the same time, so traffic in one direction keeps the whole session alive.
      // The stamp precedes the write, so a write stuck for longer than relayIdle counts as idle.
      lastActive = Clock::now();
      co_await to.write(data.data(), data.size());
      counter.fetch_add(data.size(), std::memory_order_relaxed);
    }
    // The first direction to end raises ended to 1 and half-closes its receiver, while the other
    // may go on; the second makes it 2 and skips that. If finish() throws, the catch below closes
    // both sides.
    if (++ended < 2) co_await to.finish();
  } catch (const std::exception& e) {
    if (failure.empty()) failure = e.what();
    // The exception stops here, so the && in relay() sees a normal return and cancels nothing.
    // Closing both streams is what ends the other pump.
    from.close();
    to.close();
  }
}

}  // namespace

Core::Core(asio::io_context& io, CoreOptions options, std::vector<NodeConfig> nodes,
           const GeoIpDatabase* geoV4, const GeoIpDatabase* geoV6,
           std::function<void()> groupsChanged, Log log, CoreLimits limits)
    : io_(io),
      log_(std::move(log)),
      limits_(limits),
      options_(std::move(options)),
      router_(options_, geoV4, geoV6),
      tls_(makeClientTlsContext()),
      groups_(std::move(nodes),
              [this, changed = std::move(groupsChanged)] {
                changed();
                nodesTested();
              }),
      prober_(io, log_, options_, groups_, tls_.get(), &budget_),
      inbound_(io, *this, log_, limits_, counters_),
      sweepTimer_(io),
      recheckTimer_(io),
      dialWatch_(groups_.nodes().size()) {
  // The tests' connections to the nodes must not enter the tunnel either.
  prober_.setEgress([this](DialContext& ctx) {
    ctx.directDevice4 = directDevice4_;
    ctx.directDevice6 = directDevice6_;
  });
}

Core::~Core() = default;

std::string Core::start() {
  // The clash API is never opened: it would be an unauthenticated local control port.
  std::string error = inbound_.bind(options_.mixedPort);
  if (!error.empty()) return error;
  running_ = true;
  if (options_.enableTunService) {
    error = startTunnel();
    if (!error.empty()) {
      running_ = false;
      inbound_.stop();
      directDevice4_.clear();
      directDevice6_.clear();
      protect_.reset();
      return "tun: " + error;
    }
  }
  auto self = shared_from_this();
  inbound_.start();
  prober_.hold(waiting_);
  prober_.start(self);
  // After the "Started" of the start itself.
  if (waiting_) asio::post(io_, [self] { self->reportLine(); });
  asio::co_spawn(io_, sweepLoop(), asio::detached);
  return {};
}

void Core::stop() {
  if (!running_) return;
  running_ = false;
  inbound_.stop();
  if (tunnel_) {
    tunnel_->stop();
    tunnel_.reset();
  }
  protect_.reset();
  prober_.stop();
  sweepTimer_.cancel();
  recheckTimer_.cancel();
  for (Session* s : sessions_) {
    if (s->client != nullptr) s->client->close();
    if (s->remote != nullptr) s->remote->close();
  }
}

// An empty answer means the group exists and its test was run; the measurements do not come back
// through here.
awaitable<std::string> Core::urlTest(const std::string& group) {
  auto which = groups_.members(group);
  if (!which) co_return "unknown group \"" + group + "\"";
  co_await prober_.test(std::move(*which), shared_from_this());
  co_return std::string();
}

void Core::report(const std::string& alert, const std::string& message) {
  if (running_ && faultReport_) faultReport_(alert, message);
}

void Core::tunnelLost(const std::string& why) { report("HelperLost", why); }

void Core::checkNodes(const std::string& suspect) {
  if (testingNodes_ > 0 || !running_) return;
  log_.write(LogLevel::Warn,
             "dials through " + suspect + " keep failing: testing the line's nodes");
  testNodes();
}

void Core::testNodes() {
  ++testingNodes_;
  auto self = shared_from_this();
  asio::co_spawn(
      io_,
      [self]() -> awaitable<void> {
        try {
          co_await self->prober_.test({}, self);
        } catch (const std::exception& e) {
          self->log_.write(LogLevel::Warn, std::string("testing the nodes failed: ") + e.what());
        }
        --self->testingNodes_;
      },
      asio::detached);
}

void Core::nodesTested() {
  const std::optional<bool> answering = groups_.answering();
  // Without an uplink every test fails, which says nothing about the line.
  if (!running_ || waiting_ || !answering || *answering != unreachable_) return;
  unreachable_ = !*answering;
  if (unreachable_) {
    log_.write(LogLevel::Warn, "no node of the line answers");
    asio::co_spawn(io_, recheckLoop(), asio::detached);
  } else {
    const NodeConfig* node = groups_.selected();
    log_.write(LogLevel::Info, "the line answers again through " + (node ? node->tag : "-"));
  }
  reportLine();
}

void Core::reportLine() {
  const char* fault = waiting_ ? "WaitingForNetwork" : unreachable_ ? "NodeUnreachable" : "";
  if (lineFault_ == fault) return;
  lineFault_ = fault;
  if (waiting_) {
    report(fault, "no network: waiting for one");
  } else if (unreachable_) {
    report(fault, "no node of the line answers");
  } else {
    report({}, {});
  }
}

awaitable<void> Core::recheckLoop() {
  // The schedule of the app's own reconnect loop while offline: 5, 10, 20, then every 30 s.
  constexpr auto kFirst = 5s;
  constexpr auto kLongest = 30s;
  auto self = shared_from_this();
  for (auto pause = Clock::duration(kFirst); running_ && unreachable_;
       pause = std::min<Clock::duration>(pause * 2, kLongest)) {
    recheckTimer_.expires_after(pause);
    asio::error_code ec;
    co_await recheckTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!running_ || !unreachable_) break;
    // Failed dials started a round already; without a network the line cannot be tested, and
    // the uplink's return starts a round of its own.
    if (testingNodes_ > 0 || waiting_) continue;
    ++testingNodes_;
    try {
      co_await prober_.test({}, self);
    } catch (const std::exception& e) {
      log_.write(LogLevel::Warn, std::string("testing the nodes failed: ") + e.what());
    }
    --testingNodes_;
  }
}

void Core::warnThrottled(Throttle& t, const std::string& line) {
  constexpr auto kWindow = std::chrono::seconds(10);
  auto now = Clock::now();
  // A default time marks that nothing was written yet, so the first line passes. With lines at 0,
  // 3, 7 and 12 seconds, the first is written, two are held, and the fourth is written with "2
  // more". Held lines are reported only when a later line gets through.
  if (t.last != Clock::time_point{} && now - t.last < kWindow) {
    ++t.held;
    return;
  }
  std::string text = line;
  if (t.held > 0) text += " (" + std::to_string(t.held) + " more since the last such line)";
  log_.write(LogLevel::Warn, text);
  t.last = now;
  t.held = 0;
}

void Core::warnSessionCap() {
  warnThrottled(sessionCapLines_, "session limit of " + std::to_string(limits_.maxSessions) +
                                      " reached: refusing new clients");
}

// Refusals have their own count, so they take no serving slots. With maxSessions 100 and
// maxRefusing 10, the 101st client is refused, and once 10 refusals are under way the next is
// dropped.
MixedInbound::Owner::Admission Core::admission() const {
  if (serving_ < limits_.maxSessions) return Admission::Serve;
  return refusing_ < limits_.maxRefusing ? Admission::Refuse : Admission::Drop;
}

void Core::enter(Session& s) {
  s.id = nextSessionId_++;
  if (!s.tunnel) ++(s.refusing ? refusing_ : serving_);
  sessions_.push_back(&s);
}

void Core::leave(Session& s) {
  if (!s.tunnel) --(s.refusing ? refusing_ : serving_);
  // The caps bound the list: a scan costs less than the session's own last system call.
  sessions_.remove(&s);
}

awaitable<void> Core::sweepLoop() {
  auto self = shared_from_this();
  const auto shortest = std::min({limits_.relayIdle, limits_.udpIdle, kRefusalLimit});
  // A quarter of the shortest limit, kept between 10 ms and 1 s: a shortest limit of 2 s gives 500
  // ms, one of 60 s gives 1 s. A session can outlast its limit by about one such step.
  const auto every = std::clamp<Clock::duration>(shortest / 4, std::chrono::milliseconds(10),
                                                 std::chrono::seconds(1));
  while (running_) {
    sweepTimer_.expires_after(every);
    asio::error_code ec;
    co_await sweepTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!running_) break;
    const auto now = Clock::now();
    for (Session* s : sessions_) {
      if (now >= s->handshakeUntil) {
        log_.at(LogLevel::Debug,
                [&] { return "session " + std::to_string(s->id) + ": handshake took too long"; });
        s->client->close();
        // Pushes the deadline out of reach, so that a session still unwinding is not closed and
        // logged again at the next sweep.
        s->handshakeUntil = Clock::time_point::max();
        continue;
      }
      // A session with neither a remote nor UDP, such as one still dialling, is not judged idle;
      // the dial has its own limit.
      bool idle = false;
      if (s->remote != nullptr) {
        idle = now - s->lastActive >= limits_.relayIdle;
      } else if (s->udp) {
        idle = now - std::max(s->lastActive, s->udp->lastActive()) >= limits_.udpIdle;
      }
      if (!idle) continue;
      log_.at(LogLevel::Debug, [&] {
        return "session " + std::to_string(s->id) + " via " + s->via + ": closed after being idle";
      });
      // The session's own coroutine sees the closed streams and cleans up.
      s->client->close();
      if (s->remote != nullptr) s->remote->close();
    }
  }
}

awaitable<void> Core::relay(Session& s, PlainStream& client, Stream& remote) {
  // Published so that the sweep and stop() can close it. The caller owns the stream, so the
  // pointer is cleared again below before the caller can destroy it.
  s.remote = &remote;
  // Restarts the idle clock, so time spent dialling does not count against the relay.
  s.lastActive = Clock::now();
  CountGuard out(counters_.connectionsOut);
  std::string failure;
  int ended = 0;
  co_await (pump(client, remote, counters_.uplink, s.lastActive, failure, ended) &&
            pump(remote, client, counters_.downlink, s.lastActive, failure, ended));
  s.remote = nullptr;
  if (!failure.empty()) {
    log_.at(LogLevel::Debug, [&] {
      return "session " + std::to_string(s.id) + " via " + s.via + ": relay ended: " + failure;
    });
  }
}

awaitable<void> Core::serveTunnelFlow(tcp::socket socket, Target byName, Target byAddress,
                                      std::function<void()> done) {
  auto self = shared_from_this();
  struct Finally {
    std::function<void()>& f;
    ~Finally() { f(); }
  } finally{done};
  // The tunnel's flow cap bounds these at the SYN, apart from the mixed port's sessions.
  if (!running_) {
    resetAndClose(socket);
    co_return;
  }
  CountGuard in(counters_.connectionsIn);
  const int fd = socket.native_handle();
  auto client = std::make_unique<PlainStream>(std::make_unique<TcpTransport>(std::move(socket)),
                                              BufferSizes{kClientBufferSize});
  Session s;
  s.tunnel = true;
  s.client = client.get();
  s.lastActive = Clock::now();
  enter(s);
  bool relayed = false;
  try {
    const Route route = router_.route(byName);
    if (route != Route::Block) {
      // A name the resolver answered directly is dialled at the address it gave: asking the
      // system resolver again would only come back through the tunnel.
      auto remote = co_await dial(s, route == Route::Direct ? byAddress : byName, route);
      if (remote && running_) {
        relayed = true;
        co_await relay(s, *client, *remote);
      }
    }
  } catch (const std::exception& e) {
    log_.at(LogLevel::Debug,
            [&] { return "session " + std::to_string(s.id) + " via " + s.via + ": " + e.what(); });
  }
  // Blocked or not reachable: the application sees a reset, as from a refusing host.
  if (!relayed) setResetOnClose(fd);
  client->close();
  leave(s);
}

DialContext Core::dialContext(BufferBudget* budget, Clock::duration timeout) const {
  DialContext ctx{tls_.get(), timeout, budget, options_.ipv6Mode};
  ctx.directDevice4 = directDevice4_;
  ctx.directDevice6 = directDevice6_;
  ctx.protect = protect_;
  return ctx;
}

void Core::followUplink(const std::string& device4, const std::string& device6) {
  if (device4 == directDevice4_ && device6 == directDevice6_) {
    // Only the gateway moved: the sockets stay bound to the right device.
    log_.write(LogLevel::Info, "the way out moved on the same uplink");
    return;
  }
  log_.write(LogLevel::Info, "the uplink is now " + device4 + " / " + device6 +
                                 ": connections are closed to be dialled anew");
  directDevice4_ = device4;
  directDevice6_ = device6;
  // The sessions' own coroutines see the closed streams and clean up.
  for (Session* s : sessions_) {
    if (s->remote == nullptr && !s->udp) continue;
    s->client->close();
    if (s->remote != nullptr) s->remote->close();
  }
  if (tunnel_) tunnel_->dropUdpFlows();
  // Tests under way ran on the old way out.
  prober_.forget();
  const bool none = device4 == "-" && device6 == "-";
  if (none != waiting_) {
    waiting_ = none;
    prober_.hold(waiting_);
    if (waiting_) log_.write(LogLevel::Warn, "no network: node tests wait for an uplink");
    reportLine();
  }
  // What the line answers on the new way out: "auto" picks anew, and a line reported as not
  // answering is known again at once.
  if (!waiting_) testNodes();
}

std::vector<tcp::endpoint> Core::resolveServiceEndpoints() {
  // Every address a name has (of the families in use): the host may connect to any of them.
  std::vector<std::vector<tcp::endpoint>> perName;
  for (const auto& target : options_.serviceEndpoints) {
    if (target.ip) {
      perName.push_back({tcp::endpoint(*target.ip, target.port)});
      continue;
    }
    asio::error_code ec;
    tcp::resolver resolver(io_);
    auto results = resolver.resolve(target.host, std::to_string(target.port), ec);
    perName.push_back(ec ? std::vector<tcp::endpoint>{}
                         : endpointsFor<tcp::endpoint>(results, options_.ipv6Mode));
    if (perName.back().empty()) {
      log_.write(LogLevel::Warn, "service endpoint " + target.text() +
                                     " does not resolve: the firewall will not let it out while "
                                     "the tunnel is blocked");
    }
  }
  size_t left = 0;
  auto out = serviceAddresses(perName, kMaxServiceEndpoints, left);
  if (left > 0) {
    log_.write(LogLevel::Warn, std::to_string(left) + " service addresses beyond the helper's " +
                                   std::to_string(kMaxServiceEndpoints) + " are left out");
  }
  return out;
}

std::string Core::startTunnel() {
  if (options_.ipv6Mode != IpMode::Ipv4Only && options_.mtu < 1280) {
    return "an mtu below 1280 leaves no IPv6: set \"ipv6-mode\" to \"ipv4_only\" or raise it";
  }
  // Node names are resolved once, before the routes change; later dials use these addresses
  // (TLS still checks the name).
  for (auto& node : groups_.nodes()) {
    asio::error_code ec;
    asio::ip::make_address(node.server, ec);
    if (!ec) continue;
    tcp::resolver resolver(io_);
    auto results = resolver.resolve(node.server, std::to_string(node.port), ec);
    auto endpoints =
        ec ? std::vector<tcp::endpoint>{} : endpointsFor<tcp::endpoint>(results, options_.ipv6Mode);
    if (endpoints.empty()) return "cannot resolve the address of node \"" + node.tag + "\"";
    if (node.serverName.empty()) node.serverName = node.server;
    node.server = endpoints.front().address().to_string();
  }
  const auto service = resolveServiceEndpoints();
  const std::vector<std::string> upstream = systemNameServers();

  std::string error;
  const std::string token = readHelperToken(helperDir_, error);
  if (token.empty()) return error;
  const TunOpenRequest request = tunOpenRequest(groups_.nodes(), service, options_);
  auto answer = requestTunnel(helperPort_, token, request, error);
  if (!answer) return error;
  if (!answer->ok) {
    return "the helper refused the tunnel (" + answer->code + ")" +
           (answer->text.empty() ? "" : ": " + answer->text);
  }
  auto field = [&](const char* key) {
    auto it = answer->fields.find(key);
    return it == answer->fields.end() ? std::string() : it->second;
  };
  auto address = [&](const char* key, bool v6) -> std::optional<IpAddr> {
    std::string text = field(key);
    text = text.substr(0, text.find('/'));
    asio::error_code ec;
    auto a = asio::ip::make_address(text, ec);
    if (ec || a.is_v6() != v6) return std::nullopt;
    return fromAsio(a);
  };
  TunnelInterface iface;
  iface.name = field("name");
  auto addr4 = address("addr4", false), peer4 = address("peer4", false);
  if (!addr4 || !peer4 || field("socket").empty()) return "the helper's answer lacks fields";
  iface.addr4 = *addr4;
  iface.peer4 = *peer4;
  if (request.ipv6) {
    auto addr6 = address("addr6", true), peer6 = address("peer6", true);
    if (addr6 && peer6) {
      iface.ipv6 = true;
      iface.addr6 = *addr6;
      iface.peer6 = *peer6;
    }
  }
  iface.egress4 = field("egress4").empty() ? "-" : field("egress4");
  iface.egress6 = field("egress6").empty() ? "-" : field("egress6");

  const auto handover = receiveTunDescriptor(field("socket"), error);
  if (!handover) return error;
  std::shared_ptr<ProtectChannel> protect;
  if (handover->protect >= 0) {
    std::weak_ptr<Core> weak = shared_from_this();
    protect = std::make_shared<ProtectChannel>(handover->protect, [weak](const std::string& why) {
      if (auto core = weak.lock()) {
        core->warnThrottled(core->protectLines_, why + ": direct connections fail");
      }
    });
  } else {
    // An older helper, without the firewall: nothing stops an unmarked socket.
    log_.write(LogLevel::Info, "the tunnel helper offers no protect channel");
  }

  TunnelDns dns;
  dns.remote = parseDnsServer(options_.remoteDnsAddress.empty() ? "udp://1.1.1.1"
                                                                : options_.remoteDnsAddress);
  if (options_.directDnsAddress.empty() || options_.directDnsAddress == "local") {
    for (const auto& server : upstream) {
      if ((dns.direct = parseDnsServer(server))) break;
    }
  } else {
    dns.direct = parseDnsServer(options_.directDnsAddress);
  }
  if (!dns.remote)
    log_.write(LogLevel::Warn,
               "remote-dns-address is not udp://IP[:port]: proxied names go unanswered");
  if (!dns.direct)
    log_.write(LogLevel::Info, "no direct DNS server: direct names are asked through the node");
  if (!options_.tunImplementation.empty() && options_.tunImplementation != "system") {
    log_.write(LogLevel::Info, "tun-implementation \"" + options_.tunImplementation +
                                   "\": the tunnel always uses the kernel's stack");
  }

  directDevice4_ = iface.egress4;
  directDevice6_ = iface.ipv6 ? iface.egress6 : "-";
  waiting_ = directDevice4_ == "-" && directDevice6_ == "-";
  protect_ = protect;
  auto tunnel =
      std::make_shared<Tunnel>(shared_from_this(), handover->tun, handover->lifeline,
                               std::move(protect), iface, dns, static_cast<size_t>(options_.mtu));
  error = tunnel->start();
  if (!error.empty()) {
    tunnel->stop();
    return error;
  }
  tunnel_ = std::move(tunnel);
  log_.write(LogLevel::Info, "serving the tunnel on " + iface.name);
  return {};
}

awaitable<std::unique_ptr<Stream>> Core::dial(Session& s, const Target& target, Route route) {
  DialContext ctx = dialContext(&budget_, kDialLimit);
  std::string error;
  std::optional<size_t> nodeIndex;
  try {
    if (route == Route::Direct) {
      s.via = "direct";
      co_return co_await dialDirect(target, ctx);
    }
    const NodeConfig* node = groups_.selected();
    if (node == nullptr) throw std::runtime_error("no node");
    s.via = node->tag;
    nodeIndex = static_cast<size_t>(node - groups_.nodes().data());
    auto stream = co_await dialNode(*node, target, ctx);
    dialWatch_.succeeded(*nodeIndex);
    co_return stream;
  } catch (const std::exception& e) {
    error = e.what();
  }
  // Without an uplink node dials fail at once: a round of tests would only fail as well.
  if (nodeIndex && !waiting_ && dialWatch_.failed(*nodeIndex, Clock::now())) checkNodes(s.via);
  log_.at(LogLevel::Debug, [&] {
    return "session " + std::to_string(s.id) + " via " + s.via + ": cannot reach " + target.text() +
           ": " + error;
  });
  co_return nullptr;
}

// owner keeps the Core alive, which the raw pointers and the lambdas capturing this rely on. node
// is a function, so each call asks for the node selected at that moment.
UdpEnvironment Core::udpEnvironment(uint64_t sessionId) {
  UdpEnvironment env;
  env.owner = shared_from_this();
  env.log = &log_;
  env.sessionId = sessionId;
  env.router = &router_;
  env.node = [this] { return groups_.selected(); };
  env.dial = dialContext(nullptr, kDialLimit);
  env.sent = [this](uint64_t n) { counters_.uplink.fetch_add(n, std::memory_order_relaxed); };
  env.received = [this](uint64_t n) { counters_.downlink.fetch_add(n, std::memory_order_relaxed); };
  return env;
}

}  // namespace velmora::core
