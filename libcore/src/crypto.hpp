// Small wrappers over OpenSSL used by the protocol code: AEAD with a reusable context, key
// derivations and digests. Nothing here allocates per packet.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_cipher_st EVP_CIPHER;

namespace velmora::core {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

enum class AeadKind { Aes128Gcm, Aes256Gcm, Chacha20Poly1305 };

constexpr size_t kTagSize = 16;
constexpr size_t kNonceSize = 12;

size_t aeadKeySize(AeadKind kind);

struct DirectCipher;

// One AEAD key with its own cipher context; the key schedule is set once and only the nonce
// changes per message. Messages are small (shadowsocks servers often send 2 KiB frames, each
// with a separate 2-byte length message), so the per-message cost of the EVP layer (parameter
// look-ups by name on every nonce and tag) weighed as much as the cipher itself; where the
// default provider offers the cipher, its functions are called directly.
class Aead {
 public:
  Aead();
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  void setKey(AeadKind kind, ByteSpan key, bool encrypt);
  // out receives n bytes of cipher text followed by the tag; in and out may be the same.
  void seal(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out, ByteSpan aad = {});
  // in holds n bytes of cipher text followed by the tag; false when authentication fails.
  bool open(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out, ByteSpan aad = {});
  bool ready() const { return keyed_; }

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
  const DirectCipher* direct_ = nullptr;  // with directCtx_, used instead of ctx_
  void* directCtx_ = nullptr;
  bool keyed_ = false;
  bool encrypt_ = true;
};

void randomBytes(uint8_t* out, size_t n);
std::array<uint8_t, 16> md5(ByteSpan data);
std::array<uint8_t, 32> sha256(ByteSpan data);
std::array<uint8_t, 28> sha224(ByteSpan data);
std::array<uint8_t, 32> hmacSha256(ByteSpan key, ByteSpan data);
// HKDF with SHA-1 (extract and expand), as shadowsocks derives its per-session key.
void hkdfSha1(ByteSpan key, ByteSpan salt, ByteSpan info, uint8_t* out, size_t outLen);
// The classic password-to-key derivation with MD5 (EVP_BytesToKey without salt).
Bytes bytesToKey(std::string_view password, size_t keyLen);
void aes128EcbEncryptBlock(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]);
uint32_t crc32(ByteSpan data);
uint32_t fnv1a32(ByteSpan data);
std::string hexEncode(ByteSpan data);

inline ByteSpan asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace velmora::core
