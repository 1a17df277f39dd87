// What the mixed inbound, the tunnel and the core that owns them share about client connections:
// the caps that bound them, the traffic counters, and one session's record.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "outbound.hpp"
#include "tun.hpp"
#include "udp.hpp"

namespace velmora::core {

// What the mixed port lets any local process hold. Over a cap, new clients get the SOCKS or HTTP
// failure answer while existing ones go on. The tunnel's connections have caps of their own
// (maxTunnelFlows), so local clients of the port cannot starve the tunnel.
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
// Handshakes are timed by the core's sweep, not a timer each: no timer work on every connection.
// A refusal needs only the request, so it gets a short time.
constexpr Clock::duration kHandshakeLimit = std::chrono::seconds(30);
constexpr Clock::duration kRefusalLimit = std::chrono::seconds(5);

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
  // The tunnel's: TCP flows from their SYN to the end of their relay (each becomes a connection
  // of two descriptors once the listener accepts it), and UDP flows.
  size_t maxTunnelFlows = kMaxTunnelFlows;
  size_t maxTunnelUdpFlows = kMaxTunnelUdpFlows;

  // The caps above, lowered so that mixed-port sessions and tunnel flows (two descriptors each),
  // UDP associations and the tunnel's UDP flows together stay within descriptorLimit: with the
  // common soft limit of 1024, a flood of local clients or of tunnel flows must run into the
  // caps, not into a process out of descriptors. SOCKS UDP gets a quarter at most, the tunnel's
  // UDP flows an eighth; of the rest the mixed port gets a quarter and the tunnel the remainder,
  // since every program's traffic goes through the tunnel and only a few use the port.
  static CoreLimits forDescriptors(size_t descriptorLimit);
};

struct Counters {
  std::atomic<uint64_t> uplink{0};
  std::atomic<uint64_t> downlink{0};
  std::atomic<int64_t> connectionsIn{0};
  std::atomic<int64_t> connectionsOut{0};
};

// Counts one connection for as long as it lives.
struct CountGuard {
  std::atomic<int64_t>& c;
  explicit CountGuard(std::atomic<int64_t>& counter) : c(counter) { c.fetch_add(1); }
  ~CountGuard() { c.fetch_sub(1); }
};

// One client connection, from the mixed port or the tunnel, registered with the core while it
// lives so that stop() and the idle sweep reach it.
struct Session {
  uint64_t id = 0;
  bool refusing = false;  // over the cap: answered with a failure, never served
  bool tunnel = false;    // a tunnel flow: counted against the tunnel's cap, not the port's
  std::string via = "-";  // "direct" or the node's tag once dialled, for the log
  PlainStream* client = nullptr;
  Stream* remote = nullptr;
  std::shared_ptr<UdpAssociation> udp;
  Clock::time_point lastActive;
  Clock::time_point handshakeUntil = Clock::time_point::max();
};

}  // namespace velmora::core
