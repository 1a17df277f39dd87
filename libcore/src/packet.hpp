// IP packets as the tunnel device carries them (no link header): the parts the core reads of
// IPv4/IPv6 TCP and UDP, the rewriting of addresses and ports with checksums kept right, and UDP
// packets built from scratch. Everything here reads untrusted bytes and checks every length.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "crypto.hpp"

namespace velmora::core {

constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;

constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTcpRst = 0x04;
constexpr uint8_t kTcpAck = 0x10;

// An address of either family in network order; IPv4 uses the first four bytes.
struct IpAddr {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};

  static IpAddr v4(std::array<uint8_t, 4> b);
  size_t size() const { return v6 ? 16 : 4; }
  bool operator==(const IpAddr&) const = default;
  auto operator<=>(const IpAddr&) const = default;
};

struct PacketInfo {
  IpAddr src, dst;
  uint8_t protocol = 0;  // kProtoTcp or kProtoUdp
  uint16_t srcPort = 0, dstPort = 0;
  uint8_t tcpFlags = 0;
  size_t ipHeaderSize = 0;  // where the TCP/UDP header starts
  size_t totalSize = 0;     // the IP packet's own length (the buffer may be longer)
  size_t payloadOffset = 0;
  size_t payloadSize = 0;
};

// The packet's addresses, ports and where its payload lies; nullopt for anything but a complete,
// unfragmented IPv4 or IPv6 packet carrying TCP or UDP directly (IPv6 extension headers, IPv4
// fragments and options beyond the stated header length are not followed). Lengths inside the
// packet must agree with each other and fit the buffer.
std::optional<PacketInfo> parsePacket(std::span<const uint8_t> packet);

// Replaces the packet's source and destination (address and port) in place and updates the IPv4
// header checksum and the TCP/UDP checksum incrementally. info must come from parsePacket of this
// packet; the new addresses must be of the packet's family.
void rewritePacket(std::span<uint8_t> packet, const PacketInfo& info, const IpAddr& src,
                   uint16_t srcPort, const IpAddr& dst, uint16_t dstPort);

// A whole IPv4 or IPv6 UDP packet with correct checksums; empty when the payload does not fit
// one packet of mtu bytes or the families differ.
Bytes buildUdpPacket(const IpAddr& src, uint16_t srcPort, const IpAddr& dst, uint16_t dstPort,
                     std::span<const uint8_t> payload, size_t mtu);

// The reset that refuses a TCP segment (a SYN the tunnel cannot take): RST|ACK from the segment's
// destination back to its source, acknowledging all it carried, so the application's connect
// fails at once with "connection refused". info must come from parsePacket of segment.
Bytes buildTcpReset(std::span<const uint8_t> segment, const PacketInfo& info);

// The checksum the TCP/UDP header must hold for the packet as it stands (0 means correct when the
// field is included), for tests.
uint16_t transportChecksum(std::span<const uint8_t> packet, const PacketInfo& info);
uint16_t ipv4HeaderChecksum(std::span<const uint8_t> packet);

}  // namespace velmora::core
