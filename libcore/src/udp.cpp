#include "udp.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

#include "inbound_parsers.hpp"

namespace velmora::core {
namespace {

constexpr size_t kNameCacheSize = 64;

// The SOCKS form of an endpoint's address: [type][address][port].
Bytes addressOf(const udp::endpoint& from) {
  Bytes out;
  appendAddress(out, Target::make(from.address().to_string(), from.port()), kSocksTypes);
  return out;
}

// The next datagram into buf; empty once the socket is closed. Errors a socket reports between
// datagrams (an ICMP refusal of an earlier send) are passed over.
awaitable<std::optional<size_t>> nextDatagram(udp::socket& socket, std::vector<uint8_t>& buf,
                                              udp::endpoint& from) {
  for (;;) {
    asio::error_code ec;
    size_t n = co_await socket.async_receive_from(asio::buffer(buf), from,
                                                  asio::redirect_error(asio::use_awaitable, ec));
    // A receive pending when the socket closes ends with operation_aborted, one begun after the
    // close with bad_descriptor. Both must end the loop, or the caller would spin on a dead
    // socket.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      co_return std::nullopt;
    }
    // A count of 0 is a valid empty datagram, which is why closure is reported as nullopt and not
    // as a size.
    if (!ec) co_return n;
  }
}

}  // namespace

UdpAssociation::UdpAssociation(asio::any_io_executor ex, UdpEnvironment env,
                               asio::ip::address clientIp, uint16_t clientPort)
    : ex_(ex), env_(std::move(env)), clientIp_(clientIp), clientPort_(clientPort), client_(ex) {}

UdpAssociation::UdpAssociation(asio::any_io_executor ex, UdpEnvironment env, Sink sink)
    : ex_(ex), env_(std::move(env)), clientPort_(0), client_(ex), sink_(std::move(sink)) {}

UdpAssociation::~UdpAssociation() { close(); }

// The payload is copied behind its encoded address, so the caller's buffer is free again on
// return. The target is encoded here and parsed back in drainQueue(), which gives forward() the
// address-and-payload form it needs.
void UdpAssociation::push(const Target& target, std::span<const uint8_t> payload) {
  if (closed_ || queue_.size() >= kMaxQueued) return;
  Bytes datagram;
  if (!appendAddress(datagram, target, kSocksTypes)) return;
  datagram.insert(datagram.end(), payload.begin(), payload.end());
  queue_.push_back(std::move(datagram));
  lastActive_ = Clock::now();
  // One drain coroutine runs at a time, which keeps datagrams in order; a push during a drain only
  // adds to the queue the running loop will reach.
  if (!draining_) {
    draining_ = true;
    asio::co_spawn(ex_, drainQueue(), asio::detached);
  }
}

awaitable<void> UdpAssociation::drainQueue() {
  // Holds the association alive while the coroutine is suspended, as in every loop here; it needs
  // an object already owned by a shared_ptr.
  auto self = shared_from_this();
  while (!closed_ && !queue_.empty()) {
    // Moved out before the await, because close() may clear the queue while forward() still reads
    // from these bytes.
    Bytes datagram = std::move(queue_.front());
    queue_.pop_front();
    Target target;
    long used = parseSocksAddress(datagram, target);
    if (used <= 0) continue;
    std::span<const uint8_t> all(datagram);
    // Caught per datagram: an exception leaving the loop would keep draining_ set, and later
    // pushes would never start another drain.
    try {
      co_await forward(target, all, all.subspan(static_cast<size_t>(used)));
    } catch (const std::exception& e) {
      const NodeConfig* node = env_.node ? env_.node() : nullptr;
      logDebug("datagram for " + target.text() + " dropped", node ? node->tag : "-", e);
    }
  }
  // No suspension lies between the last queue check and this line, so a push either is seen by the
  // loop or finds draining_ false and starts a new one.
  draining_ = false;
}

// Must come before start(), whose loop receives on this socket. Port 0 lets the system choose a
// free port, which is then read back for the caller.
uint16_t UdpAssociation::open() {
  client_.open(clientIp_.is_v4() ? udp::v4() : udp::v6());
  client_.bind(udp::endpoint(clientIp_, 0));
  client_.non_blocking(true);
  return client_.local_endpoint().port();
}

void UdpAssociation::start() { asio::co_spawn(ex_, fromClient(), asio::detached); }

// Setting closed_ first makes repeated calls harmless, including the one from the destructor.
// Closing the sockets and streams ends the pending reads of the reply loops, which then release
// their hold on the association.
void UdpAssociation::close() noexcept {
  if (closed_) return;
  closed_ = true;
  asio::error_code ec;
  client_.close(ec);
  if (direct4_) direct4_->close(ec);
  if (direct6_) direct6_->close(ec);
  if (ss_) ss_->close(ec);
  if (trojan_.stream) trojan_.stream->close();
  for (auto& [key, entry] : perDestination_) entry.stream->close();
  perDestination_.clear();
  queue_.clear();
}

awaitable<void> UdpAssociation::fromClient() {
  auto self = shared_from_this();
  std::vector<uint8_t> buf(kMaxDatagram);
  udp::endpoint from;
  while (!closed_) {
    auto got = co_await nextDatagram(client_, buf, from);
    if (!got) break;
    const size_t n = *got;
    // Anyone on this host can send to the relay port: only the client that asked is heard.
    if (from.address() != clientIp_ || (clientPort_ != 0 && from.port() != clientPort_)) continue;
    auto header = parseSocksUdpHeader({buf.data(), n});
    if (header.status != ParseStatus::Done || header.target.port == 0) continue;
    // Set only after the header parsed, so a malformed datagram does not fix the client's port.
    clientPort_ = from.port();
    lastActive_ = Clock::now();
    std::span<const uint8_t> packet(buf.data(), n);
    try {
      // The first view drops the 3 bytes in front of the address, the second the whole header.
      // With an IPv4 target the header is 3 + 1 + 4 + 2 = 10 bytes, so a 15-byte datagram gives
      // views of 12 and 5 bytes. Both point into buf, which is not refilled until forward() has
      // finished.
      co_await forward(header.target, packet.subspan(3), packet.subspan(header.headerSize));
    } catch (const std::exception& e) {
      // A datagram that cannot be carried is dropped; the association goes on.
      const NodeConfig* node = env_.node ? env_.node() : nullptr;
      logDebug("datagram for " + header.target.text() + " dropped", node ? node->tag : "-", e);
    }
  }
}

awaitable<void> UdpAssociation::forward(const Target& target,
                                        std::span<const uint8_t> addressAndPayload,
                                        std::span<const uint8_t> payload) {
  // A route fixed by the owner wins over the router's rules, which are then not consulted.
  Route route = env_.route ? *env_.route : env_.router->route(target, RuleNetwork::Udp);
  if (route == Route::Block) co_return;
  if (route == Route::Direct) {
    co_await sendDirect(target, payload);
    co_return;
  }
  // Asked again for each datagram, so a change of node takes effect on the next one; the send
  // methods notice it by comparing tags.
  const NodeConfig* node = env_.node ? env_.node() : nullptr;
  if (node == nullptr) co_return;
  switch (node->protocol) {
    case Protocol::Shadowsocks:
      co_await sendShadowsocks(*node, addressAndPayload, payload.size());
      break;
    case Protocol::Trojan:
      co_await sendTrojan(*node, target, payload);
      break;
    case Protocol::Vless:
    case Protocol::Vmess:
      co_await sendPerDestination(*node, target, payload);
      break;
  }
}

// Yields nullopt when the name has no usable address or the association closed during the lookup.
// Literal addresses skip both cache and resolver.
awaitable<std::optional<udp::endpoint>> UdpAssociation::resolve(const Target& target) {
  if (target.ip) co_return udp::endpoint(*target.ip, target.port);
  auto known = names_.find(target.host);
  if (known == names_.end()) {
    // The name came from the user's traffic, so the system resolver may be asked for it.
    udp::resolver resolver(ex_);
    asio::error_code ec;
    auto results = co_await resolver.async_resolve(target.host, "",
                                                   asio::redirect_error(asio::use_awaitable, ec));
    auto endpoints = endpointsFor<udp::endpoint>(results, env_.dial.ipMode);
    if (ec || endpoints.empty() || closed_) co_return std::nullopt;
    // A full cache is emptied as a whole; names still in use are simply looked up again.
    if (names_.size() >= kNameCacheSize) names_.clear();
    known = names_.emplace(target.host, endpoints.front()).first;
  }
  // The cache is keyed by host alone, so the port comes from the target: ports 53 and 443 of one
  // host share an entry.
  co_return udp::endpoint(known->second.address(), target.port);
}

awaitable<void> UdpAssociation::sendDirect(const Target& target, std::span<const uint8_t> payload) {
  auto to = co_await resolve(target);
  if (!to || closed_) co_return;
  auto& slot = to->address().is_v4() ? direct4_ : direct6_;
  if (!slot) {
    slot.emplace(ex_);
    slot->open(to->protocol());
    slot->non_blocking(true);
    try {
      prepareDirect(slot->native_handle(), to->address(), env_.dial);
    } catch (...) {
      slot.reset();
      throw;
    }
    asio::co_spawn(ex_, directReplies(*slot), asio::detached);
  }
  asio::error_code ec;
  slot->send_to(asio::buffer(payload.data(), payload.size()), *to, 0, ec);
  if (!ec) env_.sent(payload.size());
}

awaitable<void> UdpAssociation::directReplies(udp::socket& socket) {
  auto self = shared_from_this();
  std::vector<uint8_t> buf(kMaxDatagram);
  udp::endpoint from;
  while (!closed_) {
    auto got = co_await nextDatagram(socket, buf, from);
    if (!got) break;
    // The socket is not connected, so the sender's address goes with each reply to tell the client
    // which destination answered.
    toClient(addressOf(from), {buf.data(), *got});
  }
}

awaitable<void> UdpAssociation::sendShadowsocks(const NodeConfig& node,
                                                std::span<const uint8_t> addressAndPayload,
                                                size_t payloadSize) {
  if (ss_ && ssNodeTag_ != node.tag) {
    asio::error_code ec;
    ss_->close(ec);
    ss_.reset();
  }
  if (!ss_) {
    auto server = co_await resolve(Target::make(node.server, node.port));
    if (!server || closed_) co_return;
    auto socket = std::make_shared<udp::socket>(ex_);
    socket->open(server->protocol());
    try {
      prepareNode(socket->native_handle(), server->address(), env_.dial);
    } catch (const std::exception& e) {
      env_.log->at(LogLevel::Debug, [&] { return std::string("shadowsocks UDP: ") + e.what(); });
      co_return;
    }
    socket->connect(*server);  // replies from anyone but the node are not read
    socket->non_blocking(true);
    ss_ = socket;
    ssNodeTag_ = node.tag;
    asio::co_spawn(ex_, shadowsocksReplies(socket, node), asio::detached);
  }
  Bytes packet(ssPacketBound(node.method, addressAndPayload.size()));
  size_t n = ssSealPacket(node.method, node.masterKey, addressAndPayload, packet.data());
  asio::error_code ec;
  ss_->send(asio::buffer(packet.data(), n), 0, ec);
  if (!ec) env_.sent(payloadSize);
}

// The node is taken by value, since the loop outlives the call that started it and must keep
// opening packets with the key of its own node.
awaitable<void> UdpAssociation::shadowsocksReplies(std::shared_ptr<udp::socket> socket,
                                                   NodeConfig node) {
  auto self = shared_from_this();
  std::vector<uint8_t> buf(kMaxDatagram);
  udp::endpoint server;  // the socket is connected: only the node is heard
  for (;;) {
    auto got = co_await nextDatagram(*socket, buf, server);
    if (!got || closed_) break;
    auto plain = ssOpenPacket(node.method, node.masterKey, buf.data(), *got);
    // A packet that does not open is skipped without ending the loop, so one bad datagram does not
    // stop later replies.
    if (!plain) continue;
    Target source;
    long used = parseSocksAddress(*plain, source);
    if (used <= 0) continue;
    auto address = plain->first(static_cast<size_t>(used));
    toClient(address, plain->subspan(address.size()));
  }
}

awaitable<void> UdpAssociation::sendTrojan(const NodeConfig& node, const Target& target,
                                           std::span<const uint8_t> payload) {
  if (trojan_.stream && trojan_.nodeTag != node.tag) {
    trojan_.stream->close();
    trojan_ = {};
  }
  Bytes frame = trojanUdpFrame(target, payload);
  if (frame.empty()) co_return;
  if (!trojan_.stream) {
    std::shared_ptr<Stream> stream = co_await dialNodeDatagrams(node, target, env_.dial);
    if (!stream || closed_) co_return;
    trojan_ = {stream, node.tag};
    asio::co_spawn(ex_, trojanReplies(stream), asio::detached);
  }
  // A local reference keeps the stream alive during the write, while the reply loop may clear
  // trojan_.
  auto stream = trojan_.stream;
  try {
    co_await stream->write(frame.data(), frame.size());
    env_.sent(payload.size());
  } catch (const std::exception& e) {
    logDebug("trojan datagram stream failed", node.tag, e);
    stream->close();
    // Cleared only if it still holds this stream; after the reset the next datagram dials anew.
    if (trojan_.stream == stream) trojan_ = {};
  }
}

awaitable<void> UdpAssociation::trojanReplies(std::shared_ptr<Stream> stream) {
  auto self = shared_from_this();
  // Reads need not match frame borders: an incomplete frame stays here until later reads complete
  // it.
  Bytes pending;
  try {
    for (;;) {
      ByteView data = co_await stream->read();
      if (data.empty()) break;
      pending.insert(pending.end(), data.begin(), data.end());
      size_t used = 0;
      for (;;) {
        auto frame = parseTrojanUdpFrame(std::span(pending).subspan(used));
        if (frame.result == FrameResult::Error) throw std::runtime_error("bad trojan frame");
        if (frame.result != FrameResult::Payload) break;
        const uint8_t* at = pending.data() + used;
        toClient({at, frame.addressSize}, {at + frame.payloadOffset, frame.payloadSize});
        used += frame.consumed;
      }
      // Consumed frames are removed together after the inner loop, because the views passed to
      // toClient() point into pending.
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
    }
  } catch (const std::exception& e) {
    logDebug("trojan datagram replies ended", trojan_.stream == stream ? trojan_.nodeTag : "-", e);
  }
  stream->close();
  if (trojan_.stream == stream) trojan_ = {};
}

awaitable<void> UdpAssociation::sendPerDestination(const NodeConfig& node, const Target& target,
                                                   std::span<const uint8_t> payload) {
  const bool vmess = node.protocol == Protocol::Vmess;
  // A vmess datagram must fit one body chunk.
  if (vmess && payload.size() > VmessChunkEncoder::kMaxPayload) co_return;
  const std::string key = target.text();
  auto it = perDestination_.find(key);
  if (it != perDestination_.end() && it->second.nodeTag != node.tag) {
    it->second.stream->close();
    perDestination_.erase(it);
    it = perDestination_.end();
  }
  if (it == perDestination_.end()) {
    if (perDestination_.size() >= kMaxStreams) {
      // Entries last used at 5, 9 and 7 lose the one at 5. The map is full here, so min_element
      // always finds an entry.
      auto oldest = std::min_element(
          perDestination_.begin(), perDestination_.end(),
          [](const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; });
      oldest->second.stream->close();
      perDestination_.erase(oldest);
    }
    std::shared_ptr<Stream> stream = co_await dialNodeDatagrams(node, target, env_.dial);
    if (!stream || closed_) co_return;
    it = perDestination_.insert_or_assign(key, StreamEntry{stream, node.tag}).first;
    Bytes address;
    appendAddress(address, target, kSocksTypes);
    asio::co_spawn(ex_, perDestinationReplies(stream, std::move(address), !vmess), asio::detached);
  }
  // A counter instead of a clock gives every use a distinct rank. A new entry starts at 0 but is
  // ranked here before anything can suspend.
  it->second.lastUse = ++uses_;
  auto stream = it->second.stream;
  // vmess frames each write as one chunk; vless needs the length in front.
  Bytes framed;
  std::span<const uint8_t> out = payload;
  if (!vmess) {
    // The length goes high byte first: 300 bytes are preceded by 0x01 0x2C.
    framed = {static_cast<uint8_t>(payload.size() >> 8),
              static_cast<uint8_t>(payload.size() & 0xFF)};
    framed.insert(framed.end(), payload.begin(), payload.end());
    out = framed;
  }
  try {
    co_await stream->write(out.data(), out.size());
    env_.sent(payload.size());
  } catch (const std::exception& e) {
    logDebug("datagram stream to " + key + " failed", node.tag, e);
    // The entry stays in the map; the reply loop removes it once its read ends on the closed
    // stream.
    stream->close();
  }
}

awaitable<void> UdpAssociation::perDestinationReplies(std::shared_ptr<Stream> stream, Bytes address,
                                                      bool lengthPrefixed) {
  auto self = shared_from_this();
  Bytes pending;
  try {
    for (;;) {
      ByteView data = co_await stream->read();
      if (data.empty()) break;
      if (!lengthPrefixed) {  // one datagram per read
        toClient(address, data);
        continue;
      }
      pending.insert(pending.end(), data.begin(), data.end());
      size_t used = 0;
      for (;;) {
        auto frame = parseLengthFrame(std::span(pending).subspan(used));
        if (frame.result != FrameResult::Payload) break;
        // Skips the 2 length bytes. These frames carry no address, so the destination the stream
        // was dialled for is reported as the source.
        toClient(address, {pending.data() + used + 2, frame.payloadSize});
        used += frame.consumed;
      }
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
    }
  } catch (const std::exception& e) {
    std::string via = "-";
    for (const auto& [key, entry] : perDestination_) {
      if (entry.stream == stream) via = entry.nodeTag;
    }
    logDebug("datagram replies ended", via, e);
  }
  stream->close();
  for (auto it = perDestination_.begin(); it != perDestination_.end(); ++it) {
    // Matched by stream and not by key, since the same destination may already have a newer stream
    // that must stay.
    if (it->second.stream == stream) {
      perDestination_.erase(it);
      break;
    }
  }
}

void UdpAssociation::toClient(std::span<const uint8_t> address, std::span<const uint8_t> payload) {
  if (closed_) return;
  if (sink_) {
    lastActive_ = Clock::now();
    env_.received(payload.size());
    sink_(address, payload);
    return;
  }
  // No client datagram has been accepted yet, so there is no port to reply to.
  if (clientPort_ == 0) return;
  // The buffer is a member so its capacity is reused; assign() discards the previous reply.
  reply_.assign({0, 0, 0});
  reply_.insert(reply_.end(), address.begin(), address.end());
  reply_.insert(reply_.end(), payload.begin(), payload.end());
  asio::error_code ec;
  client_.send_to(asio::buffer(reply_), udp::endpoint(clientIp_, clientPort_), 0, ec);
  if (!ec) {
    lastActive_ = Clock::now();
    env_.received(payload.size());
  }
}

void UdpAssociation::logDebug(const std::string& what, const std::string& via,
                              const std::exception& e) const {
  if (env_.log == nullptr) return;
  // The text is built in a callable handed to the log, not before the call.
  env_.log->at(LogLevel::Debug, [&] {
    return "session " + std::to_string(env_.sessionId) + " via " + via + ": " + what + ": " +
           e.what();
  });
}

}  // namespace velmora::core
