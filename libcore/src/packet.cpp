#include "packet.hpp"

#include <cstring>

namespace velmora::core {
namespace {

uint16_t read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void write16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v & 0xFF);
}

// The one's complement sum of data as 16-bit words, not folded or inverted.
uint32_t sum16(const uint8_t* data, size_t size, uint32_t sum = 0) {
  // A sum carried in from an earlier block is right only if that block had an even size. 65535
  // bytes give at most 32768 words, about 2^31 in total, so 32 bits are enough for a packet.
  size_t i = 0;
  for (; i + 1 < size; i += 2) sum += read16(data + i);
  // An odd last byte counts as the high half of a word padded with zero: 01 02 03 gives 0x0102 +
  // 0x0300 = 0x0402.
  if (i < size) sum += static_cast<uint32_t>(data[i]) << 8;
  return sum;
}

// Adds the carries back in until 16 bits suffice. One pass may not do: 0x1FFFF becomes 0x10000,
// then 1.
uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// RFC 1624: the checksum after the words of old became those of now (same length, even).
uint16_t adjust(uint16_t checksum, const uint8_t* old, const uint8_t* now, size_t size) {
  // Works on the uninverted sum, where adding a word's complement removes it. If checksum 0xFFFE
  // covers the word 0x0001 and that becomes 0x0003, the sum is 0x0001 + 0xFFFE + 0x0003 = 0x10002,
  // which folds to 0x0003 and inverts to 0xFFFC.
  uint32_t sum = static_cast<uint16_t>(~checksum);
  for (size_t i = 0; i + 1 < size; i += 2) {
    sum += static_cast<uint16_t>(~read16(old + i));
    sum += read16(now + i);
  }
  return static_cast<uint16_t>(~fold(sum));
}

uint32_t pseudoHeaderSum(const IpAddr& src, const IpAddr& dst, uint8_t protocol, size_t length) {
  uint32_t sum = sum16(src.bytes.data(), src.size());
  sum = sum16(dst.bytes.data(), dst.size(), sum);
  sum += protocol;
  // The IPv6 pseudo header has a 32-bit length, hence two halves; for IPv4 the upper one is 0 and
  // changes nothing.
  sum += static_cast<uint32_t>(length & 0xFFFF);
  sum += static_cast<uint32_t>(length >> 16);
  return sum;
}

// Whatever is not TCP is taken as UDP, which holds because parsePacket rejects other protocols.
size_t checksumOffset(uint8_t protocol) { return protocol == kProtoTcp ? 16 : 6; }

}  // namespace

IpAddr IpAddr::v4(std::array<uint8_t, 4> b) {
  IpAddr a;
  std::memcpy(a.bytes.data(), b.data(), 4);
  return a;
}

std::optional<PacketInfo> parsePacket(std::span<const uint8_t> packet) {
  PacketInfo info;
  const uint8_t* p = packet.data();
  if (packet.empty()) return std::nullopt;
  const unsigned version = p[0] >> 4;
  if (version == 4) {
    if (packet.size() < 20) return std::nullopt;
    const size_t headerSize = static_cast<size_t>(p[0] & 0x0F) * 4;
    const size_t total = read16(p + 2);
    // The buffer may be longer than the packet; totalSize then leaves the excess out.
    if (headerSize < 20 || total < headerSize || total > packet.size()) return std::nullopt;
    // The mask omits the don't-fragment bit 0x4000, which a whole packet may carry.
    if ((read16(p + 6) & 0x3FFF) != 0) return std::nullopt;  // a fragment (MF or an offset)
    info.protocol = p[9];
    info.src.v6 = info.dst.v6 = false;
    std::memcpy(info.src.bytes.data(), p + 12, 4);
    std::memcpy(info.dst.bytes.data(), p + 16, 4);
    info.ipHeaderSize = headerSize;
    info.totalSize = total;
  } else if (version == 6) {
    if (packet.size() < 40) return std::nullopt;
    const size_t total = 40 + static_cast<size_t>(read16(p + 4));
    if (total > packet.size()) return std::nullopt;
    // Extension headers are not walked: a packet that has one shows neither TCP nor UDP here and
    // is rejected below.
    info.protocol = p[6];
    info.src.v6 = info.dst.v6 = true;
    std::memcpy(info.src.bytes.data(), p + 8, 16);
    std::memcpy(info.dst.bytes.data(), p + 24, 16);
    info.ipHeaderSize = 40;
    info.totalSize = total;
  } else {
    return std::nullopt;
  }
  const uint8_t* l4 = p + info.ipHeaderSize;
  const size_t l4Size = info.totalSize - info.ipHeaderSize;
  if (info.protocol == kProtoTcp) {
    if (l4Size < 20) return std::nullopt;
    const size_t dataOffset = static_cast<size_t>(l4[12] >> 4) * 4;
    // The upper bound also keeps the unsigned payload size below from wrapping.
    if (dataOffset < 20 || dataOffset > l4Size) return std::nullopt;
    info.tcpFlags = l4[13];
    info.payloadOffset = info.ipHeaderSize + dataOffset;
    info.payloadSize = l4Size - dataOffset;
  } else if (info.protocol == kProtoUdp) {
    if (l4Size < 8) return std::nullopt;
    const size_t udpSize = read16(l4 + 4);
    if (udpSize < 8 || udpSize > l4Size) return std::nullopt;
    info.payloadOffset = info.ipHeaderSize + 8;
    info.payloadSize = udpSize - 8;
  } else {
    return std::nullopt;
  }
  info.srcPort = read16(l4);
  info.dstPort = read16(l4 + 2);
  return info;
}

void rewritePacket(std::span<uint8_t> packet, const PacketInfo& info, const IpAddr& src,
                   uint16_t srcPort, const IpAddr& dst, uint16_t dstPort) {
  uint8_t* p = packet.data();
  uint8_t* l4 = p + info.ipHeaderSize;
  // The new addresses must be of the packet's own family, as size and offsets come from info.src
  // alone.
  const size_t size = info.src.size();
  const size_t srcAt = info.src.v6 ? 8 : 12;
  const size_t dstAt = info.src.v6 ? 24 : 16;
  // Old and new values side by side: the addresses and the two ports, all 16-bit aligned.
  uint8_t old[36], now[36];
  std::memcpy(old, p + srcAt, size);
  std::memcpy(old + size, p + dstAt, size);
  std::memcpy(now, src.bytes.data(), size);
  std::memcpy(now + size, dst.bytes.data(), size);
  std::memcpy(old + 2 * size, l4, 4);
  write16(now + 2 * size, srcPort);
  write16(now + 2 * size + 2, dstPort);

  if (!info.src.v6) {
    // This checksum covers the addresses but not the ports, so the last four bytes stay out. IPv6
    // has no header checksum.
    write16(p + 10, adjust(read16(p + 10), old, now, 2 * size));
  }
  uint8_t* sumField = l4 + checksumOffset(info.protocol);
  const uint16_t oldSum = read16(sumField);
  // An IPv4 UDP packet sent without a checksum stays without one.
  if (!(info.protocol == kProtoUdp && !info.src.v6 && oldSum == 0)) {
    uint16_t newSum = adjust(oldSum, old, now, 2 * size + 4);
    // In UDP a 0 would mean no checksum; 0xFFFF is its equal in one's complement.
    if (info.protocol == kProtoUdp && newSum == 0) newSum = 0xFFFF;
    write16(sumField, newSum);
  }
  std::memcpy(p + srcAt, now, size);
  std::memcpy(p + dstAt, now + size, size);
  std::memcpy(l4, now + 2 * size, 4);
}

Bytes buildUdpPacket(const IpAddr& src, uint16_t srcPort, const IpAddr& dst, uint16_t dstPort,
                     std::span<const uint8_t> payload, size_t mtu) {
  if (src.v6 != dst.v6) return {};
  const size_t headerSize = src.v6 ? 40 : 20;
  const size_t udpSize = 8 + payload.size();
  // A payload that doesn't fit gives an empty result, never fragments. With an mtu of 1500 the
  // largest is 1472 bytes over IPv4 and 1452 over IPv6.
  if (headerSize + udpSize > mtu || headerSize + udpSize > 65535) return {};
  Bytes out(headerSize + udpSize, 0);
  uint8_t* p = out.data();
  if (src.v6) {
    p[0] = 0x60;
    write16(p + 4, static_cast<uint16_t>(udpSize));
    p[6] = kProtoUdp;
    p[7] = 64;
    std::memcpy(p + 8, src.bytes.data(), 16);
    std::memcpy(p + 24, dst.bytes.data(), 16);
  } else {
    p[0] = 0x45;
    write16(p + 2, static_cast<uint16_t>(out.size()));
    p[6] = 0x40;  // don't fragment
    p[8] = 64;
    p[9] = kProtoUdp;
    std::memcpy(p + 12, src.bytes.data(), 4);
    std::memcpy(p + 16, dst.bytes.data(), 4);
    // Must follow the other header fields; the checksum field itself is still 0 from the fill.
    write16(p + 10, static_cast<uint16_t>(~fold(sum16(p, 20))));
  }
  uint8_t* udpHeader = p + headerSize;
  write16(udpHeader, srcPort);
  write16(udpHeader + 2, dstPort);
  write16(udpHeader + 4, static_cast<uint16_t>(udpSize));
  if (!payload.empty()) std::memcpy(udpHeader + 8, payload.data(), payload.size());
  uint32_t sum = pseudoHeaderSum(src, dst, kProtoUdp, udpSize);
  uint16_t checksum = static_cast<uint16_t>(~fold(sum16(udpHeader, udpSize, sum)));
  write16(udpHeader + 6, checksum == 0 ? 0xFFFF : checksum);
  return out;
}

Bytes buildTcpReset(std::span<const uint8_t> segment, const PacketInfo& info) {
  const size_t headerSize = info.src.v6 ? 40 : 20;
  constexpr size_t kTcpHeader = 20;
  const uint8_t* in = segment.data() + info.ipHeaderSize;
  const uint32_t seq = static_cast<uint32_t>(in[4]) << 24 | static_cast<uint32_t>(in[5]) << 16 |
                       static_cast<uint32_t>(in[6]) << 8 | in[7];
  // SYN and FIN take a sequence number each, besides the data.
  const uint32_t ack = seq + static_cast<uint32_t>(info.payloadSize) +
                       ((info.tcpFlags & kTcpSyn) != 0 ? 1 : 0) +
                       ((info.tcpFlags & kTcpFin) != 0 ? 1 : 0);
  Bytes out(headerSize + kTcpHeader, 0);
  uint8_t* p = out.data();
  if (info.src.v6) {
    p[0] = 0x60;
    write16(p + 4, static_cast<uint16_t>(kTcpHeader));
    p[6] = kProtoTcp;
    p[7] = 64;
    std::memcpy(p + 8, info.dst.bytes.data(), 16);
    std::memcpy(p + 24, info.src.bytes.data(), 16);
  } else {
    p[0] = 0x45;
    write16(p + 2, static_cast<uint16_t>(out.size()));
    p[6] = 0x40;
    p[8] = 64;
    p[9] = kProtoTcp;
    std::memcpy(p + 12, info.dst.bytes.data(), 4);
    std::memcpy(p + 16, info.src.bytes.data(), 4);
    write16(p + 10, static_cast<uint16_t>(~fold(sum16(p, 20))));
  }
  uint8_t* tcp = p + headerSize;
  write16(tcp, info.dstPort);
  write16(tcp + 2, info.srcPort);
  // An acknowledged segment is answered at the sequence it acknowledged (RFC 9293, 3.10.7.1).
  if ((info.tcpFlags & kTcpAck) != 0) std::memcpy(tcp + 4, in + 8, 4);
  write16(tcp + 8, static_cast<uint16_t>(ack >> 16));
  write16(tcp + 10, static_cast<uint16_t>(ack & 0xFFFF));
  tcp[12] = 5 << 4;
  tcp[13] = kTcpRst | kTcpAck;
  const uint32_t sum = pseudoHeaderSum(info.dst, info.src, kProtoTcp, kTcpHeader);
  write16(tcp + 16, static_cast<uint16_t>(~fold(sum16(tcp, kTcpHeader, sum))));
  return out;
}

uint16_t transportChecksum(std::span<const uint8_t> packet, const PacketInfo& info) {
  const size_t l4Size = info.totalSize - info.ipHeaderSize;
  uint32_t sum = pseudoHeaderSum(info.src, info.dst, info.protocol, l4Size);
  // The stored checksum is summed too, so a match shows as 0 rather than as the field's value.
  return static_cast<uint16_t>(~fold(sum16(packet.data() + info.ipHeaderSize, l4Size, sum)));
}

uint16_t ipv4HeaderChecksum(std::span<const uint8_t> packet) {
  // The caller must pass at least the whole header, options included; no size is checked here.
  const size_t headerSize = static_cast<size_t>(packet[0] & 0x0F) * 4;
  return static_cast<uint16_t>(~fold(sum16(packet.data(), headerSize)));
}

}  // namespace velmora::core
