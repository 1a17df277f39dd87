/*
 * Builds and parses the shadowsocks, vmess, vless and trojan wire formats in memory, without doing
 * any I/O. For the stream encoders a caller sizes its buffer with bound() and then calls encode();
 * a decoder's next() gets the unread bytes and reports how many to drop and whether a payload came
 * out. Bytes reported as consumed must be dropped even when no payload is ready, because the
 * decoder has already moved past them. Payloads are decrypted in place, so they point into the
 * caller's buffer. Stream codecs count nonces, so each direction needs its own object and its
 * bytes in order.
 */
#include "codecs.hpp"

#include <cstring>
#include <stdexcept>
#include <vector>

namespace velmora::core {
namespace {

// The first byte is the lowest, and the carry moves on only when a byte wraps: ff 00 becomes 00
// 01.
void incrementLittleEndian(std::array<uint8_t, kNonceSize>& nonce) {
  for (auto& b : nonce) {
    if (++b != 0) break;
  }
}

void putBe16(uint8_t* p, size_t v) {
  p[0] = static_cast<uint8_t>((v >> 8) & 0xFF);
  p[1] = static_cast<uint8_t>(v & 0xFF);
}

size_t getBe16(const uint8_t* p) { return (static_cast<size_t>(p[0]) << 8) | p[1]; }

// Key derivation label for both streams and packets; the two ends must use the same text or their
// subkeys differ.
constexpr std::string_view kSsInfo = "ss-subkey";

}  // namespace

// Two spellings of the ChaCha20 method lead to the same cipher; an unknown name gives nullopt.
std::optional<AeadKind> shadowsocksMethod(std::string_view method) {
  if (method == "aes-128-gcm") return AeadKind::Aes128Gcm;
  if (method == "aes-256-gcm") return AeadKind::Aes256Gcm;
  if (method == "chacha20-ietf-poly1305" || method == "chacha20-poly1305") {
    return AeadKind::Chacha20Poly1305;
  }
  return std::nullopt;
}

void SsEncoder::init(AeadKind kind, ByteSpan masterKey, ByteSpan salt) {
  size_t keyLen = aeadKeySize(kind);
  salt_.resize(keyLen);
  // The salt is as long as the key. A salt of another length, including none, is replaced by a
  // random one.
  if (salt.size() == keyLen) {
    std::memcpy(salt_.data(), salt.data(), keyLen);
  } else {
    randomBytes(salt_.data(), keyLen);
  }
  uint8_t subkey[32];
  hkdfSha1(masterKey, salt_, asBytes(kSsInfo), subkey, keyLen);
  aead_.setKey(kind, {subkey, keyLen}, true);
  // Counting can start from zero on each stream because the salt gives each its own subkey.
  nonce_.fill(0);
  saltSent_ = false;
}

// A frame costs a sealed two-byte length and a second tag for its payload. One byte more than
// kSsMaxPayload already makes two frames, and the salt counts only until it has been written.
size_t SsEncoder::bound(size_t n) const {
  size_t frames = (n + kSsMaxPayload - 1) / kSsMaxPayload;
  return (saltSent_ ? 0 : salt_.size()) + n + frames * (2 + 2 * kTagSize);
}

size_t SsEncoder::encode(const uint8_t* data, size_t n, uint8_t* out) {
  uint8_t* p = out;
  // The salt goes out once, ahead of the first frame; a first call with n = 0 writes the salt
  // alone.
  if (!saltSent_) {
    std::memcpy(p, salt_.data(), salt_.size());
    p += salt_.size();
    saltSent_ = true;
  }
  while (n > 0) {
    size_t chunk = n < kSsMaxPayload ? n : kSsMaxPayload;
    uint8_t len[2];
    putBe16(len, chunk);
    // Length and payload are sealed separately and each takes a nonce: the first chunk uses 0 and
    // 1, the second 2 and 3. The decoder steps in the same rhythm, so skipping one would break all
    // later frames.
    aead_.seal(nonce_.data(), len, 2, p);
    incrementLittleEndian(nonce_);
    p += 2 + kTagSize;
    aead_.seal(nonce_.data(), data, chunk, p);
    incrementLittleEndian(nonce_);
    p += chunk + kTagSize;
    data += chunk;
    n -= chunk;
  }
  return static_cast<size_t>(p - out);
}

// No cipher key is set here: it depends on the peer's salt, which next() reads from the stream.
void SsDecoder::init(AeadKind kind, ByteSpan masterKey, ByteSpan rejectSalt) {
  kind_ = kind;
  masterKey_.assign(masterKey.begin(), masterKey.end());
  rejectSalt_.assign(rejectSalt.begin(), rejectSalt.end());
  pendingLength_ = 0;
  nonce_.fill(0);
}

FrameStep SsDecoder::next(uint8_t* data, size_t n) {
  FrameStep step;
  size_t keyLen = aeadKeySize(kind_);
  if (!aead_.ready()) {
    // Nothing is consumed until the whole salt is here, so the caller offers the same bytes again
    // with more behind them.
    if (n < keyLen) return step;
    // A peer that sends back the salt named at init is refused before a key is derived. A
    // rejectSalt of another length, such as an empty one, turns the test off.
    if (rejectSalt_.size() == keyLen && std::memcmp(rejectSalt_.data(), data, keyLen) == 0) {
      step.result = FrameResult::Error;
      return step;
    }
    uint8_t subkey[32];
    hkdfSha1(masterKey_, {data, keyLen}, asBytes(kSsInfo), subkey, keyLen);
    aead_.setKey(kind_, {subkey, keyLen}, false);
    // The salt counts as consumed even if the return just below finds no complete length yet.
    step.consumed = keyLen;
    data += keyLen;
    n -= keyLen;
  }
  // A nonzero pendingLength_ means the length was opened in an earlier call. Opening it again
  // would use the wrong nonce.
  if (pendingLength_ == 0) {
    if (n < 2 + kTagSize) return step;
    uint8_t len[2];
    if (!aead_.open(nonce_.data(), data, 2, len)) {
      step.result = FrameResult::Error;
      return step;
    }
    incrementLittleEndian(nonce_);
    size_t length = getBe16(len);
    // Zero is refused also because pendingLength_ uses it to mean that no length has been read.
    if (length == 0 || length > kSsMaxPayload) {
      step.result = FrameResult::Error;
      return step;
    }
    pendingLength_ = length;
    step.consumed += 2 + kTagSize;
    data += 2 + kTagSize;
    n -= 2 + kTagSize;
  }
  // The length stays stored while its payload is incomplete, and its bytes are already in
  // step.consumed.
  if (n < pendingLength_ + kTagSize) return step;
  if (!aead_.open(nonce_.data(), data, pendingLength_, data)) {
    step.result = FrameResult::Error;
    return step;
  }
  incrementLittleEndian(nonce_);
  step.result = FrameResult::Payload;
  step.payload = data;
  step.payloadSize = pendingLength_;
  step.consumed += pendingLength_ + kTagSize;
  pendingLength_ = 0;
  return step;
}

// ---- vmess ----

namespace {

constexpr std::string_view kVmessKdfRoot = "VMess AEAD KDF";

// Level 0 is HMAC-SHA256 keyed with the root text; level i is HMAC built on level i-1 as its
// hash function and keyed with path element i-1.
std::array<uint8_t, 32> kdfLevel(const std::vector<ByteSpan>& path, size_t level, ByteSpan msg) {
  if (level == 0) return hmacSha256(asBytes(kVmessKdfRoot), msg);
  ByteSpan key = path[level - 1];
  std::array<uint8_t, 64> k{};
  // HMAC takes keys of up to one 64-byte block: a longer one is hashed first, here with the level
  // below as the hash, and a shorter one is padded with zeros.
  if (key.size() > k.size()) {
    auto hk = kdfLevel(path, level - 1, key);
    std::memcpy(k.data(), hk.data(), hk.size());
  } else {
    std::memcpy(k.data(), key.data(), key.size());
  }
  std::vector<uint8_t> inner(64 + msg.size());
  for (size_t i = 0; i < 64; ++i) inner[i] = k[i] ^ 0x36;
  std::memcpy(inner.data() + 64, msg.data(), msg.size());
  // Each level calls the one below twice, so the work doubles per path element: three elements
  // with short keys end in eight HMAC-SHA256 runs.
  auto innerHash = kdfLevel(path, level - 1, inner);
  std::array<uint8_t, 64 + 32> outer{};
  for (size_t i = 0; i < 64; ++i) outer[i] = k[i] ^ 0x5c;
  std::memcpy(outer.data() + 64, innerHash.data(), innerHash.size());
  return kdfLevel(path, level - 1, outer);
}

std::array<uint8_t, 16> kdf16(ByteSpan key, std::initializer_list<ByteSpan> path) {
  auto full = vmessKdf(key, path);
  std::array<uint8_t, 16> out{};
  std::memcpy(out.data(), full.data(), 16);
  return out;
}

std::array<uint8_t, 12> kdf12(ByteSpan key, std::initializer_list<ByteSpan> path) {
  auto full = vmessKdf(key, path);
  std::array<uint8_t, 12> out{};
  std::memcpy(out.data(), full.data(), 12);
  return out;
}

std::array<uint8_t, 16> first16(const std::array<uint8_t, 32>& d) {
  std::array<uint8_t, 16> out{};
  std::memcpy(out.data(), d.data(), 16);
  return out;
}

// The count fills the first two bytes, high byte first, and the rest comes from the same positions
// of the IV: count 258 gives 01 02 followed by iv[2] to iv[11].
void vmessNonce(std::array<uint8_t, kNonceSize>& nonce, const std::array<uint8_t, 16>& iv,
                uint16_t count) {
  nonce[0] = static_cast<uint8_t>(count >> 8);
  nonce[1] = static_cast<uint8_t>(count & 0xFF);
  std::memcpy(nonce.data() + 2, iv.data() + 2, kNonceSize - 2);
}

}  // namespace

// The key is the message being hashed, while the path elements serve as HMAC keys with the last
// one outermost, so their order changes the result.
std::array<uint8_t, 32> vmessKdf(ByteSpan key, std::initializer_list<ByteSpan> path) {
  std::vector<ByteSpan> p(path);
  return kdfLevel(p, p.size(), key);
}

// The result depends only on the user's id, so it stays the same for all requests of that user.
// The appended text is a protocol constant and must match the server's.
std::array<uint8_t, 16> vmessCmdKey(const std::array<uint8_t, 16>& uuid) {
  constexpr std::string_view salt = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
  Bytes in(uuid.begin(), uuid.end());
  in.insert(in.end(), salt.begin(), salt.end());
  return md5(in);
}

// One AES block holds the time in eight bytes, four random bytes and a CRC of those twelve, all
// numbers high byte first. The CRC lets the receiver recognise a block that was made with its key.
std::array<uint8_t, 16> vmessAuthId(const std::array<uint8_t, 16>& cmdKey, int64_t unixTime,
                                    const std::array<uint8_t, 4>& random) {
  std::array<uint8_t, 16> plain{};
  auto t = static_cast<uint64_t>(unixTime);
  for (int i = 0; i < 8; ++i) plain[i] = static_cast<uint8_t>(t >> (56 - 8 * i));
  std::memcpy(plain.data() + 8, random.data(), 4);
  uint32_t crc = crc32({plain.data(), 12});
  for (int i = 0; i < 4; ++i) plain[12 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  auto key = kdf16(cmdKey, {asBytes("AES Auth ID Encryption")});
  std::array<uint8_t, 16> out{};
  aes128EcbEncryptBlock(key.data(), plain.data(), out.data());
  return out;
}

// All randomness for a request is drawn here, so the functions that take these parameters give the
// same bytes for the same input.
VmessRequestParams VmessRequestParams::random(int64_t unixTime) {
  VmessRequestParams p;
  p.unixTime = unixTime;
  randomBytes(p.authRandom.data(), p.authRandom.size());
  randomBytes(p.connectionNonce.data(), p.connectionNonce.size());
  randomBytes(p.bodyKey.data(), p.bodyKey.size());
  randomBytes(p.bodyIv.data(), p.bodyIv.size());
  uint8_t extra[2];
  randomBytes(extra, 2);
  p.responseAuth = extra[0];
  // The padding length shares a byte with the security type in the instruction, so only four bits
  // are kept: 0 to 15.
  p.paddingLength = extra[1] & 0x0F;
  randomBytes(p.padding.data(), p.padding.size());
  return p;
}

Bytes vmessInstruction(const VmessRequestParams& p, const Target& target, VlessCommand command) {
  constexpr uint8_t kOptionChunkStream = 0x01;
  constexpr uint8_t kSecurityAes128Gcm = 0x03;
  Bytes out;
  out.reserve(64 + target.host.size());
  // Field order is fixed: version, body IV, body key, response check byte, options, padding and
  // security, reserved, command, port and address, padding, checksum.
  out.push_back(1);
  out.insert(out.end(), p.bodyIv.begin(), p.bodyIv.end());
  out.insert(out.end(), p.bodyKey.begin(), p.bodyKey.end());
  out.push_back(p.responseAuth);
  out.push_back(kOptionChunkStream);
  uint8_t padding = p.paddingLength & 0x0F;
  // Padding length in the high half, security type in the low half: a padding of 5 gives 0x53.
  out.push_back(static_cast<uint8_t>((padding << 4) | kSecurityAes128Gcm));
  out.push_back(0);  // reserved
  out.push_back(static_cast<uint8_t>(command));
  // An empty name or one over 255 bytes cannot be encoded, and the caller learns of it by an
  // exception.
  if (!appendAddress(out, target, kVlessTypes, true)) throw std::invalid_argument("host name");
  out.insert(out.end(), p.padding.begin(), p.padding.begin() + padding);
  // The checksum covers everything written so far, padding included, so it must be computed last.
  uint32_t check = fnv1a32(out);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(check >> (24 - 8 * i)));
  return out;
}

Bytes vmessSealHeader(const std::array<uint8_t, 16>& cmdKey, const VmessRequestParams& p,
                      ByteSpan instruction) {
  auto authId = vmessAuthId(cmdKey, p.unixTime, p.authRandom);
  ByteSpan aid(authId);
  ByteSpan cn(p.connectionNonce);
  // Auth id, sealed length, connection nonce, sealed instruction. With 16-byte tags that is 58
  // bytes more than the instruction: 50 bytes become 108.
  Bytes out(16 + 2 + kTagSize + 8 + instruction.size() + kTagSize);
  uint8_t* w = out.data();
  std::memcpy(w, authId.data(), 16);
  w += 16;

  uint8_t len[2];
  // The length is sealed on its own so that the receiver knows how much to wait for before it
  // opens the instruction.
  putBe16(len, instruction.size());
  Aead aead;
  // Auth id and connection nonce are part of the derivation path, so the keys and nonces change
  // with each request although cmdKey does not.
  auto lenKey = kdf16(cmdKey, {asBytes("VMess Header AEAD Key_Length"), aid, cn});
  auto lenNonce = kdf12(cmdKey, {asBytes("VMess Header AEAD Nonce_Length"), aid, cn});
  aead.setKey(AeadKind::Aes128Gcm, lenKey, true);
  aead.seal(lenNonce.data(), len, 2, w, aid);
  w += 2 + kTagSize;

  // The connection nonce goes out unencrypted because the receiver needs it to derive the keys for
  // both sealed parts.
  std::memcpy(w, p.connectionNonce.data(), 8);
  w += 8;

  auto hdrKey = kdf16(cmdKey, {asBytes("VMess Header AEAD Key"), aid, cn});
  auto hdrNonce = kdf12(cmdKey, {asBytes("VMess Header AEAD Nonce"), aid, cn});
  aead.setKey(AeadKind::Aes128Gcm, hdrKey, true);
  aead.seal(hdrNonce.data(), instruction.data(), instruction.size(), w, aid);
  return out;
}

void VmessChunkEncoder::init(const std::array<uint8_t, 16>& key,
                             const std::array<uint8_t, 16>& iv) {
  aead_.setKey(AeadKind::Aes128Gcm, key, true);
  std::memcpy(nonce_.data(), iv.data(), kNonceSize);
  count_ = 0;
}

size_t VmessChunkEncoder::bound(size_t n) const {
  // Empty input still counts as one frame, matching the empty chunk that encode() writes for it.
  size_t frames = n == 0 ? 1 : (n + kMaxPayload - 1) / kMaxPayload;
  return n + frames * (2 + kTagSize);
}

size_t VmessChunkEncoder::encode(const uint8_t* data, size_t n, uint8_t* out) {
  uint8_t* p = out;
  std::array<uint8_t, 16> iv{};
  // The first two bytes copied here are the last chunk's count, not the IV; vmessNonce replaces
  // them and takes only the later bytes, which never change.
  std::memcpy(iv.data(), nonce_.data(), kNonceSize);
  // The body runs at least once, so n = 0 writes a chunk with nothing but a tag. That chunk marks
  // the end of the stream.
  do {
    size_t chunk = n < kMaxPayload ? n : kMaxPayload;
    // The length is sent in the clear and includes the tag: 100 payload bytes are announced as
    // 116.
    putBe16(p, chunk + kTagSize);
    vmessNonce(nonce_, iv, count_++);
    aead_.seal(nonce_.data(), data, chunk, p + 2);
    p += 2 + chunk + kTagSize;
    data += chunk;
    n -= chunk;
  } while (n > 0);
  return static_cast<size_t>(p - out);
}

void VmessChunkDecoder::init(const std::array<uint8_t, 16>& key,
                             const std::array<uint8_t, 16>& iv) {
  aead_.setKey(AeadKind::Aes128Gcm, key, false);
  std::memcpy(nonce_.data(), iv.data(), kNonceSize);
  count_ = 0;
  pendingLength_ = 0;
}

FrameStep VmessChunkDecoder::next(uint8_t* data, size_t n) {
  FrameStep step;
  if (pendingLength_ == 0) {
    if (n < 2) return step;
    size_t length = getBe16(data);
    // A chunk cannot be shorter than its tag; letting it through would make the subtraction for
    // plain wrap below zero.
    if (length < kTagSize) {
      step.result = FrameResult::Error;
      return step;
    }
    pendingLength_ = length;
    step.consumed = 2;
    data += 2;
    n -= 2;
  }
  if (n < pendingLength_) return step;
  std::array<uint8_t, 16> iv{};
  std::memcpy(iv.data(), nonce_.data(), kNonceSize);
  // The count moves only once the whole chunk has arrived, so repeated calls with partial data do
  // not use up nonces.
  vmessNonce(nonce_, iv, count_++);
  size_t plain = pendingLength_ - kTagSize;
  if (!aead_.open(nonce_.data(), data, plain, data)) {
    step.result = FrameResult::Error;
    return step;
  }
  step.consumed += pendingLength_;
  pendingLength_ = 0;
  // A genuine chunk without payload is the peer's end mark, reported as End and not as an empty
  // payload.
  if (plain == 0) {
    step.result = FrameResult::End;
    return step;
  }
  step.result = FrameResult::Payload;
  step.payload = data;
  step.payloadSize = plain;
  return step;
}

// The response keys are hashes of the request's body key and IV, so the answer needs no key of its
// own. They serve both the response header and the body chunks.
void VmessResponseDecoder::init(const VmessRequestParams& request) {
  key_ = first16(sha256(request.bodyKey));
  iv_ = first16(sha256(request.bodyIv));
  responseAuth_ = request.responseAuth;
  stage_ = Stage::Length;
  headerLength_ = 0;
  body_.init(key_, iv_);
}

FrameStep VmessResponseDecoder::next(uint8_t* data, size_t n) {
  FrameStep step;
  Aead aead;
  // The stages fall through: one call can take the length, the header and the first chunk if all
  // have arrived. stage_ remembers how far earlier calls came, so no part is opened twice.
  if (stage_ == Stage::Length) {
    if (n < 2 + kTagSize) return step;
    auto key = kdf16(key_, {asBytes("AEAD Resp Header Len Key")});
    auto nonce = kdf12(iv_, {asBytes("AEAD Resp Header Len IV")});
    aead.setKey(AeadKind::Aes128Gcm, key, false);
    uint8_t len[2];
    if (!aead.open(nonce.data(), data, 2, len)) {
      step.result = FrameResult::Error;
      return step;
    }
    headerLength_ = getBe16(len);
    // The minimum length also makes sure that data[0] below lies inside the opened header.
    if (headerLength_ < 4) {
      step.result = FrameResult::Error;
      return step;
    }
    stage_ = Stage::Header;
    step.consumed = 2 + kTagSize;
    data += step.consumed;
    n -= step.consumed;
  }
  if (stage_ == Stage::Header) {
    if (n < headerLength_ + kTagSize) return step;
    auto key = kdf16(key_, {asBytes("AEAD Resp Header Key")});
    auto nonce = kdf12(iv_, {asBytes("AEAD Resp Header IV")});
    aead.setKey(AeadKind::Aes128Gcm, key, false);
    // The header is decrypted in place first, so data[0] is plain text when compared. It must
    // equal the byte sent in the request, which ties the answer to it.
    if (!aead.open(nonce.data(), data, headerLength_, data) || data[0] != responseAuth_) {
      step.result = FrameResult::Error;
      return step;
    }
    stage_ = Stage::Body;
    step.consumed += headerLength_ + kTagSize;
    data += headerLength_ + kTagSize;
    n -= headerLength_ + kTagSize;
  }
  FrameStep body = body_.next(data, n);
  // Length and header bytes taken in this call are added, so the caller drops them together with
  // the chunk even if the body has no payload yet.
  body.consumed += step.consumed;
  return body;
}

// ---- vless, trojan ----

Bytes vlessRequest(const std::array<uint8_t, 16>& uuid, const Target& target,
                   VlessCommand command) {
  Bytes out;
  out.reserve(24 + target.host.size());
  out.push_back(0);
  out.insert(out.end(), uuid.begin(), uuid.end());
  out.push_back(0);  // no addons
  out.push_back(static_cast<uint8_t>(command));
  // In vless the port comes before the address, and the type numbers differ from the SOCKS ones.
  if (!appendAddress(out, target, kVlessTypes, true)) throw std::invalid_argument("host name");
  return out;
}

VlessResponse parseVlessResponse(ByteSpan data) {
  VlessResponse r;
  if (data.size() < 2) return r;
  if (data[0] != 0) {
    r.result = FrameResult::Error;
    return r;
  }
  // The second byte gives the size of the addons, which are skipped unread: 0 means two bytes are
  // consumed, 5 means seven.
  size_t need = 2 + static_cast<size_t>(data[1]);
  if (data.size() < need) return r;
  r.result = FrameResult::Payload;
  r.consumed = need;
  return r;
}

// SHA-224 gives 28 bytes, so the request starts with 56 hex characters. The hash depends only on
// the password and can be computed once.
std::string trojanPasswordHash(std::string_view password) {
  return hexEncode(sha224(asBytes(password)));
}

Bytes trojanRequest(const std::string& passwordHash, const Target& target, TrojanCommand command) {
  Bytes out(passwordHash.begin(), passwordHash.end());
  out.push_back('\r');
  out.push_back('\n');
  out.push_back(static_cast<uint8_t>(command));
  // Here the port follows the address, the opposite of the vless and vmess order.
  if (!appendAddress(out, target, kSocksTypes)) throw std::invalid_argument("host name");
  out.push_back('\r');
  out.push_back('\n');
  return out;
}

size_t ssPacketBound(AeadKind kind, size_t plainSize) {
  return aeadKeySize(kind) + plainSize + kTagSize;
}

// Writes salt, sealed payload and tag; out must have room for ssPacketBound bytes. A salt of any
// length but the key's is replaced by a random one.
size_t ssSealPacket(AeadKind kind, ByteSpan masterKey, ByteSpan plain, uint8_t* out,
                    ByteSpan salt) {
  size_t keyLen = aeadKeySize(kind);
  if (salt.size() == keyLen) {
    std::memcpy(out, salt.data(), keyLen);
  } else {
    randomBytes(out, keyLen);
  }
  uint8_t subkey[32];
  hkdfSha1(masterKey, {out, keyLen}, asBytes(kSsInfo), subkey, keyLen);
  Aead aead;
  aead.setKey(kind, {subkey, keyLen}, true);
  // Each packet is sealed once under the subkey of its own salt, so a constant nonce is enough. A
  // caller that passes a salt must not use it for two packets.
  const std::array<uint8_t, kNonceSize> zero{};
  aead.seal(zero.data(), plain.data(), plain.size(), out + keyLen);
  return keyLen + plain.size() + kTagSize;
}

std::optional<std::span<uint8_t>> ssOpenPacket(AeadKind kind, ByteSpan masterKey, uint8_t* data,
                                               size_t n) {
  size_t keyLen = aeadKeySize(kind);
  // A packet of exactly salt and tag passes this test and yields an empty payload if the tag is
  // right.
  if (n < keyLen + kTagSize) return std::nullopt;
  uint8_t subkey[32];
  hkdfSha1(masterKey, {data, keyLen}, asBytes(kSsInfo), subkey, keyLen);
  Aead aead;
  aead.setKey(kind, {subkey, keyLen}, false);
  const std::array<uint8_t, kNonceSize> zero{};
  size_t plainSize = n - keyLen - kTagSize;
  // Decrypts over the received bytes, so the returned span is valid only as long as the caller's
  // buffer.
  if (!aead.open(zero.data(), data + keyLen, plainSize, data + keyLen)) return std::nullopt;
  return std::span<uint8_t>(data + keyLen, plainSize);
}

Bytes trojanUdpFrame(const Target& target, ByteSpan payload) {
  Bytes out;
  out.reserve(payload.size() + 32 + target.host.size());
  // Failure gives an empty result, which no valid frame can be, since even an empty payload has an
  // address, a length and a line end.
  if (payload.size() > kMaxDatagram || !appendAddress(out, target, kSocksTypes)) return {};
  uint8_t len[2];
  putBe16(len, payload.size());
  out.insert(out.end(), {len[0], len[1], '\r', '\n'});
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TrojanUdpFrame parseTrojanUdpFrame(ByteSpan data) {
  TrojanUdpFrame f;
  Target ignored;
  long used = parseSocksAddress(data, ignored);
  if (used < 0) f.result = FrameResult::Error;
  // Zero means the address is still incomplete; the frame goes back unfinished with nothing
  // consumed.
  if (used <= 0) return f;
  auto address = static_cast<size_t>(used);
  // Behind the address come two length bytes and CR LF; a wrong line end is reported without
  // waiting for the payload.
  if (data.size() < address + 4) return f;
  if (data[address + 2] != '\r' || data[address + 3] != '\n') {
    f.result = FrameResult::Error;
    return f;
  }
  size_t length = getBe16(data.data() + address);
  if (data.size() < address + 4 + length) return f;
  f.result = FrameResult::Payload;
  // Sizes and offsets count from the start of data. An IPv4 address takes 7 bytes, so its payload
  // starts at 11, and 100 payload bytes make 111 consumed.
  f.addressSize = address;
  f.payloadOffset = address + 4;
  f.payloadSize = length;
  f.consumed = address + 4 + length;
  return f;
}

// The length does not include its own two bytes. Zero is a complete frame with an empty payload
// and two bytes consumed.
LengthFrame parseLengthFrame(ByteSpan data) {
  LengthFrame f;
  if (data.size() < 2) return f;
  size_t length = getBe16(data.data());
  if (data.size() < 2 + length) return f;
  f.result = FrameResult::Payload;
  f.payloadSize = length;
  f.consumed = 2 + length;
  return f;
}

std::optional<std::array<uint8_t, 16>> parseUuid(std::string_view text) {
  std::array<uint8_t, 16> out{};
  size_t nibbles = 0;
  for (char c : text) {
    if (c == '-') continue;
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Stops a 33rd digit before it is written behind the end of the array.
    if (nibbles >= 32) return std::nullopt;
    // The first digit of a pair goes into the high half: "a7" sets 0xa0 and then adds 7.
    out[nibbles / 2] = static_cast<uint8_t>(out[nibbles / 2] | (v << ((nibbles % 2) ? 0 : 4)));
    ++nibbles;
  }
  // 32 digits in 36 characters leave exactly four dashes, so the test of the four positions below
  // proves that no dash stands elsewhere.
  if (nibbles != 32 || text.size() != 36) return std::nullopt;
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    return std::nullopt;
  }
  return out;
}

}  // namespace velmora::core
