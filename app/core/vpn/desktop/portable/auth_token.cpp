/*
 * Creates and keeps up the token file that authenticates the client to the helper.
 * _ensureAuthToken is the entry point: it keeps an existing file only if its text is long enough
 * and the platform's privacy check passes, and otherwise encodes 32 random bytes and hands them to
 * writePrivateFile. Both versions of that function fill a temporary file beside the target and
 * move it into place, so a reader meets the old token or the new one, never half of one. The inner
 * steps report failure by throwing, and _ensureAuthToken turns that into one message.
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
// windows.h first: the others need its types.
#include <accctrl.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>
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
  // lstat looks at the link itself, so a symbolic link fails the regular-file test even when its
  // target would pass.
  if (::lstat(file.c_str(), &st) != 0) return false;
  // 077 covers all group and other bits: 0600 and 0400 pass, 0640 does not.
  return S_ISREG(st.st_mode) && (st.st_mode & 077) == 0;
}

void writePrivateFile(const std::filesystem::path& file, const std::string& content) {
  // The temporary name lies in the target's folder because rename is atomic only within one file
  // system. mkstemp replaces the X's in place, so `tmpl` afterwards holds the real name.
  std::string tmpl = file.string() + ".XXXXXX";
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "mkstemp");
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t written = 0;
  while (ok && written < content.size()) {
    const auto n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A short write is no error; the loop goes on from `written`. Zero bytes written counts as
    // failure, or the loop might never end.
    ok = n > 0;
    if (ok) written += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that a crash cannot leave the final name pointing at content
  // that never reached the disk.
  ok = ok && ::fsync(fd) == 0;
  // close stands first in the expression so that the descriptor is released even after an earlier
  // failure.
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmpl.c_str(), file.c_str()) != 0) {
    // Saved first because unlink may overwrite errno.
    const int err = errno;
    ::unlink(tmpl.c_str());
    throw std::system_error(err, std::generic_category(), "write token");
  }
}
#endif

#ifdef _WIN32
// Frees what the Windows security calls allocate with LocalAlloc, on every way out of a function;
// LocalFree accepts null, so an unfilled one is fine.
struct LocalMemory {
  HLOCAL p = nullptr;
  ~LocalMemory() { ::LocalFree(p); }
};

// CreateFileW reports failure as INVALID_HANDLE_VALUE, not null, hence the default and the test.
struct FileHandle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~FileHandle() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

// The SID of the user this process runs as, as SDDL text ("S-1-5-21-...").
std::wstring currentUserSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    throw std::runtime_error("OpenProcessToken");
  }
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  // The first call, made without a buffer, only reports the size needed. The SID in the result
  // points into this buffer, which therefore has to live until the conversion to text is done.
  std::vector<unsigned char> buffer(size);
  const BOOL ok = size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  ::CloseHandle(token);
  if (!ok) throw std::runtime_error("GetTokenInformation");
  LocalMemory text;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid,
                                reinterpret_cast<LPWSTR*>(&text.p))) {
    throw std::runtime_error("ConvertSidToStringSidW");
  }
  return static_cast<const wchar_t*>(text.p);
}

// Compares SIDs in their text form, the one currentUserSid returns. A null or invalid SID matches
// nobody, so a doubtful owner or entry counts as a stranger.
bool sameSid(PSID sid, const std::wstring& sddl) {
  LocalMemory text;
  if (!sid || !::IsValidSid(sid) ||
      !::ConvertSidToStringSidW(sid, reinterpret_cast<LPWSTR*>(&text.p))) {
    return false;
  }
  return sddl == static_cast<const wchar_t*>(text.p);
}

// SYSTEM and the administrators can read every file anyway (as root can on POSIX); the folders
// under the user's profile grant them access by inheritance.
bool isSystemOrAdministrators(PSID sid) {
  return ::IsWellKnownSid(sid, WinLocalSystemSid) ||
         ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

// Whether an existing token file may be kept: a plain file (no link or junction), owned by this
// user, whose access list lets nobody else read it, SYSTEM and the administrators aside. No
// access list at all lets everyone in.
bool windowsFileIsPrivate(const std::filesystem::path& file) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of its target, which lets the
  // attribute test below see and refuse it. All later questions go to this one handle, so they
  // concern the same file even if the path is replaced meanwhile.
  FileHandle f{::CreateFileW(file.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(f.h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return false;
  }
  PSID owner = nullptr;
  PACL dacl = nullptr;
  // `owner` and `dacl` will point into this block, so it must outlive the loop over the entries.
  LocalMemory descriptor;
  if (::GetSecurityInfo(f.h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                        &owner, nullptr, &dacl, nullptr,
                        reinterpret_cast<PSECURITY_DESCRIPTOR*>(&descriptor.p)) != ERROR_SUCCESS) {
    return false;
  }
  const std::wstring me = currentUserSid();
  if (!dacl || !sameSid(owner, me)) return false;
  constexpr ACCESS_MASK kReads =
      FILE_READ_DATA | GENERIC_READ | GENERIC_ALL | MAXIMUM_ALLOWED | ACCESS_SYSTEM_SECURITY;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!::GetAce(dacl, i, reinterpret_cast<void**>(&header))) return false;
    // A deny entry can only take access away, so skipping it never makes the file look more
    // private than it is.
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    // Object and callback entries carry conditions this check does not read: refused.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    const auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    // Entries that grant none of the rights in kReads do not count as readers, whoever they name.
    if ((ace->Mask & kReads) == 0) continue;
    const PSID sid = const_cast<DWORD*>(&ace->SidStart);
    if (!sameSid(sid, me) && !isSystemOrAdministrators(sid)) return false;
  }
  return true;
}

// Written under a new name with an access list of its own (this user only, nothing inherited
// from the folder), flushed, then moved over the old file, which keeps that access list.
void writePrivateFile(const std::filesystem::path& file, const std::string& content) {
  const std::wstring me = currentUserSid();
  // O: names the owner, P shuts out inherited entries, and the single allow entry gives this user
  // full access (FA).
  const std::wstring sddl = L"O:" + me + L"D:P(A;;FA;;;" + me + L")";
  LocalMemory descriptor;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          sddl.c_str(), SDDL_REVISION_1, reinterpret_cast<PSECURITY_DESCRIPTOR*>(&descriptor.p),
          nullptr)) {
    throw std::runtime_error("security descriptor");
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.p, FALSE};
  // Six bytes encode to eight characters of an alphabet without path separators, so the suffix can
  // stand in a file name as it is.
  const auto suffix = encodeAuthToken(secureRandomBytes(6));
  std::filesystem::path temporary = file;
  temporary += L"." + std::wstring(suffix.begin(), suffix.end()) + L".tmp";
  bool ok = false;
  {
    // CREATE_NEW fails if the name is taken. That matters because the access list in `attributes`
    // applies only to a file created by this call, not to one that already exists.
    FileHandle f{::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (f.h == INVALID_HANDLE_VALUE) throw std::runtime_error("create token");
    DWORD written = 0;
    ok = ::WriteFile(f.h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
         written == content.size() && ::FlushFileBuffers(f.h);
  }
  // The handle was opened without sharing, so it has to be closed, as the end of the block above
  // does, before the file can be moved.
  ok = ok && ::MoveFileExW(temporary.c_str(), file.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  if (!ok) {
    ::DeleteFileW(temporary.c_str());
    throw std::runtime_error("write token");
  }
}
#endif

}  // namespace

bool isAuthTokenSufficient(std::string_view fileText) {
  return countCharacters(trimText(fileText)) >= kMinimumAuthTokenCharacters;
}

// Three bytes become four characters of six bits each, and a remainder gets two or three
// characters without padding. For 32 bytes, ten full groups give 40 characters and the last two
// bytes give 3, 43 in all. The single byte 0xFF is shifted to 0xFF0000 and gives the indexes 63
// and 48, "_w".
std::string encodeAuthToken(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const auto rest = bytes.size() - i;
  if (rest == 1) {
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
  // With no algorithm handle, the flag is what selects the system's generator; zero is the success
  // status.
  if (BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                      BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    throw std::runtime_error("BCryptGenRandom failed");
  }
#else
  std::size_t filled = 0;
  while (filled < count) {
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
    // continues until the buffer is full.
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

// The result is inverted from what one might expect: nothing means success, text means failure.
// Each exception derived from std::exception ends in the same message, so the cause is not passed
// on.
std::optional<std::string> _ensureAuthToken(const std::filesystem::path& workingDirectory,
                                            DesktopTunPlatform platform,
                                            const RandomBytesSource& random) {
  try {
    std::filesystem::create_directories(workingDirectory);
#ifdef _WIN32
    // path::string() converts through the ANSI code page and fails on other letters.
    const auto joined =
        utf8ToWide(_joinDesktopTunPath(wideToUtf8(workingDirectory.wstring()), platform));
    if (!joined) throw std::runtime_error("token path");
    const std::filesystem::path file(*joined);
#else
    const std::filesystem::path file = _joinDesktopTunPath(workingDirectory.string(), platform);
#endif
    std::error_code ec;
    bool keep = false;
    if (std::filesystem::exists(file, ec)) {
      std::ifstream in(file, std::ios::binary);
      // A file that exists but cannot be opened ends in failure; it is not replaced.
      if (!in) throw std::runtime_error("token unreadable");
      std::ostringstream text;
      text << in.rdbuf();
      keep = isAuthTokenSufficient(text.str());
#ifdef _WIN32
      keep = keep && windowsFileIsPrivate(file);
#else
      keep = keep && posixFileIsPrivate(file);
#endif
    }
    if (keep) return std::nullopt;
    const auto bytes = random(32);
    // The source is a parameter, so its length is checked here before a shorter token could be
    // written.
    if (bytes.size() != 32) throw std::runtime_error("short random");
    const auto token = encodeAuthToken(bytes);
    writePrivateFile(file, token);
    return std::nullopt;
  } catch (const std::exception&) {
    return std::string(kAuthTokenFailureMessage);
  }
}

}  // namespace velmora::desktop
