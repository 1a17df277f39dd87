#include "core.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

#include "helper_link.hpp"
#include "inbound_parsers.hpp"

namespace velmora::core {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Handshakes are timed by the sweep, not a timer each: no timer work on every connection.
constexpr auto kHandshakeLimit = 30s;
constexpr auto kRefusalLimit = 5s;
constexpr auto kDialLimit = 10s;
constexpr auto kTestLimit = 5s;

// Copies one direction until its end. A failure closes both sides and is kept in failure for the
// log (the first one wins: the other direction then fails only because of it).
// ended counts the directions that are over: the last one need not half-close what is about to
// be closed whole.
awaitable<void> pump(Stream& from, Stream& to, std::atomic<uint64_t>& counter,
                     Clock::time_point& lastActive, std::string& failure, int& ended) {
  try {
    for (;;) {
      ByteView data = co_await from.read();
      if (data.empty()) break;
      lastActive = Clock::now();
      co_await to.write(data.data(), data.size());
      counter.fetch_add(data.size(), std::memory_order_relaxed);
    }
    if (++ended < 2) co_await to.finish();
  } catch (const std::exception& e) {
    if (failure.empty()) failure = e.what();
    from.close();
    to.close();
  }
}

awaitable<void> writeText(Stream& s, std::string_view text) {
  co_await s.write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::string httpError(int status) {
  const char* reason = status == 400   ? "Bad Request"
                       : status == 403 ? "Forbidden"
                       : status == 431 ? "Request Header Fields Too Large"
                       : status == 503 ? "Service Unavailable"
                                       : "Bad Gateway";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}

struct CountGuard {
  std::atomic<int64_t>& c;
  explicit CountGuard(std::atomic<int64_t>& counter) : c(counter) { c.fetch_add(1); }
  ~CountGuard() { c.fetch_sub(1); }
};

}  // namespace

CoreLimits CoreLimits::forDescriptors(size_t descriptorLimit) {
  CoreLimits limits;
  const size_t budget =
      descriptorLimit > kReservedDescriptors + 64 ? descriptorLimit - kReservedDescriptors : 64;
  limits.maxUdpAssociations =
      std::clamp<size_t>(budget / 4 / kDescriptorsPerAssociation, 1, kMaxUdpAssociations);
  limits.maxTunnelUdpFlows =
      std::clamp<size_t>(budget / 8 / kDescriptorsPerUdpFlow, 4, kMaxTunnelUdpFlows);
  const size_t forSessions = budget - limits.maxUdpAssociations * kDescriptorsPerAssociation -
                             limits.maxTunnelUdpFlows * kDescriptorsPerUdpFlow;
  limits.maxSessions = std::clamp<size_t>(forSessions / 2, 16, kMaxSessions);
  limits.maxRefusing = std::min(kMaxRefusing, limits.maxSessions);
  // Entries past the session cap could only be refused once accepted.
  limits.maxTunnelFlows = std::min(kMaxTunnelFlows, limits.maxSessions * 4);
  return limits;
}

Core::Core(asio::io_context& io, CoreOptions options, std::vector<NodeConfig> nodes,
           const GeoIpDatabase* geoV4, const GeoIpDatabase* geoV6,
           std::function<void()> groupsChanged, Log log, CoreLimits limits)
    : io_(io),
      log_(std::move(log)),
      limits_(limits),
      options_(std::move(options)),
      nodes_(std::move(nodes)),
      delays_(nodes_.size(), 0),
      testUrl_(parseHttpUrl(options_.connectionTestUrl)),
      router_(options_, geoV4, geoV6),
      groupsChanged_(std::move(groupsChanged)),
      tls_(makeClientTlsContext()),
      acceptor_(io),
      testTimer_(io),
      acceptTimer_(io),
      sweepTimer_(io) {}

Core::~Core() = default;

std::string Core::start() {
  // The inbound listens on loopback only, whatever "allow-connection-from-lan" says: it has no
  // authentication. The clash API is never opened either: it would be an unauthenticated local
  // control port.
  asio::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"),
                   static_cast<uint16_t>(options_.mixedPort));
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  // Accepted connections inherit it: one system call less on each.
  if (!ec) acceptor_.set_option(tcp::no_delay(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    asio::error_code ignored;
    acceptor_.close(ignored);
    return "cannot listen on 127.0.0.1:" + std::to_string(options_.mixedPort) + ": " + ec.message();
  }
  boundPort_ = acceptor_.local_endpoint(ec).port();
  running_ = true;
  if (options_.enableTunService) {
    std::string error = startTunnel();
    if (!error.empty()) {
      running_ = false;
      acceptor_.close(ec);
      directDevice4_.clear();
      directDevice6_.clear();
      return "tun: " + error;
    }
  }
  auto self = shared_from_this();
  asio::co_spawn(io_, acceptLoop(), asio::detached);
  asio::co_spawn(io_, periodicTests(), asio::detached);
  asio::co_spawn(io_, sweepLoop(), asio::detached);
  return {};
}

void Core::stop() {
  if (!running_) return;
  running_ = false;
  asio::error_code ec;
  acceptor_.close(ec);
  if (tunnel_) {
    tunnel_->stop();
    tunnel_.reset();
  }
  testTimer_.cancel();
  acceptTimer_.cancel();
  sweepTimer_.cancel();
  for (Session* s : sessions_) {
    if (s->client != nullptr) s->client->close();
    if (s->remote != nullptr) s->remote->close();
  }
}

void Core::warnThrottled(Throttle& t, const std::string& line) {
  constexpr auto kWindow = std::chrono::seconds(10);
  auto now = Clock::now();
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

awaitable<void> Core::acceptLoop() {
  auto self = shared_from_this();
  Clock::duration backoff{};
  while (running_) {
    asio::error_code ec;
    tcp::socket socket =
        co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (!running_ || ec == asio::error::operation_aborted) break;
    // A client that gave up while queued: nothing is wrong with the inbound.
    if (ec == asio::error::connection_aborted) continue;
    if (ec) {
      // Out of descriptors, most likely: the waiting connection stays queued, so retrying at
      // once would spin. Pause, longer each time, and keep serving the connections we have.
      backoff = backoff == Clock::duration{}
                    ? limits_.acceptBackoffFirst
                    : std::min<Clock::duration>(backoff * 2, limits_.acceptBackoffMax);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(backoff).count();
      log_.at(LogLevel::Debug, [&] {
        return "accept failed: " + ec.message() + "; next try in " + std::to_string(ms) + " ms";
      });
      warnThrottled(acceptErrorLines_, "accepting on the mixed port failed: " + ec.message());
      acceptTimer_.expires_after(backoff);
      co_await acceptTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    backoff = {};
    asio::co_spawn(io_, session(std::move(socket)), asio::detached);
  }
}

awaitable<void> Core::sweepLoop() {
  auto self = shared_from_this();
  const auto shortest = std::min({limits_.relayIdle, limits_.udpIdle,
                                  std::chrono::duration_cast<Clock::duration>(kRefusalLimit)});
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
        s->handshakeUntil = Clock::time_point::max();
        continue;
      }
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

awaitable<void> Core::session(tcp::socket socket) {
  auto self = shared_from_this();
  asio::error_code ec;
  if (serving_ >= limits_.maxSessions && refusing_ >= limits_.maxRefusing) {
    // Even the answer would cost: the flood gets none.
    socket.close(ec);
    warnSessionCap();
    co_return;
  }
  CountGuard in(counters_.connectionsIn);
  auto client = std::make_unique<PlainStream>(std::make_unique<TcpTransport>(std::move(socket)),
                                              BufferSizes{kClientBufferSize});
  Session s;
  s.id = nextSessionId_++;
  s.refusing = serving_ >= limits_.maxSessions;
  s.client = client.get();
  s.lastActive = Clock::now();
  // A refusal needs only the request: it gets a short time.
  s.handshakeUntil = s.lastActive + (s.refusing ? kRefusalLimit : kHandshakeLimit);
  size_t& slots = s.refusing ? refusing_ : serving_;
  ++slots;
  auto registered = sessions_.insert(sessions_.end(), &s);
  try {
    std::unique_ptr<Stream> remote;
    if (co_await client->fill()) {
      if (client->buffered()[0] == 5) {
        remote = co_await socksHandshake(s);
      } else {
        remote = co_await httpHandshake(s);
      }
    }
    s.handshakeUntil = Clock::time_point::max();
    if (s.udp && running_) co_await holdAssociation(s);
    if (remote && running_) co_await relay(s, *client, *remote);
  } catch (const std::exception& e) {
    log_.at(LogLevel::Debug,
            [&] { return "session " + std::to_string(s.id) + " via " + s.via + ": " + e.what(); });
  }
  if (s.udp) {
    s.udp->close();
    --udpAssociations_;
  }
  --slots;
  sessions_.erase(registered);
}

awaitable<void> Core::relay(Session& s, PlainStream& client, Stream& remote) {
  s.remote = &remote;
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
  if (!running_ || serving_ >= limits_.maxSessions) {
    asio::error_code ec;
    socket.close(ec);
    if (running_) warnSessionCap();
    co_return;
  }
  CountGuard in(counters_.connectionsIn);
  auto client = std::make_unique<PlainStream>(std::make_unique<TcpTransport>(std::move(socket)),
                                              BufferSizes{kClientBufferSize});
  Session s;
  s.id = nextSessionId_++;
  s.client = client.get();
  s.lastActive = Clock::now();
  ++serving_;
  auto registered = sessions_.insert(sessions_.end(), &s);
  try {
    const Route route = router_.route(byName);
    if (route != Route::Block) {
      // A name the resolver answered directly is dialled at the address it gave: asking the
      // system resolver again would only come back through the tunnel.
      auto remote = co_await dialRoute(s, route == Route::Direct ? byAddress : byName, route);
      if (remote && running_) co_await relay(s, *client, *remote);
    }
  } catch (const std::exception& e) {
    log_.at(LogLevel::Debug,
            [&] { return "session " + std::to_string(s.id) + " via " + s.via + ": " + e.what(); });
  }
  --serving_;
  sessions_.erase(registered);
}

DialContext Core::dialContext(BufferBudget* budget, Clock::duration timeout) const {
  DialContext ctx{tls_.get(), timeout, budget, options_.ipv6Mode};
  ctx.directDevice4 = directDevice4_;
  ctx.directDevice6 = directDevice6_;
  return ctx;
}

std::string Core::startTunnel() {
  if (options_.ipv6Mode != IpMode::Ipv4Only && options_.mtu < 1280) {
    return "an mtu below 1280 leaves no IPv6: set \"ipv6-mode\" to \"ipv4_only\" or raise it";
  }
  // Node names are resolved once, before the routes change; later dials use these addresses
  // (TLS still checks the name).
  std::vector<std::string> exclude;
  for (auto& node : nodes_) {
    asio::error_code ec;
    auto literal = asio::ip::make_address(node.server, ec);
    if (ec) {
      tcp::resolver resolver(io_);
      auto results = resolver.resolve(node.server, std::to_string(node.port), ec);
      auto endpoints = ec ? std::vector<tcp::endpoint>{}
                          : endpointsFor<tcp::endpoint>(results, options_.ipv6Mode);
      if (endpoints.empty()) return "cannot resolve the address of node \"" + node.tag + "\"";
      if (node.serverName.empty()) node.serverName = node.server;
      literal = endpoints.front().address();
      node.server = literal.to_string();
    }
    if (std::find(exclude.begin(), exclude.end(), node.server) == exclude.end()) {
      exclude.push_back(node.server);
    }
  }
  const std::vector<std::string> upstream = systemNameServers();

  std::string error;
  const std::string token = readHelperToken(helperDir_, error);
  if (token.empty()) return error;
  TunOpenRequest request;
  request.mtu = options_.mtu;
  request.ipv6 = options_.ipv6Mode != IpMode::Ipv4Only;
  request.exclude = exclude;
  request.killSwitch = options_.killSwitch;
  request.strictRoute = options_.strictRoute;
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

  int lifeline = -1;
  const int fd = receiveTunDescriptor(field("socket"), lifeline, error);
  if (fd < 0) return error;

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
  auto tunnel = std::make_shared<Tunnel>(shared_from_this(), fd, lifeline, iface, dns,
                                         static_cast<size_t>(options_.mtu));
  error = tunnel->start();
  if (!error.empty()) {
    tunnel->stop();
    return error;
  }
  tunnel_ = std::move(tunnel);
  log_.write(LogLevel::Info, "serving the tunnel on " + iface.name);
  return {};
}

awaitable<std::unique_ptr<Stream>> Core::dialRoute(Session& s, const Target& target, Route route) {
  DialContext ctx = dialContext(&budget_, kDialLimit);
  std::string error;
  try {
    if (route == Route::Direct) {
      s.via = "direct";
      co_return co_await dialDirect(target, ctx);
    }
    const NodeConfig* node = selectedNode();
    if (node == nullptr) throw std::runtime_error("no node");
    s.via = node->tag;
    co_return co_await dialNode(*node, target, ctx);
  } catch (const std::exception& e) {
    error = e.what();
  }
  log_.at(LogLevel::Debug, [&] {
    return "session " + std::to_string(s.id) + " via " + s.via + ": cannot reach " + target.text() +
           ": " + error;
  });
  co_return nullptr;
}

awaitable<void> Core::holdAssociation(Session& s) {
  s.udp->start();
  try {
    while (!(co_await s.client->read()).empty()) {
      // Whatever else the client sends on the control connection is ignored.
      s.lastActive = Clock::now();
    }
  } catch (const std::exception& e) {
    log_.at(LogLevel::Debug, [&] {
      return "session " + std::to_string(s.id) + ": UDP control connection: " + e.what();
    });
  }
  s.udp->close();
}

UdpEnvironment Core::udpEnvironment(uint64_t sessionId) {
  UdpEnvironment env;
  env.owner = shared_from_this();
  env.log = &log_;
  env.sessionId = sessionId;
  env.router = &router_;
  env.node = [this] { return selectedNode(); };
  env.dial = dialContext(nullptr, kDialLimit);
  env.sent = [this](uint64_t n) { counters_.uplink.fetch_add(n, std::memory_order_relaxed); };
  env.received = [this](uint64_t n) { counters_.downlink.fetch_add(n, std::memory_order_relaxed); };
  return env;
}

awaitable<std::unique_ptr<Stream>> Core::socksHandshake(Session& s) {
  PlainStream& client = *s.client;
  SocksGreeting greeting;
  for (;;) {
    greeting = parseSocksGreeting(client.buffered());
    if (greeting.status == ParseStatus::Invalid) co_return nullptr;
    if (greeting.status == ParseStatus::Done) break;
    if (!co_await client.fill()) co_return nullptr;
  }
  client.consume(greeting.consumed);
  if (!greeting.noAuthOffered) {
    static constexpr uint8_t refuse[] = {5, 0xFF};
    co_await client.write(refuse, sizeof refuse);
    co_return nullptr;
  }
  // A client that sent its request right behind the greeting gets both answers in one write.
  bool acceptPending = parseSocksRequest(client.buffered()).status != ParseStatus::Incomplete;
  if (!acceptPending) {
    static constexpr uint8_t accept[] = {5, 0};
    co_await client.write(accept, sizeof accept);
  }
  auto replyWith = [&](uint8_t code, uint16_t boundPort = 0) -> awaitable<void> {
    auto reply =
        socksReply(code, boundPort != 0 ? asio::ip::address_v4::loopback() : asio::ip::address_v4{},
                   boundPort);
    uint8_t both[2 + std::tuple_size_v<decltype(reply)>] = {5, 0};
    std::memcpy(both + 2, reply.data(), reply.size());
    if (acceptPending) {
      co_await client.write(both, sizeof both);
    } else {
      co_await client.write(reply.data(), reply.size());
    }
  };

  SocksRequest request;
  for (;;) {
    request = parseSocksRequest(client.buffered());
    if (request.status == ParseStatus::Done) break;
    if (request.status == ParseStatus::Invalid) {
      co_await replyWith(request.replyCode);
      co_return nullptr;
    }
    if (!co_await client.fill()) co_return nullptr;
  }
  client.consume(request.consumed);
  if (s.refusing) {
    warnSessionCap();
    co_await replyWith(1);
    co_return nullptr;
  }
  asio::ip::address peer;
  if (request.command == static_cast<uint8_t>(SocksCommand::UdpAssociate)) {
    asio::error_code ec;
    peer = static_cast<TcpTransport&>(client.transport()).socket().remote_endpoint(ec).address();
  }
  if (request.command == static_cast<uint8_t>(SocksCommand::UdpAssociate) && peer.is_v4()) {
    if (udpAssociations_ >= limits_.maxUdpAssociations) {
      warnThrottled(udpCapLines_, "UDP association limit of " +
                                      std::to_string(limits_.maxUdpAssociations) +
                                      " reached: refusing new associations");
      co_await replyWith(1);
      co_return nullptr;
    }
    auto association = std::make_shared<UdpAssociation>(io_.get_executor(), udpEnvironment(s.id),
                                                        peer, request.target.port);
    uint16_t bound = 0;
    try {
      bound = association->open();
    } catch (const std::exception& e) {
      log_.at(LogLevel::Debug, [&] {
        return "session " + std::to_string(s.id) + ": cannot open a UDP relay: " + e.what();
      });
    }
    if (bound == 0) {
      co_await replyWith(1);
      co_return nullptr;
    }
    s.udp = std::move(association);
    ++udpAssociations_;
    co_await replyWith(0, bound);
    co_return nullptr;
  }
  if (request.command != static_cast<uint8_t>(SocksCommand::Connect)) {
    co_await replyWith(7);
    co_return nullptr;
  }
  if (request.target.port == 0) {
    co_await replyWith(1);
    co_return nullptr;
  }
  Route route = router_.route(request.target);
  if (route == Route::Block) {
    co_await replyWith(2);
    co_return nullptr;
  }
  std::unique_ptr<Stream> remote = co_await dialRoute(s, request.target, route);
  if (!remote) {
    co_await replyWith(5);
    co_return nullptr;
  }
  co_await replyWith(0);
  co_return remote;
}

awaitable<std::unique_ptr<Stream>> Core::httpHandshake(Session& s) {
  PlainStream& client = *s.client;
  HttpRequest request;
  for (;;) {
    request = parseHttpRequest(client.buffered());
    if (request.status != ParseStatus::Incomplete) break;
    if (!co_await client.fill()) co_return nullptr;
  }
  if (request.status == ParseStatus::Invalid) {
    co_await writeText(client, httpError(request.errorStatus));
    co_return nullptr;
  }
  client.consume(request.consumed);
  if (s.refusing) {
    warnSessionCap();
    co_await writeText(client, httpError(503));
    co_return nullptr;
  }
  Route route = router_.route(request.target);
  if (route == Route::Block) {
    co_await writeText(client, httpError(403));
    co_return nullptr;
  }
  std::unique_ptr<Stream> remote = co_await dialRoute(s, request.target, route);
  if (!remote) {
    co_await writeText(client, httpError(502));
    co_return nullptr;
  }
  if (request.isConnect) {
    co_await writeText(client, "HTTP/1.1 200 Connection established\r\n\r\n");
  } else {
    co_await writeText(*remote, request.forwardHead);
    counters_.uplink.fetch_add(request.forwardHead.size(), std::memory_order_relaxed);
  }
  co_return remote;
}

const NodeConfig* Core::selectedNode() const {
  if (nodes_.empty()) return nullptr;
  if (selectChoice_ != "auto") {
    for (const auto& n : nodes_) {
      if (n.tag == selectChoice_) return &n;
    }
  }
  return &nodes_[autoIndex_ < nodes_.size() ? autoIndex_ : 0];
}

void Core::pickAuto() {
  size_t best = autoIndex_;
  uint16_t bestDelay = 0;
  for (size_t i = 0; i < delays_.size(); ++i) {
    if (delays_[i] != 0 && (bestDelay == 0 || delays_[i] < bestDelay)) {
      best = i;
      bestDelay = delays_[i];
    }
  }
  autoIndex_ = best;
}

nlohmann::ordered_json Core::groups() const {
  using json = nlohmann::ordered_json;
  json nodeItems = json::array();
  for (size_t i = 0; i < nodes_.size(); ++i) {
    nodeItems.push_back({{"tag", nodes_[i].tag},
                         {"type", protocolName(nodes_[i].protocol)},
                         {"url-test-delay", delays_[i]}});
  }
  std::string autoSelected = nodes_.empty() ? "" : nodes_[autoIndex_].tag;
  uint16_t autoDelay = nodes_.empty() ? 0 : delays_[autoIndex_];
  json selectItems = json::array();
  selectItems.push_back({{"tag", "auto"}, {"type", "urltest"}, {"url-test-delay", autoDelay}});
  for (const auto& item : nodeItems) selectItems.push_back(item);
  json out = json::array();
  out.push_back({{"tag", "select"},
                 {"type", "selector"},
                 {"selected", selectChoice_},
                 {"items", selectItems}});
  out.push_back(
      {{"tag", "auto"}, {"type", "urltest"}, {"selected", autoSelected}, {"items", nodeItems}});
  return out;
}

std::string Core::select(const std::string& group, const std::string& outbound) {
  if (group != "select") {
    return group == "auto" ? "group \"auto\" is not a selector" : "unknown group \"" + group + "\"";
  }
  bool known = outbound == "auto";
  for (const auto& n : nodes_) known = known || n.tag == outbound;
  if (!known) return "unknown outbound \"" + outbound + "\"";
  if (selectChoice_ != outbound) {
    selectChoice_ = outbound;
    groupsChanged_();
  }
  return {};
}

awaitable<std::string> Core::urlTest(const std::string& group) {
  std::vector<size_t> which;
  if (group == "auto" || group == "select") {
    for (size_t i = 0; i < nodes_.size(); ++i) which.push_back(i);
  } else {
    for (size_t i = 0; i < nodes_.size(); ++i) {
      if (nodes_[i].tag == group) which.push_back(i);
    }
    if (which.empty()) co_return "unknown group \"" + group + "\"";
  }
  co_await testNodes(std::move(which));
  co_return std::string();
}

awaitable<void> Core::periodicTests() {
  auto self = shared_from_this();
  while (running_) {
    co_await testNodes({});
    if (!running_) break;
    testTimer_.expires_after(std::chrono::seconds(options_.urlTestIntervalSeconds));
    asio::error_code ec;
    co_await testTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

awaitable<void> Core::testNodes(std::vector<size_t> which) {
  auto self = shared_from_this();
  if (which.empty()) {
    for (size_t i = 0; i < nodes_.size(); ++i) which.push_back(i);
  }
  // Every node is tested at once; the timer serves as the "all done" signal.
  auto remaining = std::make_shared<size_t>(which.size());
  auto done = std::make_shared<asio::steady_timer>(io_, Clock::time_point::max());
  for (size_t index : which) {
    asio::co_spawn(
        io_, [this, self, index]() -> awaitable<uint16_t> { co_return co_await measure(index); },
        [this, self, index, remaining, done](std::exception_ptr error, uint16_t delay) {
          if (error) {
            log_.at(LogLevel::Debug, [&] {
              std::string what = "unknown error";
              try {
                std::rethrow_exception(error);
              } catch (const std::exception& e) {
                what = e.what();
              } catch (...) {
              }
              return "delay test via " + nodes_[index].tag + " failed: " + what;
            });
          }
          if (running_) delays_[index] = error ? 0 : delay;
          if (--*remaining == 0) done->cancel();
        });
  }
  if (*remaining > 0) {
    asio::error_code ec;
    co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!running_) co_return;
  pickAuto();
  groupsChanged_();
}

awaitable<uint16_t> Core::measure(size_t index) {
  if (!testUrl_) throw std::runtime_error("unsupported test URL");
  const NodeConfig node = nodes_[index];
  auto started = Clock::now();
  DialContext ctx{tls_.get(), kTestLimit, &budget_, options_.ipv6Mode};
  auto stream = co_await dialNode(node, testUrl_->target, ctx);
  Stream* raw = stream.get();
  Deadline deadline(io_.get_executor(), kTestLimit, [raw] { raw->close(); });
  std::string request = "GET " + testUrl_->path + " HTTP/1.1\r\nHost: " + testUrl_->hostHeader +
                        "\r\nUser-Agent: velmora-core\r\nConnection: close\r\n\r\n";
  co_await writeText(*stream, request);
  std::string head;
  while (head.find("\r\n") == std::string::npos) {
    ByteView data = co_await stream->read();
    if (data.empty() || head.size() > 4096) throw std::runtime_error("no answer");
    head.append(reinterpret_cast<const char*>(data.data()), data.size());
  }
  if (head.compare(0, 7, "HTTP/1.") != 0 || head.size() < 12) {
    throw std::runtime_error("not an HTTP answer");
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  co_return static_cast<uint16_t>(std::clamp<long long>(ms, 1, 65535));
}

}  // namespace velmora::core
