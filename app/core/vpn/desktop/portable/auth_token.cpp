/*
 * Keeps the token file in the working directory usable. _ensureAuthToken reads what is there and
 * leaves it alone if it is long enough and, on POSIX, private; otherwise it draws 32 random bytes,
 * encodes them as text and writes that. The inner steps report failure by throwing, and
 * _ensureAuthToken turns each std::exception into the one fixed message.
 */
#include "core/vpn/desktop/portable/auth_token.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "core/vpn/desktop/portable/helper_launch.h"
#include "core/vpn/desktop/portable/text_util.h"

#ifdef _WIN32
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>
#else
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace velmora::desktop {
namespace {

#ifndef _WIN32
// Whether an existing token file may be kept as it is (regular, owner-only).
bool posixFileIsPrivate(const std::filesystem::path& file) {
  struct stat st {};
  // lstat judges a symbolic link as itself, so a link is not a regular file and leads to a
  // rewrite.
  if (::lstat(file.c_str(), &st) != 0) return false;
  // The mask covers all group and other bits: mode 0600 passes, 0640 does not.
  return S_ISREG(st.st_mode) && (st.st_mode & 077) == 0;
}

// The temporary file sits beside the target, so the rename stays within one file system and a
// reader sees either the old token or the whole new one.
void writePrivateFile(const std::filesystem::path& file, const std::string& content) {
  std::string tmpl = file.string() + ".XXXXXX";
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "mkstemp");
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t written = 0;
  while (ok && written < content.size()) {
    const auto n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) written += static_cast<std::size_t>(n);
  }
  // The content is flushed to disk before the rename gives it the final name.
  ok = ok && ::fsync(fd) == 0;
  // close comes first in the expression so that the descriptor is released even after an earlier
  // failure.
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmpl.c_str(), file.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    const int err = errno;
    ::unlink(tmpl.c_str());
    throw std::system_error(err, std::generic_category(), "write token");
  }
}
#endif

}  // namespace

bool isAuthTokenSufficient(std::string_view fileText) {
  return countCharacters(trimText(fileText)) >= kMinimumAuthTokenCharacters;
}

std::string encodeAuthToken(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Three bytes make 24 bits, cut into four 6-bit indexes. For 32 bytes, ten rounds give 40
  // characters and the two bytes left over give 3 more, 43 in all.
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const auto rest = bytes.size() - i;
  if (rest == 1) {
    // The missing low bits are zero: 8 bits fill one character and part of a second.
    const std::uint32_t v = bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::vector<std::uint8_t> secureRandomBytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
#ifdef _WIN32
  if (BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                      BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    throw std::runtime_error("BCryptGenRandom failed");
  }
#else
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on until the buffer is full.
  while (filled < count) {
    const auto n = ::getrandom(out.data() + filled, count - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(n);
  }
#endif
  return out;
}

std::optional<std::string> _ensureAuthToken(const std::filesystem::path& workingDirectory,
                                            DesktopTunPlatform platform,
                                            const RandomBytesSource& random) {
  try {
    std::filesystem::create_directories(workingDirectory);
    const std::filesystem::path file = _joinDesktopTunPath(workingDirectory.string(), platform);
    std::error_code ec;
    bool keep = false;
    if (std::filesystem::exists(file, ec)) {
      std::ifstream in(file, std::ios::binary);
      // A file that exists but cannot be opened ends in the failure message; it is not
      // overwritten.
      if (!in) throw std::runtime_error("token unreadable");
      std::ostringstream text;
      text << in.rdbuf();
      keep = isAuthTokenSufficient(text.str());
#ifndef _WIN32
      keep = keep && posixFileIsPrivate(file);
#endif
    }
    if (keep) return std::nullopt;
    const auto bytes = random(32);
    // The source can be replaced by the caller, so its length is checked before a shorter token
    // could be written.
    if (bytes.size() != 32) throw std::runtime_error("short random");
    const auto token = encodeAuthToken(bytes);
#ifdef _WIN32
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << token;
    out.flush();
    if (!out) throw std::runtime_error("token not written");
#else
    writePrivateFile(file, token);
#endif
    return std::nullopt;
  } catch (const std::exception&) {
    return std::string(kAuthTokenFailureMessage);
  }
}

}  // namespace velmora::desktop
