// SOCKS5 UDP associations. Datagrams from the local client are routed like connections and
// carried directly, in shadowsocks UDP packets, in one trojan stream per association, or in one
// vless or vmess stream per destination. Datagrams from the client are taken one at a time, in
// order: one that needs a new stream holds the next ones until that stream is dialled.
#pragma once

#include <asio/ip/udp.hpp>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "log.hpp"
#include "outbound.hpp"
#include "router.hpp"

namespace velmora::core {

using udp = asio::ip::udp;

// What an association uses of the running core. owner keeps that core (its router, nodes and
// TLS context) alive for as long as the association, whose dials may outlast the session.
struct UdpEnvironment {
  std::shared_ptr<const void> owner;
  const Log* log = nullptr;  // the core's; owner keeps it alive
  uint64_t sessionId = 0;    // the control connection's, for the log
  const Router* router = nullptr;
  std::function<const NodeConfig*()> node;  // the node "select" routes through now
  DialContext dial;
  std::function<void(uint64_t)> sent;      // payload bytes out to destinations
  std::function<void(uint64_t)> received;  // payload bytes back to the client
  std::optional<Route> route;  // decided by the owner for every datagram; unset: the router's
};

class UdpAssociation : public std::enable_shared_from_this<UdpAssociation> {
 public:
  // Datagrams are taken only from clientIp (the control connection's peer) and, once one has
  // come, only from that sender's port; clientPort, when the request named one, fixes it first.
  UdpAssociation(asio::any_io_executor ex, UdpEnvironment env, asio::ip::address clientIp,
                 uint16_t clientPort);
  // An association without a client socket: datagrams come in through push() and replies go to
  // sink as ([type][address][port], payload).
  using Sink = std::function<void(std::span<const uint8_t>, std::span<const uint8_t>)>;
  UdpAssociation(asio::any_io_executor ex, UdpEnvironment env, Sink sink);
  // Queues one datagram for target (at most kMaxQueued wait; more are dropped).
  void push(const Target& target, std::span<const uint8_t> payload);
  static constexpr size_t kMaxQueued = 64;
  ~UdpAssociation();
  // Binds the relay socket on the client's address; returns its port.
  uint16_t open();
  void start();
  void close() noexcept;
  // When a datagram last went either way.
  Clock::time_point lastActive() const { return lastActive_; }

  // vless or vmess destinations open at once; a new one closes the least recently used.
  static constexpr size_t kMaxStreams = 32;

 private:
  struct StreamEntry {
    std::shared_ptr<Stream> stream;  // shared with its reply loop
    std::string nodeTag;
    uint64_t lastUse = 0;  // for per-destination streams: the least recent goes first
  };

  awaitable<void> fromClient();
  awaitable<void> drainQueue();
  awaitable<void> forward(const Target& target, std::span<const uint8_t> addressAndPayload,
                          std::span<const uint8_t> payload);
  awaitable<void> sendDirect(const Target& target, std::span<const uint8_t> payload);
  awaitable<void> directReplies(udp::socket& socket);
  awaitable<void> sendShadowsocks(const NodeConfig& node,
                                  std::span<const uint8_t> addressAndPayload, size_t payloadSize);
  awaitable<void> shadowsocksReplies(std::shared_ptr<udp::socket> socket, NodeConfig node);
  awaitable<void> sendTrojan(const NodeConfig& node, const Target& target,
                             std::span<const uint8_t> payload);
  awaitable<void> trojanReplies(std::shared_ptr<Stream> stream);
  awaitable<void> sendPerDestination(const NodeConfig& node, const Target& target,
                                     std::span<const uint8_t> payload);
  awaitable<void> perDestinationReplies(std::shared_ptr<Stream> stream, Bytes address,
                                        bool lengthPrefixed);
  awaitable<std::optional<udp::endpoint>> resolve(const Target& target);
  // Sends [0 0 0][address][payload] to the client; drops it when the socket is busy.
  void toClient(std::span<const uint8_t> address, std::span<const uint8_t> payload);
  void logDebug(const std::string& what, const std::string& via, const std::exception& e) const;

  asio::any_io_executor ex_;
  UdpEnvironment env_;
  asio::ip::address clientIp_;
  uint16_t clientPort_;
  udp::socket client_;
  std::optional<udp::socket> direct4_, direct6_;
  std::shared_ptr<udp::socket> ss_;
  std::string ssNodeTag_;
  std::optional<udp::endpoint> ssServer_;
  StreamEntry trojan_;
  std::map<std::string, StreamEntry> perDestination_;  // vless and vmess, by destination
  uint64_t uses_ = 0;
  std::map<std::string, udp::endpoint> names_;
  Bytes reply_;
  Sink sink_;
  std::deque<Bytes> queue_;  // [type][address][port][payload], for sink associations
  bool draining_ = false;
  Clock::time_point lastActive_ = Clock::now();
  bool closed_ = false;
};

}  // namespace velmora::core
