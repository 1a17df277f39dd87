// libFuzzer target: the tunnel's IP packet parser and the address rewriting on arbitrary bytes.
// A packet that parses must stay inside its buffer, parse the same after a rewrite, and keep
// checksums that were right before right after it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::core;
  std::vector<uint8_t> packet(data, data + size);
  auto info = parsePacket(packet);
  if (!info) return 0;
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
  return 0;
}
