// The per-packet header of a TUN device opened with IFF_VNET_HDR (struct virtio_net_hdr, in the
// host's byte order). With offloads on, the kernel hands over TCP segments of up to 64 KiB in one
// read (GSO) and leaves the TCP/UDP checksum to whoever takes the packet (NEEDS_CSUM: the field
// holds only the pseudo-header's sum, uncomplemented). Written back with the same header, the
// kernel delivers them the same way, so no checksum is ever computed over the data. Everything
// here reads untrusted bytes and checks them against the packet.
#pragma once

#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

#include "packet.hpp"

namespace velmora::core {

// Flags and segmentation types of the header (<linux/virtio_net.h>, which does not compile as
// C++; the kernel keeps this ABI stable).
constexpr uint8_t kVnetNeedsChecksum = 1;  // the transport checksum holds the pseudo-header sum
constexpr uint8_t kVnetDataValid = 2;      // the checksum was checked already
constexpr uint8_t kVnetGsoNone = 0;
constexpr uint8_t kVnetGsoTcp4 = 1;
constexpr uint8_t kVnetGsoUdp = 3;
constexpr uint8_t kVnetGsoTcp6 = 4;
constexpr uint8_t kVnetGsoEcn = 0x80;  // with a TCP type: the segment has CWR set

// The header as the device reads and writes it.
struct VnetHeader {
  uint8_t flags = 0;
  uint8_t gsoType = kVnetGsoNone;
  uint16_t hdrLen = 0, gsoSize = 0, csumStart = 0, csumOffset = 0;

  bool needsChecksum() const { return (flags & kVnetNeedsChecksum) != 0; }
};
static_assert(sizeof(VnetHeader) == 10 && std::is_trivially_copyable_v<VnetHeader>);

constexpr size_t kVnetHeaderSize = sizeof(VnetHeader);
// One read: the header and the largest packet a length field allows (IPv6: 40 + 65535 bytes).
constexpr size_t kTunFrameCapacity = kVnetHeaderSize + 40 + 65535;

inline VnetHeader readVnetHeader(std::span<const uint8_t, kVnetHeaderSize> bytes) {
  VnetHeader h;
  std::memcpy(&h, bytes.data(), sizeof h);
  return h;
}

inline void writeVnetHeader(const VnetHeader& h, std::span<uint8_t, kVnetHeaderSize> into) {
  std::memcpy(into.data(), &h, sizeof h);
}

// Whether the header describes this packet in a way the core can keep right through a rewrite:
// known flags only; segmentation only of TCP of the packet's family, with a segment size and a
// partial checksum; a partial checksum only where the packet's own TCP/UDP checksum field is.
// Anything else the kernel would not send and the packet is dropped.
inline bool vnetHeaderFits(const VnetHeader& h, const PacketInfo& info) {
  if ((h.flags & ~(kVnetNeedsChecksum | kVnetDataValid)) != 0) return false;
  const uint8_t gso = h.gsoType & static_cast<uint8_t>(~kVnetGsoEcn);
  if (gso == kVnetGsoNone) {
    if (h.gsoType != kVnetGsoNone) return false;  // ECN alone
  } else {
    const uint8_t expected = info.src.v6 ? kVnetGsoTcp6 : kVnetGsoTcp4;
    if (gso != expected || info.protocol != kProtoTcp) return false;
    if (h.gsoSize == 0 || !h.needsChecksum()) return false;
  }
  if (h.needsChecksum()) {
    const size_t field = info.protocol == kProtoTcp ? 16 : 6;
    if (h.csumStart != info.ipHeaderSize || h.csumOffset != field) return false;
  }
  return true;
}

// One read from the device: the packet, where it lies in the frame, and its header (all zero
// when the device has none).
struct TunFrame {
  VnetHeader header;
  size_t packetOffset = 0;
  PacketInfo info;
};

// nullopt for a frame shorter than its header, a packet parsePacket refuses, or a header that
// does not fit the packet.
inline std::optional<TunFrame> parseTunFrame(std::span<const uint8_t> frame, bool vnet) {
  TunFrame out;
  if (vnet) {
    if (frame.size() < kVnetHeaderSize) return std::nullopt;
    out.header = readVnetHeader(frame.first<kVnetHeaderSize>());
    out.packetOffset = kVnetHeaderSize;
  }
  auto info = parsePacket(frame.subspan(out.packetOffset));
  if (!info || !vnetHeaderFits(out.header, *info)) return std::nullopt;
  out.info = *info;
  return out;
}

// rewritePacket for a packet read with header h. A partial checksum (NEEDS_CSUM) covers only the
// pseudo-header: the address change goes into it as a sum (not complemented) and the ports stay
// out of it; the IPv4 header checksum is updated either way.
inline void rewriteTunPacket(std::span<uint8_t> packet, const PacketInfo& info, const VnetHeader& h,
                             const IpAddr& src, uint16_t srcPort, const IpAddr& dst,
                             uint16_t dstPort) {
  if (!h.needsChecksum()) {
    rewritePacket(packet, info, src, srcPort, dst, dstPort);
    return;
  }
  uint8_t* field = packet.data() + info.ipHeaderSize + (info.protocol == kProtoTcp ? 16 : 6);
  auto word = [](const uint8_t* p) { return static_cast<uint32_t>(p[0] << 8 | p[1]); };
  uint32_t sum = word(field);
  for (size_t i = 0; i + 1 < info.src.size(); i += 2) {
    sum += 0xFFFF - word(info.src.bytes.data() + i) + word(src.bytes.data() + i);
    sum += 0xFFFF - word(info.dst.bytes.data() + i) + word(dst.bytes.data() + i);
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  rewritePacket(packet, info, src, srcPort, dst, dstPort);
  field[0] = static_cast<uint8_t>(sum >> 8);
  field[1] = static_cast<uint8_t>(sum & 0xFF);
}

}  // namespace velmora::core
