/*
 * Serves vmess connections for tests: serve authenticates a request header, connects to the
 * loopback target it names, and relays until both directions have ended. The client's chunks are
 * opened on a second thread and passed to the target, while the calling thread seals what the
 * target sends. Upstream chunks use the key and IV from the request; the response header and the
 * downstream chunks use values hashed from them. The order on the wire is fixed, and each
 * direction counts its own nonces. The used auth ids outlive a connection, so a mutex guards them.
 */
#include "vmess_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "codecs.hpp"
#include "crypto.hpp"
#include "loopback_kit.h"

namespace velmora::test {
namespace {

using core::Aead;
using core::AeadKind;
using core::ByteSpan;
using core::kTagSize;

// How far a client's clock may be from ours, as v2ray allows.
constexpr int64_t kClockSkew = 120;

// A limit of zero switches the timeouts off, since a zero timeval means wait without end; serve
// relies on this once the header is through.
void setTimeout(int fd, std::chrono::seconds limit) {
  timeval tv{};
  tv.tv_sec = limit.count();
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// TCP may hand over fewer bytes than asked, so this loops until n have arrived. End of stream, an
// error and an expired timeout all give false, and out may then be partly filled.
bool readExact(int fd, uint8_t* out, size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, out, n, 0);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool sendAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    // With MSG_NOSIGNAL a peer that has closed gives an error here instead of a SIGPIPE that would
    // end the test process.
    ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

size_t getBe16(const uint8_t* p) { return (static_cast<size_t>(p[0]) << 8) | p[1]; }

void putBe16(uint8_t* p, size_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v & 0xFF);
}

// The casts come before the shifts because a byte promotes to int, where 0x80 shifted left by 24
// would reach the sign bit.
uint32_t getBe32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Keeps the first N bytes of the derived value: 16 for an AES-128 key, 12 for a GCM nonce. N must
// not exceed the size of the full result.
template <size_t N>
std::array<uint8_t, N> kdf(ByteSpan key, std::initializer_list<ByteSpan> path) {
  auto full = core::vmessKdf(key, path);
  std::array<uint8_t, N> out{};
  std::memcpy(out.data(), full.data(), N);
  return out;
}

bool aes128EcbDecryptBlock(const std::array<uint8_t, 16>& key, const uint8_t* in, uint8_t* out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok = ctx != nullptr &&
            EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr) == 1;
  // Padding must be off: otherwise OpenSSL holds the last block back while decrypting, and len
  // would be 0 instead of 16.
  ok = ok && EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
       EVP_DecryptUpdate(ctx, out, &len, in, 16) == 1 && len == 16;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// Body chunks in one direction: [sealed length, 2 bytes][payload][tag], the nonce being the
// chunk count followed by bytes 2..11 of the IV.
class ChunkCipher {
 public:
  ChunkCipher(const std::array<uint8_t, 16>& key, const std::array<uint8_t, 16>& iv, bool seal)
      : iv_(iv) {
    aead_.setKey(AeadKind::Aes128Gcm, key, seal);
  }
  void seal(const uint8_t* in, size_t n, uint8_t* out) { aead_.seal(nextNonce(), in, n, out); }
  // Opens in place and uses up one nonce even when the tag is wrong, so a failed chunk cannot be
  // tried again.
  bool open(uint8_t* data, size_t n) { return aead_.open(nextNonce(), data, n, data); }

 private:
  // The result points into nonce_ and holds only until the next call. Both ends must count in
  // step: chunk 258 starts its nonce with 0x01, 0x02, so a lost or reordered chunk fails to open.
  const uint8_t* nextNonce() {
    nonce_[0] = static_cast<uint8_t>(count_ >> 8);
    nonce_[1] = static_cast<uint8_t>(count_ & 0xFF);
    std::memcpy(nonce_.data() + 2, iv_.data() + 2, core::kNonceSize - 2);
    ++count_;
    return nonce_.data();
  }
  Aead aead_;
  std::array<uint8_t, 16> iv_;
  std::array<uint8_t, core::kNonceSize> nonce_{};
  uint16_t count_ = 0;
};

// The port is in host order, while the address keeps the network order it had on the wire.
struct Request {
  std::array<uint8_t, 16> bodyIv{}, bodyKey{};
  uint8_t responseAuth = 0;
  uint16_t port = 0;
  in_addr address{};
};

// The plain instruction: version, IV, key, response auth, options, padding length and
// security, reserved, command, port, address, padding, FNV-1a of all before it. Only what this
// server implements is accepted: chunk stream without masking, AES-128-GCM, TCP, an IPv4
// loopback address.
bool parseInstruction(const uint8_t* p, size_t n, Request& r) {
  // The sum is 41, the offset of the address. With 4 address bytes and a 4-byte hash the shortest
  // instruction is 49 bytes, so the fixed indexes below stay in range.
  constexpr size_t kFixed = 1 + 16 + 16 + 1 + 1 + 1 + 1 + 1 + 2 + 1;
  if (n < kFixed + 4 + 4) return false;
  if (getBe32(p + n - 4) != core::fnv1a32({p, n - 4})) return false;
  constexpr uint8_t kOptionChunkStream = 0x01;
  constexpr uint8_t kSecurityAes128Gcm = 0x03;
  constexpr uint8_t kCommandTcp = 1;
  constexpr uint8_t kAddressIpv4 = 1;
  // One byte carries two values: 0x53 means 5 bytes of padding and AES-128-GCM, which makes n 41 +
  // 4 + 5 + 4 = 54.
  size_t padding = p[35] >> 4;
  if (p[0] != 1 || p[34] != kOptionChunkStream || (p[35] & 0x0F) != kSecurityAes128Gcm ||
      p[37] != kCommandTcp || p[40] != kAddressIpv4 || n != kFixed + 4 + padding + 4) {
    return false;
  }
  std::memcpy(r.bodyIv.data(), p + 1, 16);
  std::memcpy(r.bodyKey.data(), p + 17, 16);
  r.responseAuth = p[33];
  r.port = static_cast<uint16_t>(getBe16(p + 38));
  std::memcpy(&r.address, p + 41, 4);
  return p[41] == 127;
}

std::array<uint8_t, 16> first16(const std::array<uint8_t, 32>& d) {
  std::array<uint8_t, 16> out{};
  std::memcpy(out.data(), d.data(), 16);
  return out;
}

// The sealed response header: its length, then [response auth][option][command][command length].
std::vector<uint8_t> responseHeader(const std::array<uint8_t, 16>& key,
                                    const std::array<uint8_t, 16>& iv, uint8_t responseAuth) {
  const uint8_t header[4] = {responseAuth, 0, 0, 0};
  uint8_t length[2];
  putBe16(length, sizeof header);
  // The sealed length takes 2 + 16 bytes and the sealed header 4 + 16, 38 in all.
  std::vector<uint8_t> out(2 + kTagSize + sizeof header + kTagSize);
  Aead aead;
  aead.setKey(AeadKind::Aes128Gcm, kdf<16>(key, {core::asBytes("AEAD Resp Header Len Key")}), true);
  aead.seal(kdf<12>(iv, {core::asBytes("AEAD Resp Header Len IV")}).data(), length, 2, out.data());
  aead.setKey(AeadKind::Aes128Gcm, kdf<16>(key, {core::asBytes("AEAD Resp Header Key")}), true);
  aead.seal(kdf<12>(iv, {core::asBytes("AEAD Resp Header IV")}).data(), header, sizeof header,
            out.data() + 2 + kTagSize);
  return out;
}

}  // namespace

VmessTestServer::VmessTestServer(const std::array<uint8_t, 16>& uuid, size_t chunkPayload)
    : cmdKey_(core::vmessCmdKey(uuid)), chunkPayload_(chunkPayload) {
  // Zero would leave the downstream loop spinning without ever reading the target. The upper bound
  // keeps payload plus tag within the 16-bit length: 65519 + 16 = 65535.
  if (chunkPayload_ == 0 || chunkPayload_ > kMaxChunkPayload) {
    throw std::invalid_argument("vmess chunk size");
  }
}

// The auth id is [time, 8 bytes][random, 4][CRC32 of both, 4] encrypted in one AES block.
bool VmessTestServer::acceptAuthId(const uint8_t* authId) {
  auto key = kdf<16>(cmdKey_, {core::asBytes("AES Auth ID Encryption")});
  uint8_t plain[16];
  if (!aes128EcbDecryptBlock(key, authId, plain)) return false;
  // A block made with another key decrypts to noise, which the checksum catches before the time is
  // looked at.
  if (getBe32(plain + 12) != core::crc32({plain, 12})) return false;
  int64_t sent =
      static_cast<int64_t>((static_cast<uint64_t>(getBe32(plain)) << 32) | getBe32(plain + 4));
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  if (sent < now - kClockSkew || sent > now + kClockSkew) return false;
  std::array<uint8_t, 16> id{};
  std::memcpy(id.data(), authId, 16);
  // Lookup and insert are one step under the lock, so of two connections with the same id only one
  // passes. Ids that fail the checks above are not stored.
  std::lock_guard lock(mutex_);
  return seenIds_.insert(id).second;
}

void VmessTestServer::serve(int client) {
  setTimeout(client, std::chrono::seconds(10));

  // [auth id, 16][sealed instruction length, 2 + 16][connection nonce, 8][sealed instruction]
  uint8_t head[16 + 2 + kTagSize + 8];
  Request request;
  bool valid = readExact(client, head, sizeof head) && acceptAuthId(head);
  std::vector<uint8_t> instruction;
  if (valid) {
    ByteSpan authId(head, 16);
    ByteSpan nonce(head + 16 + 2 + kTagSize, 8);
    Aead aead;
    // The auth id and the connection nonce enter each derivation, so keys differ between
    // connections. The auth id is also the associated data of both opens, which ties the length
    // and the instruction to it.
    aead.setKey(AeadKind::Aes128Gcm,
                kdf<16>(cmdKey_, {core::asBytes("VMess Header AEAD Key_Length"), authId, nonce}),
                false);
    uint8_t length[2];
    valid = aead.open(
        kdf<12>(cmdKey_, {core::asBytes("VMess Header AEAD Nonce_Length"), authId, nonce}).data(),
        head + 16, 2, length, authId);
    if (valid) {
      // The length counts the plain instruction only, so the tag is added to what must be read.
      instruction.resize(getBe16(length) + kTagSize);
      aead.setKey(AeadKind::Aes128Gcm,
                  kdf<16>(cmdKey_, {core::asBytes("VMess Header AEAD Key"), authId, nonce}), false);
      valid =
          readExact(client, instruction.data(), instruction.size()) &&
          aead.open(
              kdf<12>(cmdKey_, {core::asBytes("VMess Header AEAD Nonce"), authId, nonce}).data(),
              instruction.data(), instruction.size() - kTagSize, instruction.data(), authId) &&
          parseInstruction(instruction.data(), instruction.size() - kTagSize, request);
    }
  }
  int target = -1;
  if (valid) {
    target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(request.port);
    to.sin_addr = request.address;
    // If socket failed, connect fails on -1 as well, so both cases leave target at -1.
    if (::connect(target, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(target);
      target = -1;
    }
  }
  if (target < 0) return;
  server_.track(target);
  setTimeout(client, std::chrono::seconds(0));

  auto responseKey = first16(core::sha256(request.bodyKey));
  auto responseIv = first16(core::sha256(request.bodyIv));
  auto header = responseHeader(responseKey, responseIv, request.responseAuth);
  bool sent = sendAll(client, header.data(), header.size());

  // Upstream: the client's chunks, opened and passed on; an empty chunk ends the request.
  std::atomic<bool> cut{false};
  // The thread uses request, cut and other locals by reference, so it must be joined before serve
  // returns.
  std::thread upstream([&, client, target] {
    ChunkCipher cipher(request.bodyKey, request.bodyIv, false);
    std::vector<uint8_t> chunk(0xFFFF);
    for (;;) {
      uint8_t length[2];
      if (!readExact(client, length, 2)) break;
      // The length includes the tag. Anything under 16 is refused before the subtraction, which
      // would wrap around; exactly 16 is the empty chunk, and its tag must still verify before it
      // counts as the end.
      size_t n = getBe16(length);
      if (n < kTagSize || !readExact(client, chunk.data(), n) ||
          !cipher.open(chunk.data(), n - kTagSize)) {
        break;
      }
      if (n == kTagSize) {
        ::shutdown(target, SHUT_WR);
        return;
      }
      if (!sendAll(target, chunk.data(), n - kTagSize)) break;
    }
    // Cut off or forged: neither side may take what it got for a whole stream.
    cut = true;
    ::shutdown(target, SHUT_RDWR);
  });

  // Downstream: every chunk is filled to chunkPayload_ unless the target ends first; a clean
  // end is the empty chunk.
  ChunkCipher cipher(responseKey, responseIv, true);
  std::vector<uint8_t> chunk(2 + chunkPayload_ + kTagSize);
  bool clean = sent;
  // With a chunkPayload_ of 1000 and a target that sends 2500 bytes, the chunks carry 1000, 1000
  // and 500 bytes, followed by the empty one.
  for (bool ended = false; clean && !ended;) {
    size_t filled = 0;
    while (filled < chunkPayload_) {
      ssize_t got = ::recv(target, chunk.data() + 2 + filled, chunkPayload_ - filled, 0);
      if (got <= 0) {
        ended = true;
        // The upstream thread sets cut before shutting the target down, because that shutdown also
        // makes recv return 0, just like a real end.
        clean = got == 0 && !cut;
        break;
      }
      filled += static_cast<size_t>(got);
    }
    if (filled > 0 && clean) {
      putBe16(chunk.data(), filled + kTagSize);
      cipher.seal(chunk.data() + 2, filled, chunk.data() + 2);
      clean = sendAll(client, chunk.data(), 2 + filled + kTagSize);
    }
    if (ended && clean) {
      putBe16(chunk.data(), kTagSize);
      cipher.seal(nullptr, 0, chunk.data() + 2);
      clean = sendAll(client, chunk.data(), 2 + kTagSize);
    }
  }
  // Without the end chunk the client sees a cut, not an end.
  ::shutdown(client, clean ? SHUT_WR : SHUT_RDWR);
  upstream.join();
  // Untracked before the close, since the number may go to a new socket as soon as it is free.
  server_.untrack(target);
  ::close(target);
}

}  // namespace velmora::test
