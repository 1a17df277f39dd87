// What the two halves of the stack benchmark share: the byte pattern, the request format and the
// lwIP side's entry point (lwip_stack.cpp keeps lwIP's headers away from the rest).
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tunstack {

// Byte i of every stream is pattern(0)[i % kPatternPeriod]. The period is prime, so it never lines
// up with segment sizes: a segment lost, repeated or reordered changes the bytes, not only the
// length. pattern(i) points at byte i with at least kMaxChunk bytes readable behind it.
inline constexpr size_t kPatternPeriod = 65521;
inline constexpr size_t kMaxChunk = 256 * 1024;
const uint8_t* pattern(uint64_t offset);

// A request is one kind byte and a big-endian 64-bit length. Download: the server sends `length`
// pattern bytes. Upload: the client sends them and the server answers kVerified or kMismatch once
// it has checked them all. Hello: the server answers kVerified at once (connection setup).
inline constexpr size_t kRequestSize = 9;
inline constexpr uint8_t kDownload = 'D', kUpload = 'U', kHello = 'C';
inline constexpr uint8_t kVerified = 'K', kMismatch = 'X';

// The TUN's own address and its peer (host byte order).
inline constexpr uint32_t kTunAddrHost = 0xAC130001;  // 172.19.0.1
inline constexpr uint32_t kTunPeerHost = 0xAC130002;  // 172.19.0.2

// Serves the TUN descriptor with lwIP: a listener on any address, port 80, answering requests.
// Returns the CPU clocks of the threads doing the stack's work (the TUN reader, lwIP's own).
std::vector<clockid_t> startLwipStack(int tunFd, int mtu);

}  // namespace tunstack
