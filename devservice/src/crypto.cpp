/*
 * Wraps OpenSSL for the digests, Base64, payload cipher, password hashes and random values of the
 * service. Bytes travel in std::string or string_view, and file-local helpers do the shared work:
 * digestHex serves both digests, aes128Cbc both cipher directions, toHex and fromHex the fields of
 * a stored password. Malformed input gives nullopt, false or an empty string. A failing digest or
 * random source throws std::runtime_error, as does a failing key derivation in hashPassword, while
 * verifyPassword turns that into false. No state is kept between calls.
 */
#include "crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace velmora::devservice::crypto {
namespace {

// Writes the high nibble first, so the byte 0x4f becomes "4f", and gives exactly two characters
// per byte.
std::string toHex(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xf]);
  }
  return out;
}

// Inverse of toHex that also takes capitals. An odd length or a foreign character gives nullopt,
// but empty input gives an empty string, so verifyPassword has to rule out an empty hash itself.
std::optional<std::string> fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// The buffer fits the longest digest OpenSSL has; len then holds the real size, 16 bytes for MD5
// (32 hex characters) and 32 for SHA-256 (64).
std::string digestHex(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
    throw std::runtime_error("digest failed");
  }
  return toHex(out, len);
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::optional<std::string> aes128Cbc(std::string_view input, std::string_view secret16,
                                     bool encrypt) {
  // OpenSSL gets only a bare pointer below and reads 16 bytes from it for the key and again for
  // the IV, so a shorter secret would be read past its end.
  if (secret16.size() != 16) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  const auto* key = reinterpret_cast<const unsigned char*>(secret16.data());
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, key, encrypt ? 1 : 0) != 1) {
    return std::nullopt;
  }
  // Padding adds 1 to 16 bytes when enciphering, so 32 spare bytes are enough: 16 bytes of input
  // become 32 bytes of output.
  std::string out(input.size() + 32, '\0');
  int len = 0;
  int total = 0;
  if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                       reinterpret_cast<const unsigned char*>(input.data()),
                       static_cast<int>(input.size())) != 1) {
    return std::nullopt;
  }
  total = len;
  // Writes behind the bytes that the update produced. When deciphering, this is the step that
  // fails if the padding is wrong or the input is not a whole number of blocks.
  if (EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + total, &len) !=
      1) {
    return std::nullopt;
  }
  total += len;
  out.resize(static_cast<std::size_t>(total));
  return out;
}

}  // namespace

std::string md5Hex(std::string_view data) { return digestHex(EVP_md5(), data); }

std::string sha256Hex(std::string_view data) { return digestHex(EVP_sha256(), data); }

std::string base64Encode(std::string_view data) {
  // Every started group of 3 bytes takes 4 characters, and the extra byte holds the NUL that
  // EVP_EncodeBlock appends. For 5 bytes that is 4 * 2 + 1 = 9, cut to 8 below because n leaves
  // out the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // EVP_DecodeBlock itself skips white space around the text, so the characters are checked here
  // first. "=" passes only in the last two places.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    const bool pad = c == '=' && i + 2 >= text.size();
    if (!alnum && c != '+' && c != '/' && !pad) return std::nullopt;
  }
  if (text.empty()) return std::string();
  std::string out(3 * text.size() / 4 + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // For "QQ==" n is 3, and the two padding characters bring len down to the 1 byte that was
  // encoded.
  std::size_t len = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes.
  if (text.size() >= 1 && text[text.size() - 1] == '=') --len;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

// An empty result means that the cipher step failed, for instance on a secret that is not 16 bytes
// long; even empty plain text gives a padded block.
std::string encipherData(std::string_view plain, std::string_view secret16) {
  auto raw = aes128Cbc(plain, secret16, true);
  return raw ? base64Encode(*raw) : std::string();
}

std::optional<std::string> decipherData(std::string_view base64, std::string_view secret16) {
  auto raw = base64Decode(base64);
  if (!raw) return std::nullopt;
  return aes128Cbc(*raw, secret16, false);
}

// A fresh salt makes two hashes of the same password differ. The iteration count is stored with
// the hash, so changing the configured count leaves older hashes verifiable.
std::string hashPassword(std::string_view password, int iterations) {
  unsigned char salt[16];
  if (RAND_bytes(salt, sizeof salt) != 1) throw std::runtime_error("random source failed");
  unsigned char out[32];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, sizeof salt,
                        iterations, EVP_sha256(), sizeof out, out) != 1) {
    throw std::runtime_error("key derivation failed");
  }
  return "pbkdf2-sha256$" + std::to_string(iterations) + "$" + toHex(salt, sizeof salt) + "$" +
         toHex(out, sizeof out);
}

// Takes the salt, the count and the hash length from the stored text, derives again and compares.
// Text that does not parse counts as a wrong password and does not throw.
bool verifyPassword(std::string_view password, std::string_view stored) {
  constexpr std::string_view kPrefix = "pbkdf2-sha256$";
  if (stored.substr(0, kPrefix.size()) != kPrefix) return false;
  std::string_view rest = stored.substr(kPrefix.size());
  const auto p1 = rest.find('$');
  if (p1 == std::string_view::npos) return false;
  const auto p2 = rest.find('$', p1 + 1);
  if (p2 == std::string_view::npos) return false;
  int iterations = 0;
  for (char c : rest.substr(0, p1)) {
    // The size test comes before the multiplication: the count is at most 10,000,000 there, so the
    // next value is at most 100,000,009 and fits an int.
    if (c < '0' || c > '9' || iterations > 10'000'000) return false;
    iterations = iterations * 10 + (c - '0');
  }
  if (iterations < 1) return false;
  auto salt = fromHex(rest.substr(p1 + 1, p2 - p1 - 1));
  auto expected = fromHex(rest.substr(p2 + 1));
  // An empty hash must be refused, since comparing zero bytes would report a match for every
  // password.
  if (!salt || !expected || expected->empty()) return false;
  std::string actual(expected->size(), '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt->data()),
                        static_cast<int>(salt->size()), iterations, EVP_sha256(),
                        static_cast<int>(actual.size()),
                        reinterpret_cast<unsigned char*>(actual.data())) != 1) {
    return false;
  }
  // CRYPTO_memcmp takes the same time wherever the first difference lies, unlike memcmp.
  return CRYPTO_memcmp(actual.data(), expected->data(), actual.size()) == 0;
}

// The result has twice as many characters as the bytes asked for: randomHex(32) gives 64.
std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    throw std::runtime_error("random source failed");
  }
  return toHex(buf.data(), buf.size());
}

unsigned randomBelow(unsigned bound) {
  if (bound <= 1) return 0;
  // The largest multiple of bound that UINT32_MAX holds. For bound 10 it is 4294967290; keeping
  // only values below it leaves each remainder equally frequent, where a plain modulo would favour
  // 0 to 5.
  const std::uint32_t limit = UINT32_MAX - (UINT32_MAX % bound);
  for (;;) {
    std::uint32_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
      throw std::runtime_error("random source failed");
    }
    if (v < limit) return v % bound;
  }
}

// Digits are drawn one by one and kept as text, so leading zeros survive.
std::string randomDigits(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>('0' + randomBelow(10)));
  return out;
}

// Different lengths return at once; only the contents of equally long inputs are compared in
// constant time.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace velmora::devservice::crypto
