/*
 * Hashing, key derivation, AEAD encryption and small checksums, with OpenSSL doing the
 * cryptographic work. The digest functions and both HMAC users end in digestParts, which keeps one
 * hashing context per thread. Aead asks directCipher for the default provider's own functions and
 * falls back to an EVP context where they are missing; both lookup tables are built once, on first
 * use. setKey must come before seal or open, and the direction given there decides which of the
 * two works. Failures throw through fail, except in Aead::open, which reports them as false.
 */
#include "crypto.hpp"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <strings.h>
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <stdexcept>

namespace velmora::core {
namespace {

// Used on the EVP path of setKey; a value outside the enum gives nullptr.
const EVP_CIPHER* cipherFor(AeadKind kind) {
  switch (kind) {
    case AeadKind::Aes128Gcm:
      return EVP_aes_128_gcm();
    case AeadKind::Aes256Gcm:
      return EVP_aes_256_gcm();
    case AeadKind::Chacha20Poly1305:
      return EVP_chacha20_poly1305();
  }
  return nullptr;
}

[[noreturn]] void fail(const char* what) { throw std::runtime_error(what); }

// Digests are fetched once: the implicit fetch behind EVP_sha1() and friends, or behind the
// HKDF and HMAC conveniences, costs far more than hashing the few bytes of a connection's keys.
enum class Md { Md5, Sha1, Sha224, Sha256 };

// The table is in the order of Md, whose value is the index, so a new digest needs its place in
// both. A failed fetch is stored as nullptr and throws only when that digest is asked for, so a
// library without MD5 still serves the SHA users.
const EVP_MD* fetched(Md which) {
  static const std::array<EVP_MD*, 4> table = [] {
    return std::array<EVP_MD*, 4>{
        EVP_MD_fetch(nullptr, "MD5", nullptr), EVP_MD_fetch(nullptr, "SHA1", nullptr),
        EVP_MD_fetch(nullptr, "SHA224", nullptr), EVP_MD_fetch(nullptr, "SHA256", nullptr)};
  }();
  const EVP_MD* md = table[static_cast<size_t>(which)];
  if (md == nullptr) fail("digest unavailable");
  return md;
}

// Hashes the parts in order into out (the digest's size); returns that size.
size_t digestParts(Md which, std::span<const ByteSpan> parts, uint8_t* out) {
  struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  // One context per thread lets calls on different threads hash without a lock and spares an
  // allocation per digest. The init below resets whatever the previous call left behind, even one
  // that failed halfway.
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  unsigned int len = 0;
  // After the first failure the && chain skips the remaining OpenSSL calls, and one check at the
  // end throws for them all.
  bool ok = ctx != nullptr && EVP_DigestInit_ex2(ctx.get(), fetched(which), nullptr) == 1;
  for (ByteSpan part : parts) {
    ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(ctx.get(), out, &len) == 1;
  if (!ok) fail("digest failed");
  return len;
}

// N has to be the digest's real size, such as 20 for SHA-1 or 32 for SHA-256; a mismatch throws
// instead of returning a short or zero-padded array.
template <size_t N>
std::array<uint8_t, N> digest(Md which, ByteSpan data) {
  std::array<uint8_t, N> out{};
  if (digestParts(which, {&data, 1}, out.data()) != N) fail("digest size");
  return out;
}

// HMAC (RFC 2104) over a 64-byte-block digest of up to three parts; out receives the digest.
size_t hmac(Md which, ByteSpan key, std::initializer_list<ByteSpan> parts, uint8_t* out) {
  constexpr size_t kBlock = 64;
  // The key becomes exactly one block, padded with zeros: a 100-byte key under SHA-1 turns into
  // its 20-byte digest and 44 zeros, while a 16-byte key is copied and followed by 48 zeros. An
  // empty key leaves the block all zero, and memcpy never sees its possibly null pointer.
  uint8_t k[kBlock] = {};
  if (key.size() > kBlock) {
    digestParts(which, {&key, 1}, k);
  } else if (!key.empty()) {
    std::memcpy(k, key.data(), key.size());
  }
  uint8_t pad[kBlock];
  for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x36;
  // The first slot holds the padded key, which leaves room for three parts; a fourth would overrun
  // the array, so it is refused before the copy.
  std::array<ByteSpan, 4> inner{ByteSpan(pad, kBlock)};
  if (parts.size() >= inner.size()) fail("hmac parts");
  std::copy(parts.begin(), parts.end(), inner.begin() + 1);
  uint8_t innerHash[EVP_MAX_MD_SIZE];
  size_t innerLen = digestParts(which, {inner.data(), 1 + parts.size()}, innerHash);
  // inner[0] points at pad, so pad may be rewritten for the outer hash only now that the inner one
  // is finished.
  for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x5c;
  const std::array<ByteSpan, 2> outer{ByteSpan(pad, kBlock), ByteSpan(innerHash, innerLen)};
  // out is written only here, after the parts have been read, so it may overlap one of them;
  // hkdfSha1 relies on this.
  size_t n = digestParts(which, outer, out);
  // OPENSSL_cleanse is used because a plain memset on locals that are about to die could be
  // optimized away.
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(pad, sizeof pad);
  return n;
}

}  // namespace

// The default provider's implementation of one cipher, called without the EVP layer.
struct DirectCipher {
  // Passed to newCtx, which needs the provider's own context to create a cipher context.
  void* providerCtx = nullptr;
  OSSL_FUNC_cipher_newctx_fn* newCtx = nullptr;
  OSSL_FUNC_cipher_freectx_fn* freeCtx = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn* encryptInit = nullptr;
  OSSL_FUNC_cipher_decrypt_init_fn* decryptInit = nullptr;
  OSSL_FUNC_cipher_update_fn* update = nullptr;
  OSSL_FUNC_cipher_final_fn* final = nullptr;
  OSSL_FUNC_cipher_get_ctx_params_fn* getParams = nullptr;
  OSSL_FUNC_cipher_set_ctx_params_fn* setParams = nullptr;
  // Sealing and opening between them need these eight functions, so a single missing one rejects
  // the direct path for that cipher.
  bool complete() const {
    return newCtx && freeCtx && encryptInit && decryptInit && update && final && getParams &&
           setParams;
  }
};

namespace {

// These are compared with the first name in the provider's own list, ignoring case.
const char* providerName(AeadKind kind) {
  switch (kind) {
    case AeadKind::Aes128Gcm:
      return "AES-128-GCM";
    case AeadKind::Aes256Gcm:
      return "AES-256-GCM";
    case AeadKind::Chacha20Poly1305:
      return "ChaCha20-Poly1305";
  }
  return "";
}

// True when the first name of "NAME:alias:..." is name.
bool firstNameIs(const char* names, const char* name) {
  // Once the first len characters match, names[len] is still inside the string, at worst its
  // terminator. Requiring ':' or the end there keeps "AES-128-GCM" from matching a longer name
  // such as "AES-128-GCM-SIV".
  size_t len = std::strlen(name);
  return strncasecmp(names, name, len) == 0 && (names[len] == ':' || names[len] == 0);
}

// Walks the provider's cipher list, which ends at an entry without names, and copies the needed
// function pointers from the first match. Its dispatch table ends at function id 0. Whatever is
// not found stays nullptr, which complete() later detects.
DirectCipher lookUp(OSSL_PROVIDER* provider, AeadKind kind) {
  DirectCipher d;
  int noCache = 0;
  const OSSL_ALGORITHM* algs = OSSL_PROVIDER_query_operation(provider, OSSL_OP_CIPHER, &noCache);
  for (; algs != nullptr && algs->algorithm_names != nullptr; ++algs) {
    if (!firstNameIs(algs->algorithm_names, providerName(kind))) continue;
    for (const OSSL_DISPATCH* f = algs->implementation; f->function_id != 0; ++f) {
      switch (f->function_id) {
        case OSSL_FUNC_CIPHER_NEWCTX:
          d.newCtx = OSSL_FUNC_cipher_newctx(f);
          break;
        case OSSL_FUNC_CIPHER_FREECTX:
          d.freeCtx = OSSL_FUNC_cipher_freectx(f);
          break;
        case OSSL_FUNC_CIPHER_ENCRYPT_INIT:
          d.encryptInit = OSSL_FUNC_cipher_encrypt_init(f);
          break;
        case OSSL_FUNC_CIPHER_DECRYPT_INIT:
          d.decryptInit = OSSL_FUNC_cipher_decrypt_init(f);
          break;
        case OSSL_FUNC_CIPHER_UPDATE:
          d.update = OSSL_FUNC_cipher_update(f);
          break;
        case OSSL_FUNC_CIPHER_FINAL:
          d.final = OSSL_FUNC_cipher_final(f);
          break;
        case OSSL_FUNC_CIPHER_GET_CTX_PARAMS:
          d.getParams = OSSL_FUNC_cipher_get_ctx_params(f);
          break;
        case OSSL_FUNC_CIPHER_SET_CTX_PARAMS:
          d.setParams = OSSL_FUNC_cipher_set_ctx_params(f);
          break;
        default:
          break;
      }
    }
    break;
  }
  d.providerCtx = OSSL_PROVIDER_get0_provider_ctx(provider);
  return d;
}

// nullptr when the default provider is missing or lacks the cipher: the EVP path is used then.
const DirectCipher* directCipher(AeadKind kind) {
  // Indexed by AeadKind, so the size and the loop below must grow with that enum. The provider is
  // never unloaded here, because the stored pointers lead into it for as long as the process runs.
  static const std::array<DirectCipher, 3> table = [] {
    std::array<DirectCipher, 3> t{};
    // The last argument keeps OpenSSL's fallback providers enabled, so loading this one explicitly
    // does not change what other fetches find.
    OSSL_PROVIDER* provider = OSSL_PROVIDER_try_load(nullptr, "default", 1);
    if (provider == nullptr) return t;
    for (AeadKind k : {AeadKind::Aes128Gcm, AeadKind::Aes256Gcm, AeadKind::Chacha20Poly1305}) {
      t[static_cast<size_t>(k)] = lookUp(provider, k);
    }
    return t;
  }();
  const DirectCipher& d = table[static_cast<size_t>(kind)];
  return d.complete() && d.providerCtx != nullptr ? &d : nullptr;
}

}  // namespace

// 16 bytes for AES-128 and 32 for the other two; setKey accepts no other length.
size_t aeadKeySize(AeadKind kind) { return kind == AeadKind::Aes128Gcm ? 16 : 32; }

Aead::Aead() = default;

// A direct context must go back to the functions that created it, which direct_ still names.
Aead::~Aead() {
  if (directCtx_ != nullptr) direct_->freeCtx(directCtx_);
  if (ctx_ != nullptr) EVP_CIPHER_CTX_free(ctx_);
}

// May be called again to change the key, the direction or the cipher. keyed_ stays false until the
// end, so if a step throws, seal refuses to run and open returns false instead of working with a
// half-set context.
void Aead::setKey(AeadKind kind, ByteSpan key, bool encrypt) {
  if (key.size() != aeadKeySize(kind)) fail("bad AEAD key size");
  encrypt_ = encrypt;
  keyed_ = false;
  if (const DirectCipher* d = directCipher(kind)) {
    // A context belongs to one cipher's implementation, so it is released through the old
    // functions before direct_ moves on. With the same cipher it is kept and only re-keyed.
    if (directCtx_ != nullptr && direct_ != d) {
      direct_->freeCtx(directCtx_);
      directCtx_ = nullptr;
    }
    direct_ = d;
    if (directCtx_ == nullptr) directCtx_ = d->newCtx(d->providerCtx);
    if (directCtx_ == nullptr) fail("out of memory");
    auto init = encrypt ? d->encryptInit : d->decryptInit;
    // Sets the key without a nonce; seal and open supply the nonce per message and pass no key,
    // which keeps this one.
    if (init(directCtx_, key.data(), key.size(), nullptr, 0, nullptr) != 1) {
      fail("AEAD init failed");
    }
    keyed_ = true;
    return;
  }
  if (ctx_ == nullptr) ctx_ = EVP_CIPHER_CTX_new();
  if (ctx_ == nullptr) fail("out of memory");
  // The order matters: the cipher is chosen first, since the nonce length is a setting of the
  // chosen cipher, and the key goes in last.
  if (EVP_CipherInit_ex(ctx_, cipherFor(kind), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx_, nullptr, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) {
    fail("AEAD init failed");
  }
  keyed_ = true;
}

// out needs room for n + kTagSize bytes: a 2-byte length message becomes 18. With n == 0 only the
// tag is written, still covering aad. The nonce must not repeat under one key, and nothing here
// checks that; counting is up to the caller.
void Aead::seal(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out, ByteSpan aad) {
  if (!keyed_ || !encrypt_) fail("AEAD not keyed for sealing");
  if (directCtx_ != nullptr) {
    const DirectCipher& d = *direct_;
    size_t len = 0;
    if (d.encryptInit(directCtx_, nullptr, 0, nonce, kNonceSize, nullptr) != 1) fail("AEAD nonce");
    // A null output pointer marks the input as associated data, which is authenticated but not
    // encrypted; it has to go in before the message itself.
    if (!aad.empty() &&
        d.update(directCtx_, nullptr, &len, aad.size(), aad.data(), aad.size()) != 1) {
      fail("AEAD aad");
    }
    if (n > 0 && d.update(directCtx_, out, &len, n, in, n) != 1) fail("AEAD seal");
    OSSL_PARAM tag[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out + n, kTagSize),
        OSSL_PARAM_construct_end()};
    // The tag can be read only after final has completed the computation; final itself adds no
    // cipher text for these ciphers.
    if (d.final(directCtx_, out + n, &len, 0) != 1 || d.getParams(directCtx_, tag) != 1) {
      fail("AEAD tag");
    }
    return;
  }
  int len = 0;
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 1) != 1) fail("AEAD nonce");
  if (!aad.empty() &&
      EVP_CipherUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    fail("AEAD aad");
  }
  if (n > 0 && EVP_CipherUpdate(ctx_, out, &len, in, static_cast<int>(n)) != 1) fail("AEAD seal");
  if (EVP_CipherFinal_ex(ctx_, out + n, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + n) != 1) {
    fail("AEAD tag");
  }
}

// n leaves out the tag, so an 18-byte sealed length message is opened with n = 2, and in must have
// n + kTagSize readable bytes. The plain text reaches out before the tag is compared, so on false
// the contents of out must be discarded.
bool Aead::open(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out, ByteSpan aad) {
  if (!keyed_ || encrypt_) return false;
  // The tag is copied out first: with in == out, a caller may already reuse that memory.
  uint8_t tag[kTagSize];
  std::memcpy(tag, in + n, kTagSize);
  if (directCtx_ != nullptr) {
    const DirectCipher& d = *direct_;
    size_t len = 0;
    if (d.decryptInit(directCtx_, nullptr, 0, nonce, kNonceSize, nullptr) != 1) return false;
    if (!aad.empty() &&
        d.update(directCtx_, nullptr, &len, aad.size(), aad.data(), aad.size()) != 1) {
      return false;
    }
    if (n > 0 && d.update(directCtx_, out, &len, n, in, n) != 1) return false;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagSize),
        OSSL_PARAM_construct_end()};
    // The expected tag must be set before final, since final does the comparison and its result is
    // the verdict.
    if (d.setParams(directCtx_, params) != 1) return false;
    return d.final(directCtx_, out + n, &len, 0) == 1;
  }
  int len = 0;
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 0) != 1) return false;
  if (!aad.empty() &&
      EVP_CipherUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return false;
  }
  if (n > 0 && EVP_CipherUpdate(ctx_, out, &len, in, static_cast<int>(n)) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1) return false;
  return EVP_CipherFinal_ex(ctx_, out + n, &len) == 1;
}

// Throws when the generator fails, so a caller never goes on with an unfilled buffer.
void randomBytes(uint8_t* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) fail("random source failed");
}

std::array<uint8_t, 16> md5(ByteSpan data) { return digest<16>(Md::Md5, data); }
std::array<uint8_t, 32> sha256(ByteSpan data) { return digest<32>(Md::Sha256, data); }
std::array<uint8_t, 28> sha224(ByteSpan data) { return digest<28>(Md::Sha224, data); }

std::array<uint8_t, 32> hmacSha256(ByteSpan key, ByteSpan data) {
  std::array<uint8_t, 32> out{};
  hmac(Md::Sha256, key, {data}, out.data());
  return out;
}

// HKDF (RFC 5869) with SHA-1: extract with the salt, then expand block by block.
void hkdfSha1(ByteSpan key, ByteSpan salt, ByteSpan info, uint8_t* out, size_t outLen) {
  constexpr size_t kHash = 20;
  // The block counter is a single byte starting at 1, so at most 255 blocks of 20 bytes, 5100 in
  // all, can be produced.
  if (outLen > 255 * kHash) fail("hkdf output too long");
  uint8_t prk[kHash];
  // In the extract step the salt is the HMAC key and the input key is the message, not the other
  // way round.
  hmac(Md::Sha1, salt, {key}, prk);
  uint8_t block[kHash];
  size_t blockLen = 0;
  for (uint8_t counter = 1; outLen > 0; ++counter) {
    // Each block hashes the previous one, info and the counter; in the first round blockLen is 0,
    // so no previous block goes in. For outLen = 32 the rounds give 20 and then 12 bytes.
    hmac(Md::Sha1, {prk, kHash}, {ByteSpan(block, blockLen), info, ByteSpan(&counter, 1)}, block);
    blockLen = kHash;
    size_t take = outLen < kHash ? outLen : kHash;
    std::memcpy(out, block, take);
    out += take;
    outLen -= take;
  }
  OPENSSL_cleanse(prk, sizeof prk);
  OPENSSL_cleanse(block, sizeof block);
}

// Each round hashes the previous digest followed by the password, and the digests are joined until
// they suffice. A 16-byte key takes one round and a 32-byte key two; a length such as 24 also
// takes two and is cut by the resize.
Bytes bytesToKey(std::string_view password, size_t keyLen) {
  Bytes key;
  Bytes block;
  while (key.size() < keyLen) {
    Bytes input(block.begin(), block.end());
    input.insert(input.end(), password.begin(), password.end());
    auto d = md5(input);
    block.assign(d.begin(), d.end());
    key.insert(key.end(), block.begin(), block.end());
  }
  key.resize(keyLen);
  return key;
}

void aes128EcbEncryptBlock(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // With padding off and no final call, 16 bytes in give exactly 16 out, which len confirms. The
  // context is freed before the throw, so a failure does not leak it.
  bool ok = ctx != nullptr &&
            EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_EncryptUpdate(ctx, out, &len, in, 16) == 1 && len == 16;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) fail("aes block failed");
}

uint32_t crc32(ByteSpan data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : data) {
    crc ^= b;
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch. Empty input returns 0.
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

uint32_t fnv1a32(ByteSpan data) {
  uint32_t h = 2166136261u;
  for (uint8_t b : data) {
    // The xor comes before the multiplication, as FNV-1a requires; the product wraps modulo 2^32.
    // Empty input returns the starting value.
    h ^= b;
    h *= 16777619u;
  }
  return h;
}

std::string hexEncode(ByteSpan data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    // The high half goes first, so 0xAF becomes "af".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace velmora::core
