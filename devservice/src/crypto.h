#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::devservice::crypto {

std::string md5Hex(std::string_view data);
std::string sha256Hex(std::string_view data);

std::string base64Encode(std::string_view data);
// nullopt for text that is not canonical padded Base64.
std::optional<std::string> base64Decode(std::string_view text);

// AES-128-CBC with PKCS#7 padding; key and IV are both the 16-byte secret (the answer cipher
// the clients expect). Empty result on a key of the wrong length.
std::string encipherData(std::string_view plain, std::string_view secret16);
std::optional<std::string> decipherData(std::string_view base64, std::string_view secret16);

// Password storage: "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>".
std::string hashPassword(std::string_view password, int iterations);
bool verifyPassword(std::string_view password, std::string_view stored);

std::string randomHex(std::size_t bytes);
// n decimal digits, uniformly distributed (rejection sampling).
std::string randomDigits(std::size_t n);
// Uniform in [0, bound).
unsigned randomBelow(unsigned bound);

bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace velmora::devservice::crypto
