// The user-space side of the system-wide tunnel. TCP is left to the kernel's own stack: a SYN
// from an application to D:d is rewritten to come from the peer address (peer:n -> local:L, L a
// listener of ours on the tunnel's address), the listener's answers are rewritten back to come
// from D:d, and the accepted connection is served like a mixed-port connection to D:d. UDP is
// relayed per flow like SOCKS UDP datagrams, with reply packets built here; port 53 is answered
// by the core's own resolver.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dns.hpp"
#include "nat.hpp"
#include "outbound.hpp"
#include "tun_offload.hpp"
#include "udp.hpp"

namespace velmora::core {

class Core;

// What the helper said about the interface it made.
struct TunnelInterface {
  std::string name;
  IpAddr addr4, peer4;
  bool ipv6 = false;
  IpAddr addr6, peer6;
  std::string egress4 = "-", egress6 = "-";
};

// Where the tunnel's resolver sends what it cannot answer itself.
struct TunnelDns {
  std::optional<Target> remote;  // asked through the node
  std::optional<Target> direct;  // asked directly, on the egress device
};

// Tunnel sizes, fitted with the core's other caps (CoreLimits).
// TCP flows: every program's connections through the tunnel (a browser with many tabs, a sync
// client), at two descriptors each.
constexpr size_t kMaxTunnelFlows = 16384;
constexpr size_t kMaxTunnelUdpFlows = 256;    // UDP flows, each up to kDescriptorsPerUdpFlow
constexpr size_t kDescriptorsPerUdpFlow = 2;  // a direct or node socket (or stream), and spare
constexpr size_t kMaxPendingDns = 1024;       // queries asked upstream and not yet answered
constexpr size_t kNameMemorySize = 8192;      // addresses whose name the resolver remembers
constexpr auto kDnsLimit = std::chrono::seconds(10);

// A connection the tunnel refuses after its handshake ends with a reset, never with a clean end
// of stream that a client could take for an empty answer: the socket's close sends RST.
void setResetOnClose(int fd);
void resetAndClose(tcp::socket& socket);

IpAddr fromAsio(const asio::ip::address& a);
asio::ip::address toAsio(const IpAddr& a);
// "udp://IP[:port]", "IP" or "[v6]:port"; nullopt for anything else (tcp://, names, "local").
std::optional<Target> parseDnsServer(std::string_view text);

class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  // Takes the descriptors and the protect channel (null when the helper gave none).
  Tunnel(std::shared_ptr<Core> core, int tunFd, int lifeline,
         std::shared_ptr<ProtectChannel> protect, TunnelInterface iface, TunnelDns dns, size_t mtu);
  ~Tunnel();
  // Binds the listeners and starts serving; empty on success, else the error text.
  std::string start();
  // Stops serving, closes the device and the protect channel and ends the tunnel with the helper
  // ("close").
  void stop();

  // Closes the UDP flows and the DNS associations: their sockets are bound to an old uplink.
  void dropUdpFlows();

  size_t natEntries() const { return nat_.size(); }
  size_t udpFlows() const { return udpFlows_.size(); }

 private:
  struct UdpFlow {
    std::shared_ptr<UdpAssociation> association;
    Target target;
  };
  struct PendingDns {
    FlowKey client;  // as the query came: src -> dst:53
    uint16_t id = 0;
    std::string name;
    Clock::time_point expires;
  };

  awaitable<void> readLoop();
  awaitable<void> acceptLoop(tcp::acceptor& acceptor, IpAddr peer);
  // Serves a connection the listener accepted, or resets it when it is no flow of ours.
  void admit(tcp::socket socket, const IpAddr& peer);
  awaitable<void> sweepLoop();
  awaitable<void> watchLifeline();
  // Whether the device puts a header before each packet and, if so, asks the kernel for
  // checksum and segmentation offloads; false when the device cannot be used.
  bool setUpOffloads(std::string& error);
  void handleFrame(std::span<uint8_t> frame);
  void handleTcp(std::span<uint8_t> frame, const TunFrame& parsed);
  // Answers an application's segment that no flow takes (over the cap, or unknown) with a reset.
  void refuseTcp(std::span<const uint8_t> packet, const PacketInfo& info);
  void handleUdp(std::span<const uint8_t> packet, const PacketInfo& info);
  void handleDns(std::span<const uint8_t> payload, const FlowKey& client);
  void dnsAnswer(std::span<const uint8_t> payload);
  // Sends payload from client.dst:dstPort back to client.src:srcPort; false when it does not fit
  // one packet.
  bool sendUdp(const FlowKey& client, std::span<const uint8_t> payload);
  // A packet the core built (full checksums): with an empty header when the device wants one.
  void writePacket(std::span<const uint8_t> packet);
  // A frame as read (header included when the device has them), rewritten.
  void writeFrame(std::span<const uint8_t> frame);
  std::shared_ptr<UdpAssociation> dnsAssociation(Route route);
  // The flow's destination as routed: by the name the resolver answered it for, when known.
  Target targetFor(const IpAddr& address, uint16_t port);
  bool openListener(tcp::acceptor& acceptor, const IpAddr& address, std::string& error);

  std::shared_ptr<Core> core_;
  asio::any_io_executor ex_;
  TunnelInterface iface_;
  TunnelDns dns_;
  size_t mtu_;
  bool vnet_ = false;  // each packet on the device comes after a VnetHeader
  asio::posix::stream_descriptor tun_;
  asio::posix::stream_descriptor lifeline_;
  std::shared_ptr<ProtectChannel> protect_;
  tcp::acceptor listen4_, listen6_;
  uint16_t port4_ = 0, port6_ = 0;
  asio::steady_timer sweepTimer_;
  NatTable nat_;
  NameMemory names_{kNameMemorySize};
  std::map<FlowKey, UdpFlow> udpFlows_;
  std::map<uint16_t, PendingDns> pendingDns_;
  uint16_t nextDnsId_ = 1;
  std::shared_ptr<UdpAssociation> dnsRemote_, dnsDirect_;
  size_t maxUdpFlows_;
  bool stopped_ = false;
};

}  // namespace velmora::core
