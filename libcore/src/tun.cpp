#include "tun.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include <orvik/handover.h>

#include "core.hpp"
#include "helper_link.hpp"

namespace velmora::core {

void setResetOnClose(int fd) {
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

void resetAndClose(tcp::socket& socket) {
  if (!socket.is_open()) return;
  setResetOnClose(socket.native_handle());
  asio::error_code ec;
  socket.close(ec);
}

// An IPv4-mapped IPv6 address stays IPv6 here, since is_v4() is false for it. A scope id is not
// carried over.
IpAddr fromAsio(const asio::ip::address& a) {
  if (a.is_v4()) return IpAddr::v4(a.to_v4().to_bytes());
  IpAddr out;
  out.v6 = true;
  out.bytes = a.to_v6().to_bytes();
  return out;
}

asio::ip::address toAsio(const IpAddr& a) {
  if (!a.v6) return asio::ip::address_v4({a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]});
  return asio::ip::address_v6(a.bytes);
}

std::optional<Target> parseDnsServer(std::string_view text) {
  if (text.substr(0, 6) == "udp://") text.remove_prefix(6);
  if (text.empty() || text.find("://") != std::string_view::npos) return std::nullopt;
  std::string host(text);
  uint16_t port = 53;
  auto colon = text.rfind(':');
  const bool bracketed = text.front() == '[';
  // A port follows the last colon of "a.b.c.d:p" or "[v6]:p"; a bare IPv6 address has none.
  if (colon != std::string_view::npos &&
      (bracketed ? colon > 0 && text[colon - 1] == ']' : text.find(':') == colon)) {
    auto digits = text.substr(colon + 1);
    // Five digits keep v from overflowing: the loop can reach 99999 at most, and the range check
    // below then refuses 0 and anything above 65535.
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    unsigned long v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (v == 0 || v > 65535) return std::nullopt;
    port = static_cast<uint16_t>(v);
    host = std::string(text.substr(0, colon));
  }
  Target t = Target::make(host, port);
  if (!t.ip) return std::nullopt;  // a name would have to be resolved through the tunnel itself
  return t;
}

Tunnel::Tunnel(std::shared_ptr<Core> core, int tunFd, int lifeline,
               std::shared_ptr<ProtectChannel> protect, TunnelInterface iface, TunnelDns dns,
               size_t mtu)
    : core_(std::move(core)),
      ex_(core_->io_.get_executor()),
      iface_(std::move(iface)),
      dns_(std::move(dns)),
      mtu_(mtu),
      tun_(core_->io_, tunFd),
      lifeline_(core_->io_, lifeline),
      protect_(std::move(protect)),
      listen4_(core_->io_),
      listen6_(core_->io_),
      sweepTimer_(core_->io_),
      nat_(core_->limits_.maxTunnelFlows,
           NatTable::Timeouts{std::chrono::seconds(30),
                              core_->limits_.relayIdle + std::chrono::minutes(1),
                              std::chrono::seconds(30)}),
      maxUdpFlows_(core_->limits_.maxTunnelUdpFlows) {}

// Does not call stop(): the descriptors are closed by their own destructors, but closeTunnel() is
// not called from here.
Tunnel::~Tunnel() = default;

// Binds to port 0, so the kernel picks a free port, which start() reads back afterwards. Opening,
// no-delay, bind and listen share ec, and the first failure skips bind and listen and becomes the
// error text. The raw setsockopt() calls are best effort, their results being ignored.
bool Tunnel::openListener(tcp::acceptor& acceptor, const IpAddr& address, std::string& error) {
  asio::error_code ec;
  tcp::endpoint ep(toAsio(address), 0);
  acceptor.open(ep.protocol(), ec);
  if (!ec) {
    // The address may not be usable yet for a moment after the helper answered.
    int on = 1;
    // Free binding has to be set before bind(), which would otherwise refuse an address that no
    // interface has yet.
    if (address.v6) {
      ::setsockopt(acceptor.native_handle(), IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on);
    } else {
      ::setsockopt(acceptor.native_handle(), IPPROTO_IP, IP_FREEBIND, &on, sizeof on);
    }
    // On Linux, accepted sockets inherit this option and the congestion control below from the
    // listener, so neither is set per flow.
    acceptor.set_option(tcp::no_delay(true), ec);
    // Accepted connections only loop through this host (kernel, device, core, device, kernel),
    // so there is no path to pace. A pacing congestion control (BBR, when it is the system's
    // default) releases data there from timers and cost the core about a third more CPU per GiB
    // than reno, which every user may pick. Where it is refused the default stays.
    static const char kReno[] = "reno";
    ::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_CONGESTION, kReno, sizeof kReno - 1);
  }
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "cannot listen on " + ep.address().to_string() + ": " + ec.message();
    return false;
  }
  return true;
}

// Returns true with or without a packet header; vnet_ tells the two cases apart, and parsing and
// writePacket() go by it. It is false only when the header size cannot be set, because the kernel
// and the parser would then disagree on where each packet begins.
bool Tunnel::setUpOffloads(std::string& error) {
  const int fd = tun_.native_handle();
  ifreq ifr{};
  // A descriptor that is no TUN device (or an older helper's) simply carries bare packets.
  if (::ioctl(fd, TUNGETIFF, &ifr) != 0 || (ifr.ifr_flags & IFF_VNET_HDR) == 0) return true;
  int size = static_cast<int>(kVnetHeaderSize);
  if (::ioctl(fd, TUNSETVNETHDRSZ, &size) != 0) {
    error = "cannot set the tunnel device's packet header size";
    return false;
  }
  vnet_ = true;
  // Large segments and no checksums in both directions. Without them the header stays, empty.
  const unsigned offloads[] = {TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN, TUN_F_CSUM};
  // The kernel refuses a set holding a flag it does not know, so the full set is tried first and
  // checksums alone second.
  for (unsigned flags : offloads) {
    if (::ioctl(fd, TUNSETOFFLOAD, flags) == 0) return true;
  }
  core_->log_.write(LogLevel::Info, "the tunnel device takes no offloads: packets go one by one");
  return true;
}

// The order matters: the device must be non-blocking because readLoop() reads until EAGAIN, and
// vnet_ and the listener ports must be settled before the first frame is handled. An error return
// comes before any coroutine is spawned.
std::string Tunnel::start() {
  std::string error;
  ::fcntl(tun_.native_handle(), F_SETFL, ::fcntl(tun_.native_handle(), F_GETFL) | O_NONBLOCK);
  if (!setUpOffloads(error)) return error;
  if (!openListener(listen4_, iface_.addr4, error)) return error;
  port4_ = listen4_.local_endpoint().port();
  if (iface_.ipv6) {
    if (!openListener(listen6_, iface_.addr6, error)) return error;
    port6_ = listen6_.local_endpoint().port();
  }
  auto self = shared_from_this();
  asio::co_spawn(ex_, readLoop(), asio::detached);
  asio::co_spawn(ex_, acceptLoop(listen4_, iface_.peer4), asio::detached);
  if (iface_.ipv6) asio::co_spawn(ex_, acceptLoop(listen6_, iface_.peer6), asio::detached);
  asio::co_spawn(ex_, sweepLoop(), asio::detached);
  asio::co_spawn(ex_, watchLifeline(), asio::detached);
  return {};
}

void Tunnel::stop() {
  if (stopped_) return;
  stopped_ = true;
  asio::error_code ec;
  listen4_.close(ec);
  listen6_.close(ec);
  sweepTimer_.cancel();
  tun_.close(ec);
  for (auto& [key, flow] : udpFlows_) flow.association->close();
  udpFlows_.clear();
  if (dnsRemote_) dnsRemote_->close();
  if (dnsDirect_) dnsDirect_->close();
  pendingDns_.clear();
  // Dials still under way fail from here on: the channel goes with the tunnel.
  if (protect_) protect_->close();
  lifeline_.cancel(ec);
  if (lifeline_.is_open()) {
    const int fd = lifeline_.release();
    if (!closeTunnel(fd)) {
      core_->log_.write(LogLevel::Warn, "the tunnel helper did not confirm closing the tunnel");
    }
  }
}

awaitable<void> Tunnel::readLoop() {
  auto self = shared_from_this();
  std::vector<uint8_t> buf(kTunFrameCapacity);
  // Packets are taken until the device is empty, a batch at a time so that the relays (which
  // make the packets) get their turn; only an empty device waits for the next wake-up.
  constexpr int kBatch = 64;
  while (!stopped_) {
    int taken = 0;
    bool empty = false;
    while (taken < kBatch && !stopped_) {
      const ssize_t n = ::read(tun_.native_handle(), buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          empty = true;
          break;
        }
        const std::string why =
            std::string("reading the tunnel device failed: ") + std::strerror(errno);
        core_->log_.write(LogLevel::Error, why);
        // The device is gone (the helper deleted it, or it broke): nothing is carried any more.
        core_->tunnelLost(why);
        co_return;
      }
      ++taken;
      handleFrame({buf.data(), static_cast<size_t>(n)});
    }
    if (stopped_) break;
    asio::error_code ec;
    if (!empty) {
      co_await asio::post(ex_, asio::use_awaitable);
      continue;
    }
    co_await tun_.async_wait(asio::posix::stream_descriptor::wait_read,
                             asio::redirect_error(asio::use_awaitable, ec));
    if (stopped_) break;
    if (ec && ec != asio::error::interrupted && ec != asio::error::try_again) {
      core_->log_.write(LogLevel::Error, "reading the tunnel device failed: " + ec.message());
      core_->tunnelLost("reading the tunnel device failed: " + ec.message());
      break;
    }
  }
}

awaitable<void> Tunnel::watchLifeline() {
  auto self = shared_from_this();
  asio::error_code ec;
  std::string pending;
  std::array<char, 256> buffer;
  for (;;) {
    const size_t n = co_await lifeline_.async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (stopped_ || ec == asio::error::operation_aborted) co_return;
    if (ec) break;
    pending.append(buffer.data(), n);
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      // The one thing the helper says unasked: the way out moved.
      if (const auto change = parseUplinkLine(line)) {
        core_->followUplink(change->device4, iface_.ipv6 ? change->device6 : "-");
        if (stopped_) co_return;
      } else {
        core_->log_.write(LogLevel::Warn, "the tunnel helper said something unexpected");
      }
    }
    if (pending.size() > orvik::proto::handover::kMaxLineBytes) break;
  }
  // This is the helper's end, and with it the interface's.
  core_->log_.write(LogLevel::Error, "the tunnel helper closed the tunnel's connection");
  core_->tunnelLost("the tunnel helper closed the tunnel's connection");
}

void Tunnel::dropUdpFlows() {
  for (auto& [key, flow] : udpFlows_) flow.association->close();
  udpFlows_.clear();
  // Made anew at the next query, with the uplink in force then.
  if (dnsRemote_) dnsRemote_->close();
  if (dnsDirect_) dnsDirect_->close();
  dnsRemote_.reset();
  dnsDirect_.reset();
}

// Header and packet go out in one writev(), because the device takes each write as one whole
// frame. The const_casts are needed only because iovec has no const form; writev() does not modify
// the data.
void Tunnel::writePacket(std::span<const uint8_t> packet) {
  if (stopped_) return;
  if (!vnet_) {
    writeFrame(packet);
    return;
  }
  // No offload asked for: the checksums are all there.
  static const uint8_t kNoOffload[kVnetHeaderSize] = {};
  iovec parts[2] = {{const_cast<uint8_t*>(kNoOffload), sizeof kNoOffload},
                    {const_cast<uint8_t*>(packet.data()), packet.size()}};
  [[maybe_unused]] auto n = ::writev(tun_.native_handle(), parts, 2);
}

void Tunnel::writeFrame(std::span<const uint8_t> frame) {
  if (stopped_) return;
  // The device takes whole packets; when it is full the packet is lost like on any link.
  [[maybe_unused]] auto n = ::write(tun_.native_handle(), frame.data(), frame.size());
}

// TCP gets the whole frame because it is written back with its header, UDP only the packet because
// its payload is taken out. Whatever is not TCP is treated as UDP, so parseTunFrame() must let
// only these two through.
void Tunnel::handleFrame(std::span<uint8_t> frame) {
  auto parsed = parseTunFrame(frame, vnet_);
  if (!parsed) return;
  if (parsed->info.protocol == kProtoTcp) {
    handleTcp(frame, *parsed);
  } else {
    handleUdp(frame.subspan(parsed->packetOffset), parsed->info);
  }
}

void Tunnel::handleTcp(std::span<uint8_t> frame, const TunFrame& parsed) {
  const PacketInfo& info = parsed.info;
  const auto packet = frame.subspan(parsed.packetOffset);
  const bool v6 = info.src.v6;
  if (v6 && !iface_.ipv6) return;
  const IpAddr& local = v6 ? iface_.addr6 : iface_.addr4;
  const IpAddr& peer = v6 ? iface_.peer6 : iface_.peer4;
  const uint16_t listenPort = v6 ? port6_ : port4_;
  const auto now = Clock::now();
  if (info.src == local && info.srcPort == listenPort && info.dst == peer) {
    // The listener answering: back to the application as if from its destination.
    const NatTable::Entry* e = nat_.inbound(info.dstPort, now);
    if (e == nullptr) return;
    const FlowKey key = e->key;
    rewriteTunPacket(packet, info, parsed.header, key.dst, key.dstPort, key.src, key.srcPort);
    // A reset ends the flow for both sides: its entry and port are free at once.
    if ((info.tcpFlags & kTcpRst) != 0) nat_.release(info.dstPort);
  } else {
    const bool newFlow = (info.tcpFlags & (kTcpSyn | kTcpAck | kTcpRst)) == kTcpSyn;
    const NatTable::Entry* e =
        nat_.outbound(FlowKey{info.src, info.srcPort, info.dst, info.dstPort}, newFlow, now);
    if (e == nullptr) {
      if (newFlow) {
        core_->warnThrottled(core_->tunnelCapLines_, "tunnel flow limit of " +
                                                         std::to_string(nat_.capacity()) +
                                                         " reached: new connections are refused");
      }
      // What a host's own stack does with a segment of no connection: the application learns at
      // once instead of retrying its SYN for minutes.
      if ((info.tcpFlags & kTcpRst) == 0) refuseTcp(packet, info);
      return;
    }
    rewriteTunPacket(packet, info, parsed.header, peer, e->port, local, listenPort);
  }
  // Back with its header as read: a large segment stays one write, a partial checksum partial.
  writeFrame(frame.first(parsed.packetOffset + info.totalSize));
}

void Tunnel::refuseTcp(std::span<const uint8_t> packet, const PacketInfo& info) {
  writePacket(buildTcpReset(packet, info));
}

awaitable<void> Tunnel::acceptLoop(tcp::acceptor& acceptor, IpAddr peer) {
  auto self = shared_from_this();
  asio::error_code ec;
  // Each wake-up empties the accept queue without waiting behind the relays' work: under a burst
  // of connects a full queue would drop SYNs and leave programs retrying for a second or more.
  acceptor.non_blocking(true, ec);
  while (!stopped_) {
    co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (stopped_ || ec == asio::error::operation_aborted) break;
    for (;;) {
      tcp::socket socket = acceptor.accept(ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again ||
          ec == asio::error::connection_aborted) {
        break;
      }
      if (ec) {
        // Out of descriptors, most likely: the flow stays queued in the kernel meanwhile.
        core_->warnThrottled(core_->acceptErrorLines_,
                             "accepting tunnel flows failed: " + ec.message());
        asio::steady_timer pause(ex_, std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        break;
      }
      admit(std::move(socket), peer);
    }
  }
}

void Tunnel::admit(tcp::socket socket, const IpAddr& peer) {
  asio::error_code ec;
  auto from = socket.remote_endpoint(ec);
  const NatTable::Entry* e = ec ? nullptr : nat_.inbound(from.port(), Clock::now());
  if (e == nullptr || fromAsio(from.address()) != peer) {
    // Not a flow of ours: reset rather than end it politely.
    resetAndClose(socket);
    return;
  }
  const FlowKey key = e->key;
  const uint16_t port = e->port;
  nat_.opened(port, Clock::now());
  Target byAddress = Target::make(toAsio(key.dst).to_string(), key.dstPort);
  Target byName = targetFor(key.dst, key.dstPort);
  // DNS over TCP to the tunnel's own resolver address goes to the remote server.
  const bool resolver =
      key.dstPort == 53 && (key.dst == iface_.peer4 || (iface_.ipv6 && key.dst == iface_.peer6));
  if (resolver && dns_.remote) byAddress = byName = *dns_.remote;
  std::weak_ptr<Tunnel> weak = shared_from_this();
  asio::co_spawn(ex_,
                 core_->serveTunnelFlow(std::move(socket), std::move(byName), std::move(byAddress),
                                        [weak, port] {
                                          if (auto t = weak.lock()) {
                                            t->nat_.closed(port, Clock::now());
                                          }
                                        }),
                 asio::detached);
}

// names_ is filled by dnsAnswer(), so only addresses from answers that passed through this
// resolver can yield a name. Otherwise the address itself, as text, becomes the host.
Target Tunnel::targetFor(const IpAddr& address, uint16_t port) {
  if (auto name = names_.nameOf(address)) return Target::make(*name, port);
  return Target::make(toAsio(address).to_string(), port);
}

// A flow is keyed by both addresses and both ports, so one application socket talking to two
// destinations makes two flows.
void Tunnel::handleUdp(std::span<const uint8_t> packet, const PacketInfo& info) {
  if (info.src.v6 && !iface_.ipv6) return;
  const FlowKey key{info.src, info.srcPort, info.dst, info.dstPort};
  auto payload = packet.subspan(info.payloadOffset, info.payloadSize);
  // This goes by port alone: a query sent to some other server is answered here too, and the reply
  // carries that server's address as its source.
  if (info.dstPort == 53) {
    handleDns(payload, key);
    return;
  }
  // Multicast and broadcast (service discovery and the like) have no single far end to relay to.
  const bool multicast = key.dst.v6 ? key.dst.bytes[0] == 0xFF
                                    : (key.dst.bytes[0] & 0xF0) == 0xE0 || key.dst.bytes[0] == 0xFF;
  // For IPv4 the test covers first bytes 224 to 239 (239 is 0xEF, and 0xEF & 0xF0 is 0xE0) as well
  // as 255.
  if (info.dstPort == 0 || multicast) return;
  auto it = udpFlows_.find(key);
  if (it == udpFlows_.end()) {
    Target byAddress = Target::make(toAsio(key.dst).to_string(), key.dstPort);
    Target byName = targetFor(key.dst, key.dstPort);
    // The route is chosen at the first datagram and kept for the flow's life. A blocked flow is
    // not stored, so each of its datagrams is routed again, and it returns before it could push
    // out another flow.
    const Route route = core_->router_.route(byName, RuleNetwork::Udp);
    if (route == Route::Block) return;
    // The limit must be at least 1: with an empty map min_element() returns end(), which may not
    // be dereferenced.
    if (udpFlows_.size() >= maxUdpFlows_) {
      // The flow heard from least recently makes room.
      auto oldest = std::min_element(udpFlows_.begin(), udpFlows_.end(), [](auto& a, auto& b) {
        return a.second.association->lastActive() < b.second.association->lastActive();
      });
      oldest->second.association->close();
      udpFlows_.erase(oldest);
      core_->warnThrottled(core_->udpCapLines_,
                           "tunnel UDP flow limit of " + std::to_string(maxUdpFlows_) +
                               " reached: the least recently used flow was closed");
    }
    UdpEnvironment env = core_->udpEnvironment(0);
    env.route = route;
    // The tunnel owns the association and the association owns this callback; a strong reference
    // here would close a cycle and neither would be freed.
    std::weak_ptr<Tunnel> weak = shared_from_this();
    auto association = std::make_shared<UdpAssociation>(
        ex_, std::move(env), [weak, key](std::span<const uint8_t>, std::span<const uint8_t> reply) {
          if (auto t = weak.lock()) t->sendUdp(key, reply);
        });
    // A direct flow goes to the very address the application used, a proxied one to the name when
    // it is known.
    it = udpFlows_.emplace(key, UdpFlow{association, route == Route::Direct ? byAddress : byName})
             .first;
  }
  it->second.association->push(it->second.target, payload);
}

// True means only that a packet was built and handed on: writePacket() does not report one that
// the device did not take.
bool Tunnel::sendUdp(const FlowKey& client, std::span<const uint8_t> payload) {
  Bytes packet =
      buildUdpPacket(client.dst, client.dstPort, client.src, client.srcPort, payload, mtu_);
  if (packet.empty()) return false;
  writePacket(packet);
  return true;
}

// Made on first use and shared by all clients of a route, so dnsAnswer() has to match answers by
// query id. sweepLoop() does not expire these two; they stay until stop() closes them.
std::shared_ptr<UdpAssociation> Tunnel::dnsAssociation(Route route) {
  auto& slot = route == Route::Direct ? dnsDirect_ : dnsRemote_;
  if (!slot) {
    UdpEnvironment env = core_->udpEnvironment(0);
    env.route = route;
    std::weak_ptr<Tunnel> weak = shared_from_this();
    slot = std::make_shared<UdpAssociation>(
        ex_, std::move(env), [weak](std::span<const uint8_t>, std::span<const uint8_t> answer) {
          if (auto t = weak.lock()) t->dnsAnswer(answer);
        });
  }
  return slot;
}

// A query that cannot be parsed is dropped. Any other is either answered here with an empty reply
// or recorded in pendingDns_ and sent upstream.
void Tunnel::handleDns(std::span<const uint8_t> payload, const FlowKey& client) {
  auto q = parseDnsQuery(payload);
  if (!q) return;
  auto answerEmpty = [&](uint8_t rcode) {
    Bytes answer = buildDnsEmptyAnswer(payload, *q, rcode);
    if (!answer.empty()) sendUdp(client, answer);
  };
  const IpMode mode = core_->options_.ipv6Mode;
  if ((q->type == kDnsTypeAAAA && mode == IpMode::Ipv4Only) ||
      (q->type == kDnsTypeA && mode == IpMode::Ipv6Only)) {
    // No error with no records says that the name exists but lacks this address type, so the
    // client can still use the other family; NXDOMAIN would deny the whole name.
    answerEmpty(kDnsNoError);
    return;
  }
  Route route = Route::Proxy;
  // The port of the later connection is not known yet, hence 0. A query for the root has an empty
  // name and keeps the proxy route.
  if (!q->name.empty()) route = core_->router_.route(Target::make(q->name, 0));
  if (route == Route::Block) {
    answerEmpty(kDnsNxDomain);
    return;
  }
  // Direct names go to the direct server; with none known they are asked through the node.
  const std::optional<Target>& server =
      route == Route::Direct && dns_.direct ? dns_.direct : dns_.remote;
  if (!server) {
    answerEmpty(kDnsServFail);
    return;
  }
  // Must repeat the test that chose server, or a query for the remote server could leave by the
  // direct path.
  const Route via = route == Route::Direct && dns_.direct ? Route::Direct : Route::Proxy;
  if (via == Route::Proxy && core_->groups_.selected() == nullptr) {
    answerEmpty(kDnsServFail);
    return;
  }
  const auto now = Clock::now();
  // sweepLoop() clears expired entries once a second; this extra pass makes room in between. If
  // all entries are still live, the new query is refused, not an older one dropped.
  if (pendingDns_.size() >= kMaxPendingDns) {
    for (auto it = pendingDns_.begin(); it != pendingDns_.end();) {
      it = now >= it->second.expires ? pendingDns_.erase(it) : std::next(it);
    }
    if (pendingDns_.size() >= kMaxPendingDns) {
      answerEmpty(kDnsServFail);
      return;
    }
  }
  // Our own query id: two clients' ids may collide, ours never do.
  while (pendingDns_.count(nextDnsId_) != 0) ++nextDnsId_;
  // The loop above ends because fewer than 1024 of the 65536 ids are taken, and the counter wraps
  // from 65535 to 0. With 7 and 8 pending and the counter at 7, this query gets 9 and the counter
  // moves to 10.
  const uint16_t id = nextDnsId_++;
  // Keeps the client's own id, which dnsAnswer() puts back, and the name, which the answer must
  // repeat.
  pendingDns_[id] = PendingDns{client, q->id, q->name, now + kDnsLimit};
  // The payload is a read-only view of the read buffer, so the id is changed in a copy.
  Bytes query(payload.begin(), payload.end());
  setDnsId(query, id);
  dnsAssociation(via)->push(*server, query);
}

void Tunnel::dnsAnswer(std::span<const uint8_t> payload) {
  auto r = parseDnsResponse(payload);
  if (!r) return;
  auto it = pendingDns_.find(r->id);
  // An answer with a known id but another name is ignored and the entry stays, so the right answer
  // can still arrive.
  if (it == pendingDns_.end() || it->second.name != r->name) return;
  // The entry is moved out and erased before replying, so a repeated answer finds nothing.
  PendingDns pending = std::move(it->second);
  pendingDns_.erase(it);
  // Names are remembered before the client gets its answer, so they are known when its first
  // connection arrives.
  if (r->rcode == kDnsNoError) {
    for (const auto& a : r->addresses) names_.remember(a, r->name);
  }
  Bytes answer(payload.begin(), payload.end());
  setDnsId(answer, pending.id);
  if (!sendUdp(pending.client, answer)) {
    // Too big for one packet: the client asks again over TCP, which the listener takes.
    Bytes cut = truncatedDnsAnswer(answer, *r);
    if (!cut.empty()) sendUdp(pending.client, cut);
  }
}

// Runs once a second, so a flow may outlive its limit by about that long: with udpIdle at 60 s it
// is closed at roughly 60 to 61 s.
awaitable<void> Tunnel::sweepLoop() {
  auto self = shared_from_this();
  while (!stopped_) {
    sweepTimer_.expires_after(std::chrono::seconds(1));
    asio::error_code ec;
    co_await sweepTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (stopped_) break;
    const auto now = Clock::now();
    nat_.expire(now);
    for (auto it = udpFlows_.begin(); it != udpFlows_.end();) {
      if (now - it->second.association->lastActive() >= core_->limits_.udpIdle) {
        it->second.association->close();
        it = udpFlows_.erase(it);
      } else {
        ++it;
      }
    }
    // An expired query is simply forgotten: the client gets no reply from here, and a late answer
    // no longer finds this entry.
    for (auto it = pendingDns_.begin(); it != pendingDns_.end();) {
      it = now >= it->second.expires ? pendingDns_.erase(it) : std::next(it);
    }
  }
}

}  // namespace velmora::core
