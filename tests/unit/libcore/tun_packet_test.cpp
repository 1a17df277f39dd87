// The tunnel's packet handling: parsing untrusted IP packets (bare or after the device's offload
// header), rewriting addresses and ports with checksums kept right (full or left partial for the
// kernel), building UDP replies and resets, and the bounded, expiring address-rewriting table.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "nat.hpp"
#include "packet.hpp"
#include "tun_offload.hpp"

namespace velmora::core {
namespace {

// Builds whole IPv4 and IPv6 packets from a Shape, has them parsed and rewritten, and compares the
// outcome byte for byte with a packet built afresh for the new addresses. The offload tests put
// the same packets behind a device header and swap the full checksum for a partial one. Tests of
// refused input start from a good packet or header and change a little of it. The address table
// tests share a fixture that hands a chosen time to the calls, so entries expire without any
// sleeping.
IpAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return IpAddr::v4({a, b, c, d}); }
// The head, then 0d b8, then the tail aligned to the right: v6({1}) is 2001:db8::1 and v6({2},
// {0xfd, 0xfe}) is fdfe:db8::2. A tail of more than 12 bytes would overwrite the prefix, and more
// than 16 would wrap the index.
IpAddr v6(std::initializer_list<uint8_t> tail, std::array<uint8_t, 2> head = {0x20, 0x01}) {
  IpAddr a;
  a.v6 = true;
  a.bytes[0] = head[0];
  a.bytes[1] = head[1];
  a.bytes[2] = 0x0d;
  a.bytes[3] = 0xb8;
  size_t i = 16 - tail.size();
  for (uint8_t b : tail) a.bytes[i++] = b;
  return a;
}

// Writes in network order, high byte first. The caller must make sure that two bytes exist at the
// offset.
void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

// The tests fill this by position, so the order of the fields matters: {.., 1, 65535, 100, 2, 3}
// means ports 1 and 65535, 100 payload bytes, two IP option words and three TCP option words. The
// source address alone decides the IP version.
struct Shape {
  IpAddr src, dst;
  uint8_t protocol = kProtoTcp;
  uint16_t srcPort = 0, dstPort = 0;
  size_t payload = 0;
  size_t ipOptions = 0;   // IPv4 header words beyond five
  size_t tcpOptions = 0;  // TCP header words beyond five
  bool zeroUdpChecksum = false;
};

// A packet built from scratch with full checksums: what a rewrite must produce byte for byte.
Bytes build(const Shape& s) {
  // Two option words make a 28-byte IPv4 header; for IPv6 the option count is ignored. Both header
  // lengths are stored in four bits as a count of words, so neither option count may go above ten.
  const size_t ipSize = s.src.v6 ? 40 : 20 + 4 * s.ipOptions;
  const size_t l4Header = s.protocol == kProtoTcp ? 20 + 4 * s.tcpOptions : 8;
  const size_t l4Size = l4Header + s.payload;
  Bytes b(ipSize + l4Size, 0);
  if (s.src.v6) {
    b[0] = 0x60;
    // The IPv6 length field counts only what follows the 40-byte header, while the IPv4 field
    // below counts the header too.
    put16(b, 4, static_cast<uint16_t>(l4Size));
    b[6] = s.protocol;
    b[7] = 64;
    std::memcpy(&b[8], s.src.bytes.data(), 16);
    std::memcpy(&b[24], s.dst.bytes.data(), 16);
  } else {
    // Version and header length share a byte: 20 bytes are five words and give 0x45, 28 bytes give
    // 0x47.
    b[0] = static_cast<uint8_t>(0x40 | (ipSize / 4));
    put16(b, 2, static_cast<uint16_t>(b.size()));
    put16(b, 4, 0x1234);
    b[8] = 64;
    b[9] = s.protocol;
    std::memcpy(&b[12], s.src.bytes.data(), 4);
    std::memcpy(&b[16], s.dst.bytes.data(), 4);
    for (size_t i = 20; i < ipSize; ++i) b[i] = 1;  // NOP options
  }
  put16(b, ipSize, s.srcPort);
  put16(b, ipSize + 2, s.dstPort);
  if (s.protocol == kProtoTcp) {
    // The sequence number becomes 0x01020304, and the reset test computes its expected
    // acknowledgements from it.
    put16(b, ipSize + 4, 0x0102);
    put16(b, ipSize + 6, 0x0304);
    // The data offset sits in the upper four bits: a 20-byte header gives 0x50, one with three
    // option words 0x80.
    b[ipSize + 12] = static_cast<uint8_t>((l4Header / 4) << 4);
    b[ipSize + 13] = kTcpSyn;
    put16(b, ipSize + 14, 64240);
    for (size_t i = 20; i < l4Header; ++i) b[ipSize + i] = 1;
  } else {
    put16(b, ipSize + 4, static_cast<uint16_t>(l4Size));
  }
  // Runs 3, 10, 17 and so on, and repeats only after 256 bytes, so a payload shifted by a few
  // bytes does not compare equal.
  for (size_t i = 0; i < s.payload; ++i) b[ipSize + l4Header + i] = static_cast<uint8_t>(i * 7 + 3);
  // Must come after the other header fields are set and while the checksum field is still zero,
  // since the sum covers the whole header.
  if (!s.src.v6) put16(b, 10, ipv4HeaderChecksum(b));
  auto info = parsePacket(b);
  // A shape that does not parse yields an empty packet, which callers have to check for.
  if (!info) return {};
  if (!(s.protocol == kProtoUdp && s.zeroUdpChecksum)) {
    const size_t at = ipSize + (s.protocol == kProtoTcp ? 16 : 6);
    // With the field still zero this gives the value to store. Over the finished packet the same
    // function gives 0, which is how the tests verify a checksum.
    uint16_t sum = transportChecksum(b, *info);
    // In UDP a stored zero means that no checksum was sent, so a computed zero goes out as 0xFFFF,
    // which is equal to it in ones' complement arithmetic.
    if (s.protocol == kProtoUdp && sum == 0) sum = 0xFFFF;
    put16(b, at, sum);
  }
  return b;
}

TEST(TunPacket, RewriteMatchesAPacketBuiltWithTheNewAddresses) {
  const IpAddr app4 = v4(172, 19, 0, 1), peer4 = v4(172, 19, 0, 2), far4 = v4(203, 0, 113, 10);
  const IpAddr app6 = v6({1}, {0xfd, 0xfe}), peer6 = v6({2}, {0xfd, 0xfe}), far6 = v6({0x10});
  struct Case {
    const char* name;
    Shape before;
  } cases[] = {
      {"v4 SYN", {app4, far4, kProtoTcp, 40000, 443}},
      {"v4 TCP odd payload", {app4, far4, kProtoTcp, 40001, 80, 5}},
      {"v4 TCP options and IP options", {app4, far4, kProtoTcp, 1, 65535, 100, 2, 3}},
      {"v6 TCP", {app6, far6, kProtoTcp, 50000, 22, 33}},
      {"v4 UDP", {app4, far4, kProtoUdp, 5353, 7, 17}},
      {"v4 UDP without checksum", {app4, far4, kProtoUdp, 5353, 7, 17, 0, 0, true}},
      {"v6 UDP empty", {app6, far6, kProtoUdp, 1000, 9, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes packet = build(c.before);
    ASSERT_FALSE(packet.empty());
    auto info = parsePacket(packet);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->src, c.before.src);
    EXPECT_EQ(info->dst, c.before.dst);
    EXPECT_EQ(info->srcPort, c.before.srcPort);
    EXPECT_EQ(info->dstPort, c.before.dstPort);
    EXPECT_EQ(info->payloadSize, c.before.payload);
    EXPECT_EQ(info->totalSize, packet.size());

    // Out to the listener, then back as the destination: both must equal fresh packets.
    const bool v6Case = c.before.src.v6;
    // Only addresses and ports change. Payload, options and the checksum switch are carried over,
    // so the freshly built packet differs just where a rewrite is allowed to act.
    Shape out = c.before;
    out.src = v6Case ? peer6 : peer4;
    out.srcPort = 10007;
    out.dst = v6Case ? app6 : app4;
    out.dstPort = 34567;
    rewritePacket(packet, *info, out.src, out.srcPort, out.dst, out.dstPort);
    // For the UDP case without a checksum the expected packet also has zero there, so the rewrite
    // must leave the field alone and not adjust it.
    EXPECT_EQ(packet, build(out));
    auto again = parsePacket(packet);
    ASSERT_TRUE(again);
    // A packet sent without a checksum has nothing that would bring the sum to 0.
    if (!c.before.zeroUdpChecksum) {
      EXPECT_EQ(transportChecksum(packet, *again), 0);
    }
    if (!v6Case) {
      EXPECT_EQ(ipv4HeaderChecksum(packet), 0);
    }

    // Uses the info parsed after the first rewrite, because the earlier one still describes the
    // old addresses and ports.
    rewritePacket(packet, *again, c.before.src, c.before.srcPort, c.before.dst, c.before.dstPort);
    EXPECT_EQ(packet, build(c.before));
  }
}

TEST(TunPacket, MalformedPacketsAreRefused) {
  // The TCP packet is 50 bytes long: 20 for IP, 20 for TCP and 10 of payload. The offsets in the
  // cases count from the IP header, so byte 32 is the TCP data offset (20 + 12) and byte 24 starts
  // the UDP length (20 + 4).
  const Bytes tcp4 = build({v4(172, 19, 0, 1), v4(198, 51, 100, 1), kProtoTcp, 1, 2, 10});
  const Bytes udp4 = build({v4(172, 19, 0, 1), v4(198, 51, 100, 1), kProtoUdp, 1, 2, 10});
  const Bytes tcp6 = build({v6({1}), v6({2}), kProtoTcp, 1, 2, 10});
  struct Case {
    const char* name;
    Bytes packet;
  };
  // Takes the packet by value, so the good original stays intact and calls can be nested to change
  // several bytes.
  auto with = [](Bytes b, size_t at, uint8_t value) {
    b[at] = value;
    return b;
  };
  auto cut = [](Bytes b, size_t size) {
    b.resize(size);
    return b;
  };
  // Some edits need a second one to reach the check they aim at. "TCP header cut" shortens the
  // packet to 30 bytes and also writes 30 as its total length; otherwise the length check would
  // refuse it first. 0x4F claims a 60-byte header in a 50-byte packet, and 0x44 one of 16 bytes.
  const Case cases[] = {
      {"empty", {}},
      {"version 5", with(tcp4, 0, 0x55)},
      {"v4 shorter than its header", cut(tcp4, 19)},
      {"v4 header length below 20", with(tcp4, 0, 0x44)},
      {"v4 header longer than the packet", with(tcp4, 0, 0x4F)},
      {"v4 total length beyond the buffer", cut(tcp4, tcp4.size() - 1)},
      {"v4 total length below its header", with(with(tcp4, 2, 0), 3, 19)},
      {"v4 more fragments", with(tcp4, 6, 0x20)},
      {"v4 fragment offset", with(tcp4, 7, 0x01)},
      {"ICMP", with(tcp4, 9, 1)},
      {"TCP data offset below 5", with(tcp4, 32, 0x40)},
      {"TCP data offset beyond the packet", with(tcp4, 32, 0xF0)},
      {"TCP header cut", with(with(cut(tcp4, 30), 2, 0), 3, 30)},
      {"UDP length below 8", with(with(udp4, 24, 0), 25, 7)},
      {"UDP length beyond the packet", with(with(udp4, 24, 0), 25, 200)},
      {"v6 shorter than its header", cut(tcp6, 39)},
      {"v6 payload length beyond the buffer", cut(tcp6, tcp6.size() - 1)},
      {"v6 hop-by-hop header", with(tcp6, 6, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parsePacket(c.packet)) << c.name;
  }
  // Bytes after the packet's own length are not part of it.
  Bytes padded = tcp4;
  padded.resize(padded.size() + 6, 0xEE);
  auto info = parsePacket(padded);
  ASSERT_TRUE(info);
  // The size comes from the length field in the header, so the six bytes added behind the packet
  // count neither here nor as payload.
  EXPECT_EQ(info->totalSize, tcp4.size());
  EXPECT_EQ(info->payloadSize, 10u);
}

TEST(TunPacket, BuiltUdpPacketsParseAndRespectTheMtu) {
  const Bytes payload(100, 0x5A);
  for (bool six : {false, true}) {
    SCOPED_TRACE(six ? "v6" : "v4");
    IpAddr from = six ? v6({0x53}) : v4(203, 0, 113, 53);
    IpAddr to = six ? v6({1}, {0xfd, 0xfe}) : v4(172, 19, 0, 1);
    Bytes packet = buildUdpPacket(from, 53, to, 40000, payload, 1500);
    auto info = parsePacket(packet);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->src, from);
    EXPECT_EQ(info->dstPort, 40000);
    EXPECT_EQ(Bytes(packet.begin() + static_cast<long>(info->payloadOffset), packet.end()),
              payload);
    EXPECT_EQ(transportChecksum(packet, *info), 0);
    if (!six) {
      EXPECT_EQ(ipv4HeaderChecksum(packet), 0);
    }
    // IP header plus 8 bytes of UDP header: 40 + 8 or 20 + 8. With 100 bytes of payload an MTU of
    // 148 or 128 fits exactly, and one byte less must give an empty result, not a fragment or a
    // cut payload.
    const size_t header = six ? 48 : 28;
    EXPECT_FALSE(buildUdpPacket(from, 53, to, 1, payload, header + 100).empty());
    EXPECT_TRUE(buildUdpPacket(from, 53, to, 1, payload, header + 99).empty());
  }
  // Source and destination of different IP versions cannot share a packet, so the result is empty
  // even though the MTU is ample.
  EXPECT_TRUE(buildUdpPacket(v4(1, 2, 3, 4), 1, v6({1}), 1, payload, 9000).empty());
}

// The kernel's form of a packet with NEEDS_CSUM: the TCP/UDP checksum field holds the sum of the
// pseudo-header only, folded and not complemented.
Bytes withPartialChecksum(Bytes packet) {
  auto info = parsePacket(packet);
  if (!info) return {};
  // The length in the pseudo-header covers the transport header and the payload but not the IP
  // header.
  const size_t l4Size = info->totalSize - info->ipHeaderSize;
  uint32_t sum = info->protocol + static_cast<uint32_t>(l4Size);
  // One loop serves both addresses since they have the same length. The 32-bit sum cannot overflow
  // with so few 16-bit words, so the carries are folded in once at the end.
  for (size_t i = 0; i < info->src.size(); i += 2) {
    sum += static_cast<uint32_t>(info->src.bytes[i] << 8 | info->src.bytes[i + 1]);
    sum += static_cast<uint32_t>(info->dst.bytes[i] << 8 | info->dst.bytes[i + 1]);
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // Overwrites the full checksum that build() stored; the offset within the header is 16 for TCP
  // and 6 for UDP.
  put16(packet, info->ipHeaderSize + (info->protocol == kProtoTcp ? 16 : 6),
        static_cast<uint16_t>(sum));
  return packet;
}

// What the receiving end of a NEEDS_CSUM packet does: sums from the transport header on (the
// partial field included) and stores the complement.
void completeChecksum(Bytes& packet, const PacketInfo& info) {
  const size_t field = info.ipHeaderSize + (info.protocol == kProtoTcp ? 16 : 6);
  uint32_t sum = 0;
  // An odd last byte counts as the high half of a word padded with zero, so a final 0x5A adds
  // 0x5A00. A packet below 64 KiB has at most 32768 words, whose sum still fits in 32 bits.
  for (size_t i = info.ipHeaderSize; i < info.totalSize; i += 2) {
    sum += static_cast<uint32_t>(packet[i] << 8 | (i + 1 < info.totalSize ? packet[i + 1] : 0));
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  put16(packet, field, static_cast<uint16_t>(~sum));
}

// Lays out a frame as the device delivers it: the header in its fixed size, directly followed by
// the packet. An empty packet gives a frame of the header alone.
Bytes frameOf(const VnetHeader& h, const Bytes& packet) {
  Bytes frame(kVnetHeaderSize + packet.size());
  writeVnetHeader(h, std::span<uint8_t, kVnetHeaderSize>(frame.data(), kVnetHeaderSize));
  std::copy(packet.begin(), packet.end(), frame.begin() + kVnetHeaderSize);
  return frame;
}

// Describes a TCP packet whose checksum starts right after the IP header. hdrLen assumes a TCP
// header without options: in the case with option words it says 48 while the headers take 60
// bytes, and such a frame must still be accepted.
VnetHeader gsoHeader(uint8_t type, size_t ipHeader, uint16_t segment = 8948) {
  VnetHeader h;
  h.flags = kVnetNeedsChecksum;
  h.gsoType = type;
  h.hdrLen = static_cast<uint16_t>(ipHeader + 20);
  h.gsoSize = segment;
  h.csumStart = static_cast<uint16_t>(ipHeader);
  h.csumOffset = 16;
  return h;
}

TEST(TunOffload, RewriteKeepsFullAndPartialChecksumsRight) {
  const IpAddr app4 = v4(172, 19, 0, 1), peer4 = v4(172, 19, 0, 2), far4 = v4(203, 0, 113, 10);
  const IpAddr app6 = v6({1}, {0xfd, 0xfe}), peer6 = v6({2}, {0xfd, 0xfe}), far6 = v6({0x10});
  VnetHeader partialUdp4;
  partialUdp4.flags = kVnetNeedsChecksum;
  partialUdp4.csumStart = 20;
  partialUdp4.csumOffset = 6;
  VnetHeader dataValid;
  dataValid.flags = kVnetDataValid;
  // Asks for a checksum but no segmentation, so the segment size that the helper filled in is
  // reset to zero.
  VnetHeader partialTcp6 = gsoHeader(kVnetGsoNone, 40);
  partialTcp6.gsoSize = 0;
  const struct Case {
    const char* name;
    Shape before;
    VnetHeader header;
  } cases[] = {
      {"GSO TCPv4", {app4, far4, kProtoTcp, 40000, 443, 60000}, gsoHeader(kVnetGsoTcp4, 20)},
      {"GSO TCPv4 with ECN, IP and TCP options",
       {app4, far4, kProtoTcp, 40000, 443, 30001, 2, 3},
       gsoHeader(kVnetGsoTcp4 | kVnetGsoEcn, 28)},
      {"GSO TCPv6", {app6, far6, kProtoTcp, 50000, 22, 65000}, gsoHeader(kVnetGsoTcp6, 40)},
      {"TCPv6 partial, one segment", {app6, far6, kProtoTcp, 50000, 22, 7}, partialTcp6},
      {"UDPv4 partial", {app4, far4, kProtoUdp, 5353, 7, 17}, partialUdp4},
      {"TCPv4 plain", {app4, far4, kProtoTcp, 40001, 80, 5}, VnetHeader{}},
      {"TCPv6 data valid", {app6, far6, kProtoTcp, 1, 2, 100}, dataValid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool partial = c.header.needsChecksum();
    // The expected packet takes the same checksum form as the header announces. For a partial one
    // the rewrite must thus leave the folded sum for the new addresses, and the new ports must not
    // enter it.
    auto shaped = [&](const Shape& s) {
      return partial ? withPartialChecksum(build(s)) : build(s);
    };
    Bytes frame = frameOf(c.header, shaped(c.before));
    auto parsed = parseTunFrame(frame, true);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->packetOffset, kVnetHeaderSize);
    EXPECT_EQ(parsed->info.payloadSize, c.before.payload);
    EXPECT_EQ(parsed->header.gsoType, c.header.gsoType);
    EXPECT_EQ(parsed->header.gsoSize, c.header.gsoSize);

    const bool v6Case = c.before.src.v6;
    Shape out = c.before;
    out.src = v6Case ? peer6 : peer4;
    out.srcPort = 10007;
    out.dst = v6Case ? app6 : app4;
    out.dstPort = 34567;
    // A view into the frame, not a copy: the rewrite changes the frame in place, and the
    // comparison below also proves that the device header was left untouched.
    auto packet = std::span(frame).subspan(kVnetHeaderSize);
    rewriteTunPacket(packet, parsed->info, parsed->header, out.src, out.srcPort, out.dst,
                     out.dstPort);
    EXPECT_EQ(frame, frameOf(c.header, shaped(out)));
    // Completed on a copy, because the frame must keep its partial checksum for the way back.
    Bytes completed(packet.begin(), packet.end());
    auto again = parsePacket(completed);
    ASSERT_TRUE(again);
    // A partial field holds only the pseudo-header sum, so the checksum cannot verify as 0 until
    // it has been completed.
    if (partial) completeChecksum(completed, *again);
    EXPECT_EQ(transportChecksum(completed, *again), 0);
    if (!v6Case) {
      EXPECT_EQ(ipv4HeaderChecksum(completed), 0);
    }

    // The info was parsed from the copy but fits the frame as well, since completing changes
    // nothing outside the checksum field.
    rewriteTunPacket(packet, *again, parsed->header, c.before.src, c.before.srcPort, c.before.dst,
                     c.before.dstPort);
    EXPECT_EQ(frame, frameOf(c.header, shaped(c.before)));
  }
}

TEST(TunOffload, FramesWithAHeaderThatDoesNotFitThePacketAreRefused) {
  const Bytes tcp4 =
      withPartialChecksum(build({v4(172, 19, 0, 1), v4(198, 51, 100, 1), kProtoTcp, 1, 2, 3000}));
  const Bytes tcp6 = withPartialChecksum(build({v6({1}), v6({2}), kProtoTcp, 1, 2, 3000}));
  const Bytes udp4 = build({v4(172, 19, 0, 1), v4(198, 51, 100, 1), kProtoUdp, 1, 2, 10});
  const VnetHeader gso4 = gsoHeader(kVnetGsoTcp4, 20, 1000);
  // Works on a copy of the header, so every case starts again from the valid one.
  auto change = [](VnetHeader h, auto edit) {
    edit(h);
    return h;
  };
  struct Case {
    const char* name;
    Bytes frame;
  };
  Bytes shortFrame = frameOf(gso4, tcp4);
  shortFrame.resize(kVnetHeaderSize - 1);
  Bytes cutPacket = frameOf(gso4, tcp4);
  // One byte short, so the IP length field claims more than the frame holds.
  cutPacket.resize(cutPacket.size() - 1);
  // Where several fields depend on each other, the others are made to match so that a single
  // contradiction remains. For IPv6 under TCPv4 segmentation the checksum start is moved to 40,
  // and for UDP the checksum offset to 6, so only the segmentation type is wrong.
  const Case cases[] = {
      {"shorter than the header", shortFrame},
      {"header only", frameOf(gso4, {})},
      {"packet cut", cutPacket},
      {"unknown flag", frameOf(change(gso4, [](auto& h) { h.flags |= 4; }), tcp4)},
      {"TCPv4 segmentation of IPv6",
       frameOf(change(gso4, [](auto& h) { h.csumStart = 40; }), tcp6)},
      {"TCPv6 segmentation of IPv4", frameOf(gsoHeader(kVnetGsoTcp6, 20, 1000), tcp4)},
      {"TCP segmentation of UDP", frameOf(change(gso4, [](auto& h) { h.csumOffset = 6; }), udp4)},
      {"UDP segmentation", frameOf(change(gso4, [](auto& h) { h.gsoType = kVnetGsoUdp; }), tcp4)},
      {"unknown segmentation", frameOf(change(gso4, [](auto& h) { h.gsoType = 0x41; }), tcp4)},
      {"segmentation without a partial checksum",
       frameOf(change(gso4, [](auto& h) { h.flags = 0; }), tcp4)},
      {"segment size 0", frameOf(change(gso4, [](auto& h) { h.gsoSize = 0; }), tcp4)},
      {"ECN without segmentation",
       frameOf(change(VnetHeader{}, [](auto& h) { h.gsoType = kVnetGsoEcn; }), tcp4)},
      {"checksum from inside the IP header",
       frameOf(change(gso4, [](auto& h) { h.csumStart = 12; }), tcp4)},
      {"checksum start beyond the packet",
       frameOf(change(gso4, [](auto& h) { h.csumStart = 0xFFFF; }), tcp4)},
      {"checksum field not TCP's", frameOf(change(gso4, [](auto& h) { h.csumOffset = 6; }), tcp4)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parseTunFrame(c.frame, true)) << c.name;
  }
  // The same bytes without offload headers: a bare packet, and a header is never looked for.
  auto bare = parseTunFrame(tcp4, false);
  // This packet carries only a partial checksum and is accepted all the same: parsing does not
  // verify the transport checksum.
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->packetOffset, 0u);
  EXPECT_EQ(bare->info.totalSize, tcp4.size());
  // Told that there is no header, the parser takes the header's bytes for the start of an IP
  // packet and refuses them.
  EXPECT_FALSE(parseTunFrame(frameOf(VnetHeader{}, tcp4), false));
  EXPECT_TRUE(parseTunFrame(frameOf(VnetHeader{}, tcp4), true));
}

// Reads in network order. Each high byte is widened before the shift, as shifting a promoted int
// by 24 could run into the sign bit.
uint32_t read32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// The refusal of a SYN must be a reset the application's stack accepts for its connect: from the
// address it called, to its own port, acknowledging exactly the SYN (and any data on it), with
// checksums right; else the stack ignores it and retries the SYN for minutes.
TEST(TunPacket, ResetRefusesASynAsTheStackExpects) {
  struct Case {
    const char* name;
    IpAddr src, dst;
    size_t payload;
    uint32_t ack;  // the SYN's sequence is 0x01020304 (build())
  } cases[] = {
      {"v4 syn", v4(172, 19, 0, 1), v4(203, 0, 113, 9), 0, 0x01020305},
      {"v6 syn", v6({1}, {0xfd, 0xfe}), v6({9}), 0, 0x01020305},
      {"v4 syn with data", v4(172, 19, 0, 1), v4(203, 0, 113, 9), 5, 0x0102030A},
  };
  // A SYN takes up one sequence number and each data byte another. With 5 bytes of data the
  // acknowledgement is 0x01020304 + 1 + 5 = 0x0102030A.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes syn = build({c.src, c.dst, kProtoTcp, 40000, 443, c.payload});
    const auto synInfo = parsePacket(syn);
    ASSERT_TRUE(synInfo);
    const Bytes rst = buildTcpReset(syn, *synInfo);
    const auto info = parsePacket(rst);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->src, c.dst);
    EXPECT_EQ(info->dst, c.src);
    EXPECT_EQ(info->srcPort, 443);
    EXPECT_EQ(info->dstPort, 40000);
    EXPECT_EQ(info->tcpFlags, kTcpRst | kTcpAck);
    EXPECT_EQ(info->payloadSize, 0u);
    // The acknowledgement number starts 8 bytes into the TCP header.
    EXPECT_EQ(read32(rst, info->ipHeaderSize + 8), c.ack);
    EXPECT_EQ(transportChecksum(rst, *info), 0) << "TCP checksum wrong";
    if (!c.src.v6) {
      EXPECT_EQ(ipv4HeaderChecksum(rst), 0) << "IPv4 header checksum wrong";
    }
  }
}

class NatTableTest : public ::testing::Test {
 protected:
  using Clock = NatTable::Clock;
  // Flows differ only in their source port, so equal arguments mean the same connection.
  FlowKey flow(uint16_t srcPort) { return {v4(172, 19, 0, 1), srcPort, v4(198, 51, 100, 7), 443}; }
  // In order: the limit for a flow never accepted, for an open one without traffic, and for one
  // that is closing. The expiry tests pick their times between these values.
  NatTable::Timeouts timeouts{std::chrono::seconds(30), std::chrono::seconds(600),
                              std::chrono::seconds(20)};
  // Read once per test and then only added to, so results do not depend on how fast the test runs.
  Clock::time_point t0 = Clock::now();
};

TEST_F(NatTableTest, SynOpensAnEntryThatBothDirectionsFind) {
  NatTable nat(8, timeouts);
  EXPECT_EQ(nat.outbound(flow(1), false, t0), nullptr) << "only a SYN opens an entry";
  const auto* e = nat.outbound(flow(1), true, t0);
  ASSERT_NE(e, nullptr);
  const uint16_t port = e->port;
  // The flow is already known, so a retransmitted SYN must not open a second entry; the listener
  // would otherwise see two connections.
  EXPECT_EQ(nat.outbound(flow(1), true, t0)->port, port) << "a repeated SYN keeps its port";
  EXPECT_EQ(nat.outbound(flow(1), false, t0)->port, port);
  EXPECT_NE(nat.outbound(flow(2), true, t0)->port, port);
  const auto* back = nat.inbound(port, t0);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->key, flow(1));
  EXPECT_EQ(nat.inbound(static_cast<uint16_t>(port + 100), t0), nullptr);
}

TEST_F(NatTableTest, EntriesExpireByState) {
  NatTable nat(8, timeouts);
  const uint16_t unanswered = nat.outbound(flow(1), true, t0)->port;
  const uint16_t open = nat.outbound(flow(2), true, t0)->port;
  nat.opened(open, t0);
  const uint16_t closing = nat.outbound(flow(3), true, t0)->port;
  nat.opened(closing, t0);
  nat.closed(closing, t0);

  // After 25 seconds only the closing entry is past its limit of 20; the unanswered one has until
  // 30 and goes in the next step at 35.
  EXPECT_EQ(nat.expire(t0 + std::chrono::seconds(25)), 1u);  // the closing one
  EXPECT_EQ(nat.inbound(closing, t0 + std::chrono::seconds(25)), nullptr);
  EXPECT_EQ(nat.expire(t0 + std::chrono::seconds(35)), 1u);  // the one never accepted
  EXPECT_EQ(nat.inbound(unanswered, t0 + std::chrono::seconds(35)), nullptr);
  // Traffic keeps an open entry alive past its idle time.
  EXPECT_NE(nat.inbound(open, t0 + std::chrono::seconds(500)), nullptr);
  // 900 seconds after the start but only 400 after the inbound packet, so the 600-second limit has
  // not been reached. This lookup restarts the count in turn.
  EXPECT_NE(nat.outbound(flow(2), false, t0 + std::chrono::seconds(900)), nullptr);
  EXPECT_EQ(nat.size(), 1u);
  // Now 700 seconds have passed since the last packet. The lookup itself refuses and removes the
  // entry, with no call to expire() before it.
  EXPECT_EQ(nat.outbound(flow(2), false, t0 + std::chrono::seconds(1600)), nullptr);
  EXPECT_EQ(nat.size(), 0u);
}

TEST_F(NatTableTest, ANewSynOnAClosingFlowGetsAFreshPort) {
  NatTable nat(8, timeouts);
  const uint16_t first = nat.outbound(flow(1), true, t0)->port;
  nat.opened(first, t0);
  nat.closed(first, t0);
  EXPECT_EQ(nat.outbound(flow(1), false, t0)->port, first) << "the last ACKs still pass";
  const uint16_t second = nat.outbound(flow(1), true, t0)->port;
  EXPECT_NE(second, first);
  // The old port stops working as soon as the new SYN arrives: the closing entry is replaced, not
  // kept beside the new one.
  EXPECT_EQ(nat.inbound(first, t0), nullptr);
  EXPECT_EQ(nat.size(), 1u);
}

TEST_F(NatTableTest, FullTableRefusesNewFlowsUntilOneExpires) {
  NatTable nat(3, timeouts, 100, 104);
  for (uint16_t p = 1; p <= 3; ++p) ASSERT_NE(nat.outbound(flow(p), true, t0), nullptr);
  // The cap of 3 refuses this flow, although the range from 100 to 104 still has a port free.
  EXPECT_EQ(nat.outbound(flow(4), true, t0), nullptr);
  EXPECT_EQ(nat.size(), 3u);
  // Ports wrap around the small range and never collide with ones in use.
  const auto later = t0 + std::chrono::seconds(31);
  std::set<uint16_t> ports;
  for (uint16_t p = 10; p < 13; ++p) {
    // At 31 seconds the three unanswered entries are past their 30-second limit. Nothing called
    // expire(), so opening a flow has to clear them out itself.
    const auto* e = nat.outbound(flow(p), true, later);
    ASSERT_NE(e, nullptr);
    EXPECT_GE(e->port, 100);
    EXPECT_LE(e->port, 104);
    ports.insert(e->port);
  }
  EXPECT_EQ(ports.size(), 3u);
  // A range smaller than the capacity asked for bounds it.
  NatTable tiny(50, timeouts, 200, 202);
  // A range from 200 to 202 gives two entries and one from 100 to 104 gives four, so the capacity
  // is the difference between the bounds, one less than the ports counted with both ends.
  EXPECT_EQ(tiny.capacity(), 2u);
}

// Only flows that may still become connections count against the cap: a finished one waits for
// its last FIN/ACKs without keeping a new flow out, and gives its port up when ports run short.
TEST_F(NatTableTest, FinishedFlowsLeaveTheCapAndGiveWayWhenPortsRunShort) {
  NatTable nat(3, timeouts, 100, 104);  // 3 live entries, 4 entries in all
  uint16_t ports[3];
  for (uint16_t p = 0; p < 3; ++p) ports[p] = nat.outbound(flow(p + 1), true, t0)->port;
  EXPECT_EQ(nat.outbound(flow(9), true, t0), nullptr) << "over the cap";
  for (uint16_t p : {ports[0], ports[1]}) {
    nat.opened(p, t0);
    nat.closed(p, t0);
  }
  // The two closed flows still hold their entries and ports but no longer count as live.
  EXPECT_EQ(nat.live(), 1u);
  ASSERT_NE(nat.outbound(flow(4), true, t0), nullptr);
  EXPECT_EQ(nat.size(), 4u);
  // No port left: the closing entry goes, the new flow comes in.
  ASSERT_NE(nat.outbound(flow(5), true, t0), nullptr);
  // The size stays at 4 because one closing entry made way for the new flow, while the live count
  // rises to the cap.
  EXPECT_EQ(nat.size(), 4u);
  EXPECT_EQ(nat.live(), 3u);
  // Adds two booleans: exactly one of the closing entries was dropped, and the test leaves open
  // which.
  EXPECT_EQ((nat.inbound(ports[0], t0) == nullptr) + (nat.inbound(ports[1], t0) == nullptr), 1);
  // A closing entry could still give up its port, but three live flows fill the cap, and that is
  // checked regardless of ports.
  EXPECT_EQ(nat.outbound(flow(6), true, t0), nullptr) << "the cap still holds";
}

// A reset or refused flow frees its entry at once, whatever its state: a full table takes a new
// flow straight after, with no wait for an expiry.
TEST_F(NatTableTest, AReleasedFlowFreesItsEntryAtOnce) {
  NatTable nat(2, timeouts);
  const uint16_t unanswered = nat.outbound(flow(1), true, t0)->port;
  const uint16_t open = nat.outbound(flow(2), true, t0)->port;
  nat.opened(open, t0);
  ASSERT_EQ(nat.outbound(flow(3), true, t0), nullptr);
  for (uint16_t port : {unanswered, open}) {
    SCOPED_TRACE(port);
    nat.release(port);
    EXPECT_EQ(nat.inbound(port, t0), nullptr);
    // The source port lies between 10 and 16, so the new flow cannot be mistaken for one of flows
    // 1 to 3 used above.
    EXPECT_NE(nat.outbound(flow(static_cast<uint16_t>(10 + port % 7)), true, t0), nullptr);
    // Back at the cap of 2 after each round, so a release frees exactly one place, for an
    // unanswered flow as well as for an open one.
    EXPECT_EQ(nat.live(), 2u);
  }
  EXPECT_EQ(nat.outbound(flow(1), false, t0), nullptr) << "the released flow is unknown now";
}

}  // namespace
}  // namespace velmora::core
