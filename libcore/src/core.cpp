#include "core.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

#include "inbound_parsers.hpp"

namespace velmora::core {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr auto kHandshakeLimit = 30s;
constexpr auto kDialLimit = 10s;
constexpr auto kTestLimit = 5s;

awaitable<void> pump(Stream& from, Stream& to, std::atomic<uint64_t>& counter) {
  try {
    for (;;) {
      ByteView data = co_await from.read();
      if (data.empty()) break;
      co_await to.write(data.data(), data.size());
      counter.fetch_add(data.size(), std::memory_order_relaxed);
    }
    co_await to.finish();
  } catch (const std::exception&) {
    // Either side failing ends both directions.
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

Core::Core(asio::io_context& io, CoreOptions options, std::vector<NodeConfig> nodes,
           const GeoIpDatabase* geoV4, const GeoIpDatabase* geoV6,
           std::function<void()> groupsChanged)
    : io_(io),
      options_(std::move(options)),
      nodes_(std::move(nodes)),
      delays_(nodes_.size(), 0),
      testUrl_(parseHttpUrl(options_.connectionTestUrl)),
      router_(options_, geoV4, geoV6),
      groupsChanged_(std::move(groupsChanged)),
      tls_(makeClientTlsContext()),
      acceptor_(io),
      testTimer_(io) {}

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
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    asio::error_code ignored;
    acceptor_.close(ignored);
    return "cannot listen on 127.0.0.1:" + std::to_string(options_.mixedPort) + ": " + ec.message();
  }
  boundPort_ = acceptor_.local_endpoint(ec).port();
  running_ = true;
  auto self = shared_from_this();
  asio::co_spawn(io_, acceptLoop(), asio::detached);
  asio::co_spawn(io_, periodicTests(), asio::detached);
  return {};
}

void Core::stop() {
  if (!running_) return;
  running_ = false;
  asio::error_code ec;
  acceptor_.close(ec);
  testTimer_.cancel();
  for (SessionHandle* s : sessions_) {
    if (s->client != nullptr) s->client->close();
    if (s->remote != nullptr) s->remote->close();
  }
}

awaitable<void> Core::acceptLoop() {
  auto self = shared_from_this();
  while (running_) {
    asio::error_code ec;
    tcp::socket socket =
        co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!running_ || ec == asio::error::operation_aborted) break;
      continue;  // e.g. out of descriptors: keep serving the connections we have
    }
    asio::co_spawn(io_, session(std::move(socket)), asio::detached);
  }
}

awaitable<void> Core::session(tcp::socket socket) {
  auto self = shared_from_this();
  CountGuard in(counters_.connectionsIn);
  asio::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  const asio::ip::address peer = socket.remote_endpoint(ec).address();
  auto client = std::make_unique<PlainStream>(std::make_unique<TcpTransport>(std::move(socket)),
                                              kClientBufferSize);
  SessionHandle handle{client.get(), nullptr};
  auto registered = sessions_.insert(sessions_.end(), &handle);
  try {
    std::unique_ptr<Stream> remote;
    std::shared_ptr<UdpAssociation> udp;
    {
      PlainStream* raw = client.get();
      Deadline deadline(io_.get_executor(), kHandshakeLimit, [raw] { raw->close(); });
      if (co_await client->fill()) {
        if (client->buffered()[0] == 5) {
          remote = co_await socksHandshake(*client, peer, udp);
        } else {
          remote = co_await httpHandshake(*client);
        }
      }
    }
    if (udp && running_) co_await holdAssociation(*client, udp);
    if (remote && running_) {
      handle.remote = remote.get();
      CountGuard out(counters_.connectionsOut);
      co_await (pump(*client, *remote, counters_.uplink) &&
                pump(*remote, *client, counters_.downlink));
      handle.remote = nullptr;
    }
  } catch (const std::exception&) {
  }
  sessions_.erase(registered);
}

awaitable<std::unique_ptr<Stream>> Core::dialRoute(const Target& target, Route route) {
  DialContext ctx{tls_.get(), kDialLimit};
  if (route == Route::Direct) co_return co_await dialDirect(target, ctx);
  const NodeConfig* node = selectedNode();
  if (node == nullptr) throw std::runtime_error("no node");
  co_return co_await dialNode(*node, target, ctx);
}

awaitable<void> Core::holdAssociation(PlainStream& client, std::shared_ptr<UdpAssociation> udp) {
  udp->start();
  try {
    while (!(co_await client.read()).empty()) {
      // Whatever else the client sends on the control connection is ignored.
    }
  } catch (const std::exception&) {
  }
  udp->close();
}

UdpEnvironment Core::udpEnvironment() {
  UdpEnvironment env;
  env.owner = shared_from_this();
  env.router = &router_;
  env.node = [this] { return selectedNode(); };
  env.dial = DialContext{tls_.get(), kDialLimit};
  env.sent = [this](uint64_t n) { counters_.uplink.fetch_add(n, std::memory_order_relaxed); };
  env.received = [this](uint64_t n) { counters_.downlink.fetch_add(n, std::memory_order_relaxed); };
  return env;
}

awaitable<std::unique_ptr<Stream>> Core::socksHandshake(PlainStream& client,
                                                        const asio::ip::address& peer,
                                                        std::shared_ptr<UdpAssociation>& udp) {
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
  if (request.command == static_cast<uint8_t>(SocksCommand::UdpAssociate) && peer.is_v4()) {
    auto association = std::make_shared<UdpAssociation>(io_.get_executor(), udpEnvironment(), peer,
                                                        request.target.port);
    uint16_t bound = 0;
    try {
      bound = association->open();
    } catch (const std::exception&) {
    }
    if (bound == 0) {
      co_await replyWith(1);
      co_return nullptr;
    }
    co_await replyWith(0, bound);
    udp = std::move(association);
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
  std::unique_ptr<Stream> remote;
  try {
    remote = co_await dialRoute(request.target, route);
  } catch (const std::exception&) {
  }
  if (!remote) {
    co_await replyWith(5);
    co_return nullptr;
  }
  co_await replyWith(0);
  co_return remote;
}

awaitable<std::unique_ptr<Stream>> Core::httpHandshake(PlainStream& client) {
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
  Route route = router_.route(request.target);
  if (route == Route::Block) {
    co_await writeText(client, httpError(403));
    co_return nullptr;
  }
  std::unique_ptr<Stream> remote;
  try {
    remote = co_await dialRoute(request.target, route);
  } catch (const std::exception&) {
  }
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
  DialContext ctx{tls_.get(), kTestLimit};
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
