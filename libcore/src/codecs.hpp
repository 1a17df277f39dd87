// Wire codecs of the node protocols, independent of sockets: they turn plain bytes into frames
// and back inside caller-owned buffers, so the relay never allocates per packet.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "address.hpp"
#include "crypto.hpp"

namespace velmora::core {

enum class FrameResult { NeedMore, Payload, End, Error };

struct FrameStep {
  FrameResult result = FrameResult::NeedMore;
  size_t consumed = 0;         // bytes of input used by this step
  uint8_t* payload = nullptr;  // for Payload: plain text, decrypted in place inside the input
  size_t payloadSize = 0;
};

// ---- shadowsocks AEAD ----

std::optional<AeadKind> shadowsocksMethod(std::string_view method);
constexpr size_t kSsMaxPayload = 0x3FFF;
// The most a decoder may need in its buffer at once: a salt, a sealed length and a full chunk.
constexpr size_t kSsMaxFrame = 32 + 2 + kTagSize + kSsMaxPayload + kTagSize;

class SsEncoder {
 public:
  // salt: empty draws a random one (tests pass a fixed salt).
  void init(AeadKind kind, ByteSpan masterKey, ByteSpan salt = {});
  // Upper bound of encode() output for n plain bytes (salt included on the first call).
  size_t bound(size_t n) const;
  // Writes the salt (first call only) and the frames of data into out; returns bytes written.
  size_t encode(const uint8_t* data, size_t n, uint8_t* out);
  ByteSpan salt() const { return salt_; }

 private:
  Aead aead_;
  std::array<uint8_t, kNonceSize> nonce_{};
  Bytes salt_;
  bool saltSent_ = false;
};

class SsDecoder {
 public:
  // rejectSalt: the salt of our own request; a stream that starts with it is ours reflected.
  void init(AeadKind kind, ByteSpan masterKey, ByteSpan rejectSalt = {});
  // Decodes from the start of [data, data + n), in place. NeedMore may still consume bytes
  // (the salt, or a frame's length) that must not be offered again.
  FrameStep next(uint8_t* data, size_t n);

 private:
  AeadKind kind_ = AeadKind::Aes128Gcm;
  Bytes masterKey_;
  Bytes rejectSalt_;
  Aead aead_;
  std::array<uint8_t, kNonceSize> nonce_{};
  size_t pendingLength_ = 0;  // payload length already read, 0 when none
};

// ---- vmess (AEAD header, AES-128-GCM body, chunk stream) ----

// The vmess key derivation: nested HMAC-SHA256 rooted at "VMess AEAD KDF".
std::array<uint8_t, 32> vmessKdf(ByteSpan key, std::initializer_list<ByteSpan> path);
std::array<uint8_t, 16> vmessCmdKey(const std::array<uint8_t, 16>& uuid);
std::array<uint8_t, 16> vmessAuthId(const std::array<uint8_t, 16>& cmdKey, int64_t unixTime,
                                    const std::array<uint8_t, 4>& random);

struct VmessRequestParams {
  int64_t unixTime = 0;
  std::array<uint8_t, 4> authRandom{};
  std::array<uint8_t, 8> connectionNonce{};
  std::array<uint8_t, 16> bodyKey{};
  std::array<uint8_t, 16> bodyIv{};
  uint8_t responseAuth = 0;
  uint8_t paddingLength = 0;  // 0..15
  std::array<uint8_t, 15> padding{};
  static VmessRequestParams random(int64_t unixTime);
};

// vless and vmess number their commands alike.
enum class VlessCommand : uint8_t { Tcp = 1, Udp = 2 };

// The plain instruction (version 1, chunk stream, AES-128-GCM) and the sealed header.
Bytes vmessInstruction(const VmessRequestParams& p, const Target& target,
                       VlessCommand command = VlessCommand::Tcp);
Bytes vmessSealHeader(const std::array<uint8_t, 16>& cmdKey, const VmessRequestParams& p,
                      ByteSpan instruction);

// Body chunks: [length of the sealed chunk, 2 bytes][sealed payload]. An empty payload ends the
// stream.
class VmessChunkEncoder {
 public:
  void init(const std::array<uint8_t, 16>& key, const std::array<uint8_t, 16>& iv);
  static constexpr size_t kMaxPayload = 16 * 1024;
  size_t bound(size_t n) const;
  size_t encode(const uint8_t* data, size_t n, uint8_t* out);  // n == 0 writes the end chunk

 private:
  Aead aead_;
  std::array<uint8_t, kNonceSize> nonce_{};
  uint16_t count_ = 0;
};

// A sealed chunk's length field is 16 bits: the largest chunk a peer may send, length included.
constexpr size_t kVmessMaxFrame = 2 + 0xFFFF;

// The chunk counter in each nonce is 16 bits, as every peer has it: after 65,536 chunks on one
// connection nonces repeat. Widening it would break every peer, so it stays.
class VmessChunkDecoder {
 public:
  void init(const std::array<uint8_t, 16>& key, const std::array<uint8_t, 16>& iv);
  FrameStep next(uint8_t* data, size_t n);

 private:
  Aead aead_;
  std::array<uint8_t, kNonceSize> nonce_{};
  uint16_t count_ = 0;
  size_t pendingLength_ = 0;
};

// The server's sealed response header, then its body; checks the response auth byte.
class VmessResponseDecoder {
 public:
  void init(const VmessRequestParams& request);
  FrameStep next(uint8_t* data, size_t n);

 private:
  enum class Stage { Length, Header, Body };
  Stage stage_ = Stage::Length;
  std::array<uint8_t, 16> key_{}, iv_{};
  uint8_t responseAuth_ = 0;
  size_t headerLength_ = 0;
  VmessChunkDecoder body_;
};

// ---- vless and trojan request headers ----

Bytes vlessRequest(const std::array<uint8_t, 16>& uuid, const Target& target,
                   VlessCommand command = VlessCommand::Tcp);
// Strips the vless response header ([version][addons length][addons]) from the first bytes.
struct VlessResponse {
  FrameResult result = FrameResult::NeedMore;  // Payload once complete, Error on bad version
  size_t consumed = 0;
};
VlessResponse parseVlessResponse(ByteSpan data);

std::string trojanPasswordHash(std::string_view password);  // hex of SHA-224
enum class TrojanCommand : uint8_t { Connect = 1, UdpAssociate = 3 };
Bytes trojanRequest(const std::string& passwordHash, const Target& target,
                    TrojanCommand command = TrojanCommand::Connect);

// ---- UDP datagrams ----

// shadowsocks AEAD over UDP: [salt][sealed [address][payload]], a fresh salt per packet and a
// zero nonce. The address is in SOCKS numbering, so a packet's plain text is a SOCKS UDP
// header without its first three bytes.
size_t ssPacketBound(AeadKind kind, size_t plainSize);
size_t ssSealPacket(AeadKind kind, ByteSpan masterKey, ByteSpan plain, uint8_t* out,
                    ByteSpan salt = {});
// Opens in place; the plain bytes lie inside data. Empty when the packet does not authenticate.
std::optional<std::span<uint8_t>> ssOpenPacket(AeadKind kind, ByteSpan masterKey, uint8_t* data,
                                               size_t n);

// trojan UDP frames inside the TLS stream: [address][length, 2 bytes][CR LF][payload].
Bytes trojanUdpFrame(const Target& target, ByteSpan payload);
struct TrojanUdpFrame {
  FrameResult result = FrameResult::NeedMore;  // Payload once a whole frame is there
  size_t consumed = 0;                         // the whole frame
  size_t addressSize = 0;                      // [address] at the start, SOCKS numbering
  size_t payloadOffset = 0;
  size_t payloadSize = 0;
};
TrojanUdpFrame parseTrojanUdpFrame(ByteSpan data);

// vless carries one destination's datagrams as [length, 2 bytes][payload] (vmess: one body
// chunk each).
constexpr size_t kMaxDatagram = 0xFFFF;
struct LengthFrame {
  FrameResult result = FrameResult::NeedMore;
  size_t consumed = 0;
  size_t payloadSize = 0;  // payload at offset 2
};
LengthFrame parseLengthFrame(ByteSpan data);

std::optional<std::array<uint8_t, 16>> parseUuid(std::string_view text);

}  // namespace velmora::core
