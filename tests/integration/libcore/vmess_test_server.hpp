// A vmess server for the core's tests: AEAD header, AES-128-GCM chunk stream, TCP only. Unlike
// Debian's v2ray, which sends about 8 KiB per chunk, it fills every downstream chunk up to the
// chosen size before sealing it, by default the largest the 16-bit chunk length allows. It
// relays to loopback targets only.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "loopback_kit.h"

namespace velmora::test {

class VmessTestServer {
 public:
  // A chunk's length counts the payload and its 16-byte tag.
  static constexpr size_t kMaxChunkPayload = 0xFFFF - 16;

  VmessTestServer(const std::array<uint8_t, 16>& uuid, size_t chunkPayload = kMaxChunkPayload);
  VmessTestServer(const VmessTestServer&) = delete;
  VmessTestServer& operator=(const VmessTestServer&) = delete;

  uint16_t port() const { return server_.port(); }

 private:
  void serve(int fd);
  bool acceptAuthId(const uint8_t* authId);

  std::array<uint8_t, 16> cmdKey_{};
  size_t chunkPayload_;
  std::mutex mutex_;
  std::set<std::array<uint8_t, 16>> seenIds_;  // auth ids already used: replays are refused
  testkit::ConnectionServer server_{[this](int fd) { serve(fd); }};
};

}  // namespace velmora::test
