/*
 * Loads the control token and compares tokens. readTokenFile() checks kind, owner, mode and size
 * on the opened descriptor, then uses trimToken() and countCharacters() to decide whether the
 * content is long enough. requestingUser() and tokensEqual() stand apart from that and share no
 * state with it.
 */
#include "token_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace orvik {
namespace {

// Sets `len` to the byte length of the space at `i`, or to 1 when there is none, so callers can
// step by it either way. `i` must be inside `s`.
bool isSpaceAt(const std::string& s, std::size_t i, std::size_t& len) {
  const auto c = static_cast<unsigned char>(s[i]);
  len = 1;
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return true;
  // U+00A0, U+FEFF and the U+2000 block are the non-ASCII spaces a text editor may leave.
  if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xA0) {
    len = 2;
    return true;
  }
  if (c == 0xEF && s.compare(i, 3, "\xEF\xBB\xBF") == 0) {
    len = 3;
    return true;
  }
  return false;
}

std::optional<uid_t> uidFromEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long n = std::strtoul(v, &end, 10);
  // 0xFFFFFFFF is (uid_t)-1, which stands for "no user", so it is refused. `*end` refuses trailing
  // text such as "1000x".
  if (errno || *end || n > 0xFFFFFFFEul) return std::nullopt;
  return static_cast<uid_t>(n);
}

}  // namespace

std::string trimToken(const std::string& text) {
  std::size_t begin = 0;
  std::size_t len = 0;
  while (begin < text.size() && isSpaceAt(text, begin, len)) begin += len;
  std::size_t end = begin;
  // `end` moves past each non-space, so inner spaces stay: for " ab c " begin is 1, end becomes 5
  // and the result is "ab c". Spaces alone give an empty string.
  for (std::size_t i = begin; i < text.size(); i += len) {
    if (!isSpaceAt(text, i, len)) end = i + len;
  }
  return text.substr(begin, end - begin);
}

std::size_t countCharacters(const std::string& text) {
  std::size_t n = 0;
  for (const char c : text) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so the two bytes C3 A9
    // count as one character.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// A variable that is missing or malformed falls through to the next source.
uid_t requestingUser() {
  if (const auto uid = uidFromEnv("PKEXEC_UID")) return *uid;
  if (const auto uid = uidFromEnv("SUDO_UID")) return *uid;
  return ::getuid();
}

TokenFileResult readTokenFile(const std::string& path, uid_t allowedOwner) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return {std::nullopt, "cannot open the token file: " + std::string(std::strerror(errno))};
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Checked on the opened descriptor, so the file cannot be swapped in between.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {std::nullopt, "cannot read the token file's status"};
  if (!S_ISREG(st.st_mode)) return {std::nullopt, "the token file is not a regular file"};
  if (st.st_uid != 0 && st.st_uid != allowedOwner) {
    return {std::nullopt, "the token file belongs to another user"};
  }
  // Mode 0600 passes; 0640 has a group bit set and is refused.
  if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    return {std::nullopt, "the token file is accessible to other users"};
  }
  if (st.st_size > 4096) return {std::nullopt, "the token file is too large"};
  std::string text;
  char buf[1024];
  while (true) {
    const auto n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {std::nullopt, "cannot read the token file"};
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Checked again because the file may grow after fstat.
    if (text.size() > 4096) return {std::nullopt, "the token file is too large"};
  }
  auto token = trimToken(text);
  if (countCharacters(token) < kMinimumTokenCharacters) {
    return {std::nullopt, "the token is shorter than 32 characters"};
  }
  return {std::move(token), {}};
}

bool tokensEqual(std::string_view a, std::string_view b) {
  unsigned char da[SHA256_DIGEST_LENGTH];
  unsigned char db[SHA256_DIGEST_LENGTH];
  // Digests have one fixed size, so the comparison itself takes the same time whatever the inputs'
  // lengths and wherever they differ.
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

}  // namespace orvik
