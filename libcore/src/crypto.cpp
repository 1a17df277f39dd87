#include "crypto.hpp"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <strings.h>
#include <cstring>
#include <stdexcept>

namespace velmora::core {
namespace {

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

template <size_t N>
std::array<uint8_t, N> digest(const EVP_MD* md, ByteSpan data) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) {
    fail("digest failed");
  }
  return out;
}

}  // namespace

// The default provider's implementation of one cipher, called without the EVP layer.
struct DirectCipher {
  void* providerCtx = nullptr;
  OSSL_FUNC_cipher_newctx_fn* newCtx = nullptr;
  OSSL_FUNC_cipher_freectx_fn* freeCtx = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn* encryptInit = nullptr;
  OSSL_FUNC_cipher_decrypt_init_fn* decryptInit = nullptr;
  OSSL_FUNC_cipher_update_fn* update = nullptr;
  OSSL_FUNC_cipher_final_fn* final = nullptr;
  OSSL_FUNC_cipher_get_ctx_params_fn* getParams = nullptr;
  OSSL_FUNC_cipher_set_ctx_params_fn* setParams = nullptr;
  bool complete() const {
    return newCtx && freeCtx && encryptInit && decryptInit && update && final && getParams &&
           setParams;
  }
};

namespace {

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
  size_t len = std::strlen(name);
  return strncasecmp(names, name, len) == 0 && (names[len] == ':' || names[len] == 0);
}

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
  static const std::array<DirectCipher, 3> table = [] {
    std::array<DirectCipher, 3> t{};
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

size_t aeadKeySize(AeadKind kind) { return kind == AeadKind::Aes128Gcm ? 16 : 32; }

Aead::Aead() = default;

Aead::~Aead() {
  if (directCtx_ != nullptr) direct_->freeCtx(directCtx_);
  if (ctx_ != nullptr) EVP_CIPHER_CTX_free(ctx_);
}

void Aead::setKey(AeadKind kind, ByteSpan key, bool encrypt) {
  if (key.size() != aeadKeySize(kind)) fail("bad AEAD key size");
  encrypt_ = encrypt;
  keyed_ = false;
  if (const DirectCipher* d = directCipher(kind)) {
    if (directCtx_ != nullptr && direct_ != d) {
      direct_->freeCtx(directCtx_);
      directCtx_ = nullptr;
    }
    direct_ = d;
    if (directCtx_ == nullptr) directCtx_ = d->newCtx(d->providerCtx);
    if (directCtx_ == nullptr) fail("out of memory");
    auto init = encrypt ? d->encryptInit : d->decryptInit;
    if (init(directCtx_, key.data(), key.size(), nullptr, 0, nullptr) != 1) {
      fail("AEAD init failed");
    }
    keyed_ = true;
    return;
  }
  if (ctx_ == nullptr) ctx_ = EVP_CIPHER_CTX_new();
  if (ctx_ == nullptr) fail("out of memory");
  if (EVP_CipherInit_ex(ctx_, cipherFor(kind), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx_, nullptr, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) {
    fail("AEAD init failed");
  }
  keyed_ = true;
}

void Aead::seal(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out, ByteSpan aad) {
  if (!keyed_ || !encrypt_) fail("AEAD not keyed for sealing");
  if (directCtx_ != nullptr) {
    const DirectCipher& d = *direct_;
    size_t len = 0;
    if (d.encryptInit(directCtx_, nullptr, 0, nonce, kNonceSize, nullptr) != 1) fail("AEAD nonce");
    if (!aad.empty() &&
        d.update(directCtx_, nullptr, &len, aad.size(), aad.data(), aad.size()) != 1) {
      fail("AEAD aad");
    }
    if (n > 0 && d.update(directCtx_, out, &len, n, in, n) != 1) fail("AEAD seal");
    OSSL_PARAM tag[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out + n, kTagSize),
        OSSL_PARAM_construct_end()};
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

void randomBytes(uint8_t* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) fail("random source failed");
}

std::array<uint8_t, 16> md5(ByteSpan data) { return digest<16>(EVP_md5(), data); }
std::array<uint8_t, 32> sha256(ByteSpan data) { return digest<32>(EVP_sha256(), data); }
std::array<uint8_t, 28> sha224(ByteSpan data) { return digest<28>(EVP_sha224(), data); }

std::array<uint8_t, 32> hmacSha256(ByteSpan key, ByteSpan data) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
           out.data(), &len) == nullptr) {
    fail("hmac failed");
  }
  return out;
}

void hkdfSha1(ByteSpan key, ByteSpan salt, ByteSpan info, uint8_t* out, size_t outLen) {
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  bool ok = pctx != nullptr && EVP_PKEY_derive_init(pctx) == 1 &&
            EVP_PKEY_CTX_set_hkdf_md(pctx, EVP_sha1()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_salt(pctx, salt.data(), static_cast<int>(salt.size())) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(pctx, key.data(), static_cast<int>(key.size())) == 1 &&
            EVP_PKEY_CTX_add1_hkdf_info(pctx, info.data(), static_cast<int>(info.size())) == 1;
  size_t len = outLen;
  ok = ok && EVP_PKEY_derive(pctx, out, &len) == 1 && len == outLen;
  EVP_PKEY_CTX_free(pctx);
  if (!ok) fail("hkdf failed");
}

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
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

uint32_t fnv1a32(ByteSpan data) {
  uint32_t h = 2166136261u;
  for (uint8_t b : data) {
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
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace velmora::core
