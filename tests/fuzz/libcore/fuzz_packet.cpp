// libFuzzer target: the tunnel's IP packet parser and the address rewriting on arbitrary bytes,
// once as a bare packet and once as a frame of a device with offload headers (the first ten
// bytes the header). A packet that parses must stay inside its buffer, parse the same after a
// rewrite, and keep checksums that were right before right after it: full ones as they are,
// partial ones (NEEDS_CSUM) as the sum of the new pseudo-header.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "packet.hpp"
#include "tun_offload.hpp"

namespace {

using namespace velmora::core;

uint32_t residue(uint32_t sum) { return sum % 0xFFFF; }

// The pseudo-header's one's complement sum, as the kernel leaves it in a partial checksum.
uint32_t pseudoHeader(const PacketInfo& info) {
  uint32_t sum = info.protocol + static_cast<uint32_t>(info.totalSize - info.ipHeaderSize);
  for (size_t i = 0; i < info.src.size(); i += 2) {
    sum += static_cast<uint32_t>(info.src.bytes[i] << 8 | info.src.bytes[i + 1]);
    sum += static_cast<uint32_t>(info.dst.bytes[i] << 8 | info.dst.bytes[i + 1]);
  }
  return residue(sum);
}

uint32_t checksumField(std::span<const uint8_t> packet, const PacketInfo& info) {
  const size_t at = info.ipHeaderSize + (info.protocol == kProtoTcp ? 16 : 6);
  return static_cast<uint32_t>(packet[at] << 8 | packet[at + 1]);
}

void bare(const uint8_t* data, size_t size) {
  std::vector<uint8_t> packet(data, data + size);
  auto info = parsePacket(packet);
  if (!info) return;
  if (info->totalSize > size || info->payloadOffset + info->payloadSize > info->totalSize ||
      info->ipHeaderSize >= info->payloadOffset) {
    __builtin_trap();
  }
  const bool transportRight = transportChecksum(packet, *info) == 0;
  const bool headerRight = info->src.v6 || ipv4HeaderChecksum(packet) == 0;
  IpAddr a = info->dst, b = info->src;
  a.bytes[a.size() - 1] ^= 0x5A;
  b.bytes[0] ^= 0xA5;
  rewritePacket(packet, *info, a, static_cast<uint16_t>(info->dstPort + 1), b,
                static_cast<uint16_t>(info->srcPort ^ 0x8001));
  auto again = parsePacket(packet);
  if (!again || again->totalSize != info->totalSize || again->payloadSize != info->payloadSize ||
      !(again->src == a) || !(again->dst == b)) {
    __builtin_trap();
  }
  // A UDP checksum of 0 (IPv4: none sent) is left alone, so only sent checksums are compared.
  const bool sentChecksum =
      !(info->protocol == kProtoUdp && !info->src.v6 && packet[info->ipHeaderSize + 6] == 0 &&
        packet[info->ipHeaderSize + 7] == 0);
  if (transportRight && sentChecksum && transportChecksum(packet, *again) != 0) __builtin_trap();
  if (headerRight && !info->src.v6 && ipv4HeaderChecksum(packet) != 0) __builtin_trap();
  auto reply = buildUdpPacket(b, 53, a, info->srcPort,
                              std::span<const uint8_t>(data, size).first(info->payloadSize), 65535);
  if (!reply.empty()) {
    auto built = parsePacket(reply);
    if (!built || transportChecksum(reply, *built) != 0) __builtin_trap();
  }
}

void framed(const uint8_t* data, size_t size) {
  std::vector<uint8_t> frame(data, data + size);
  auto parsed = parseTunFrame(frame, true);
  if (!parsed) return;
  const PacketInfo& info = parsed->info;
  if (parsed->packetOffset != kVnetHeaderSize ||
      parsed->packetOffset + info.totalSize > frame.size() ||
      !vnetHeaderFits(parsed->header, info)) {
    __builtin_trap();
  }
  auto packet = std::span(frame).subspan(parsed->packetOffset);
  const bool partial = parsed->header.needsChecksum();
  const bool transportRight = partial ? residue(checksumField(packet, info)) == pseudoHeader(info)
                                      : transportChecksum(packet, info) == 0;
  const bool headerRight = info.src.v6 || ipv4HeaderChecksum(packet) == 0;
  IpAddr a = info.dst, b = info.src;
  a.bytes[0] ^= 0x3C;
  b.bytes[b.size() - 2] ^= 0xC3;
  rewriteTunPacket(packet, info, parsed->header, a, static_cast<uint16_t>(info.dstPort ^ 0x0101), b,
                   static_cast<uint16_t>(info.srcPort + 7));
  // The frame goes back with its header: it must still describe the packet.
  auto again = parseTunFrame(frame, true);
  if (!again || again->info.totalSize != info.totalSize || !(again->info.src == a) ||
      !(again->info.dst == b) ||
      again->info.srcPort != static_cast<uint16_t>(info.dstPort ^ 0x0101)) {
    __builtin_trap();
  }
  if (transportRight && partial &&
      residue(checksumField(packet, again->info)) != pseudoHeader(again->info)) {
    __builtin_trap();
  }
  const bool sentChecksum =
      !(info.protocol == kProtoUdp && !info.src.v6 &&
        checksumField(std::span(data + kVnetHeaderSize, size - kVnetHeaderSize), info) == 0);
  if (transportRight && !partial && sentChecksum && transportChecksum(packet, again->info) != 0) {
    __builtin_trap();
  }
  if (headerRight && !info.src.v6 && ipv4HeaderChecksum(packet) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bare(data, size);
  framed(data, size);
  return 0;
}
