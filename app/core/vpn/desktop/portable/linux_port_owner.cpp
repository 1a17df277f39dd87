/*
 * Works out which process listens on a TCP port by reading the proc tree. The socket tables give
 * the inodes of the listeners, and the descriptor links of each process show who holds those
 * inodes. inspectLinuxPortOwner turns this into a strict verdict on whether the holder is the
 * helper. findLinuxPortHolders reads the same data leniently, and describeLinuxPortHolders makes
 * one line of text from its result.
 */
#include "core/vpn/desktop/portable/linux_port_owner.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "core/vpn/desktop/portable/text_util.h"

namespace velmora::desktop {
namespace {

// Sixteen digits are the most that fit 64 bits, so longer text is refused rather than overflowing.
// "46C8" gives 18120.
std::optional<unsigned long long> parseHex(std::string_view text) {
  if (text.empty() || text.size() > 16) return std::nullopt;
  unsigned long long v = 0;
  for (const char c : text) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    v = (v << 4) | static_cast<unsigned>(d);
  }
  return v;
}

// Reads until the end of the stream instead of asking for a size first, as proc files report a
// size of zero.
bool readWholeFile(const std::filesystem::path& file, std::string& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return !in.bad();
}

}  // namespace

// In a row, field 1 is the local address and port in hex, field 3 the state and field 9 the inode:
// "0100007F:46C8" with state "0A" is a listener on port 18120. Rows of other ports are skipped
// before any completeness check, so they cannot make the result malformed.
LinuxListenerResult parseProcNetTcpListeners(std::string_view text, std::uint16_t port) {
  LinuxListenerResult result;
  for (const auto& line : splitLines(text)) {
    const auto f = splitWhitespace(line);
    if (f.empty() || f[0] == "sl") continue;
    if (f.size() < 2) continue;
    const auto colon = f[1].rfind(':');
    if (colon == std::string::npos) continue;
    const auto localPort = parseHex(std::string_view(f[1]).substr(colon + 1));
    if (!localPort || *localPort != port) continue;
    // A socket of the port: it must be complete to be judged.
    const auto address = std::string_view(f[1]).substr(0, colon);
    // An address is 8 hex digits for IPv4 and 32 for IPv6.
    if (f.size() < 10 || (address.size() != 8 && address.size() != 32) || !parseHex(f[3])) {
      result.reason = "malformed_listener";
      return result;
    }
    if (*parseHex(f[3]) != 0x0A) continue;  // TCP_LISTEN
    const auto inode = parseDecimal(f[9], false);
    // Inode 0 names no socket that a descriptor link could match, so the row is reported as
    // malformed.
    if (!inode || *inode == 0) {
      result.reason = "malformed_listener";
      return result;
    }
    const auto id = static_cast<std::uint64_t>(*inode);
    if (std::find(result.inodes.begin(), result.inodes.end(), id) == result.inodes.end()) {
      result.inodes.push_back(id);
    }
  }
  result.reason = result.inodes.empty() ? "listener_missing" : "ready";
  return result;
}

// "socket:[48213]" gives 48213; links to files or pipes, such as "pipe:[7]", give nothing.
std::optional<std::uint64_t> parseSocketLink(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  if (link.substr(0, kPrefix.size()) != kPrefix || link.empty() || link.back() != ']') {
    return std::nullopt;
  }
  link.remove_prefix(kPrefix.size());
  link.remove_suffix(1);
  const auto v = parseDecimal(link, false);
  if (!v) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

// Answers `helper` or `other` only when each listening socket was traced to one and the same
// process and its executable could be compared. Any doubt on the way ends in `unknown`, with the
// stage and reason passed to `log` if one is set.
DesktopTunPortOwner inspectLinuxPortOwner(std::uint16_t port,
                                          const std::filesystem::path& helperFile,
                                          const std::filesystem::path& procRoot,
                                          const std::function<void(const std::string&)>& log) {
  namespace fs = std::filesystem;
  const auto note = [&](const std::string& line) {
    if (log) log(line);
  };
  std::vector<std::uint64_t> inodes;
  bool anyTable = false;
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    std::string text;
    // One table may be absent, as tcp6 is without IPv6, so a failed read only moves on to the
    // next.
    if (!readWholeFile(procRoot / table, text)) continue;
    anyTable = true;
    const auto listeners = parseProcNetTcpListeners(text, port);
    if (listeners.reason == "malformed_listener") {
      note(std::string("stage=listener table=") + table + " reason=malformed_listener");
      return DesktopTunPortOwner::unknown;
    }
    inodes.insert(inodes.end(), listeners.inodes.begin(), listeners.inodes.end());
  }
  if (!anyTable || inodes.empty()) {
    note("stage=listener reason=listener_missing");
    return DesktopTunPortOwner::unknown;
  }

  const std::set<std::uint64_t> wanted(inodes.begin(), inodes.end());
  std::set<std::uint64_t> found;
  std::vector<std::string> pids;
  std::error_code ec;
  // The error_code forms keep the scan from throwing when a process exits while its directory is
  // being read.
  for (fs::directory_iterator it(procRoot, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.empty() || !parseDecimal(name, false)) continue;
    std::error_code fdEc;
    bool holds = false;
    for (fs::directory_iterator fd(it->path() / "fd", fdEc), fdEnd; !fdEc && fd != fdEnd;
         fd.increment(fdEc)) {
      std::error_code linkEc;
      const auto target = fs::read_symlink(fd->path(), linkEc);
      if (linkEc) continue;
      const auto inode = parseSocketLink(target.string());
      if (inode && wanted.count(*inode)) {
        // The scan goes on after a match, because one process may hold both the IPv4 and the IPv6
        // listener and both must be found.
        found.insert(*inode);
        holds = true;
      }
    }
    if (holds) pids.push_back(name);
  }
  // With sockets 501 and 502 wanted and only 501 seen, the sizes differ and the reason is
  // owner_not_visible. If two processes share 501 and 502, the sizes match but the two pids make
  // it ambiguous_listener.
  if (found.size() != wanted.size() || pids.size() != 1) {
    // Sockets without a visible holder (another user's process) or several holders.
    note("stage=owner reason=" +
         std::string(pids.size() > 1 ? "ambiguous_listener" : "owner_not_visible") +
         " pids=" + std::to_string(pids.size()));
    return DesktopTunPortOwner::unknown;
  }
  std::error_code sameEc;
  // Compares the files themselves, not their paths, so a helper started through a symbolic link
  // still matches.
  const bool same = fs::equivalent(procRoot / pids.front() / "exe", helperFile, sameEc);
  if (sameEc) {
    // Not ours to read, or the helper file is gone: no verdict.
    note("stage=identity pid=" + pids.front() + " reason=exe_unreadable");
    return DesktopTunPortOwner::unknown;
  }
  note("stage=identity pid=" + pids.front() + " reason=" + (same ? "verified" : "other_process"));
  return same ? DesktopTunPortOwner::helper : DesktopTunPortOwner::other;
}

// Returns one entry per listening row, even when no process could be matched to it; the uid comes
// from the table and so is known without access to the process. Incomplete rows are skipped here,
// not reported.
std::vector<LinuxPortHolder> findLinuxPortHolders(std::uint16_t port,
                                                  const std::filesystem::path& procRoot) {
  namespace fs = std::filesystem;
  std::vector<std::pair<std::uint64_t, LinuxPortHolder>> sockets;
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    std::string text;
    if (!readWholeFile(procRoot / table, text)) continue;
    for (const auto& line : splitLines(text)) {
      const auto f = splitWhitespace(line);
      if (f.size() < 10 || f[0] == "sl") continue;
      const auto colon = f[1].rfind(':');
      if (colon == std::string::npos) continue;
      const auto localPort = parseHex(std::string_view(f[1]).substr(colon + 1));
      const auto state = parseHex(f[3]);
      const auto uid = parseDecimal(f[7], false);
      const auto inode = parseDecimal(f[9], false);
      if (!localPort || *localPort != port || !state || *state != 0x0A || !uid || !inode) continue;
      LinuxPortHolder holder;
      holder.uid = static_cast<std::uint32_t>(*uid);
      sockets.emplace_back(static_cast<std::uint64_t>(*inode), holder);
    }
  }
  std::error_code ec;
  for (fs::directory_iterator it(procRoot, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    const auto pid = parseDecimal(name, false);
    if (name.empty() || !pid) continue;
    std::error_code fdEc;
    for (fs::directory_iterator fd(it->path() / "fd", fdEc), fdEnd; !fdEc && fd != fdEnd;
         fd.increment(fdEc)) {
      std::error_code linkEc;
      const auto inode = parseSocketLink(fs::read_symlink(fd->path(), linkEc).string());
      if (linkEc || !inode) continue;
      for (auto& [socket, holder] : sockets) {
        // The first process found with the socket keeps the entry, so a socket shared after a fork
        // is listed under one pid.
        if (socket != *inode || holder.pid) continue;
        holder.pid = static_cast<std::uint32_t>(*pid);
        std::error_code exeEc;
        holder.program = fs::read_symlink(it->path() / "exe", exeEc).string();
        if (exeEc || holder.program.empty()) {
          // Another user's executable is not readable; its name is.
          std::string comm;
          holder.program = readWholeFile(it->path() / "comm", comm) ? comm : std::string();
          while (!holder.program.empty() && holder.program.back() == '\n') {
            holder.program.pop_back();
          }
        }
      }
    }
  }
  std::vector<LinuxPortHolder> out;
  for (auto& [socket, holder] : sockets) out.push_back(std::move(holder));
  return out;
}

// A listener whose process could not be seen reads "pid=? uid=0 program=?".
std::string describeLinuxPortHolders(const std::vector<LinuxPortHolder>& holders) {
  if (holders.empty()) return "no listener";
  std::string out;
  for (const auto& h : holders) {
    if (!out.empty()) out += ", ";
    out += "pid=" + (h.pid ? std::to_string(*h.pid) : std::string("?"));
    out += " uid=" + std::to_string(h.uid);
    std::string program = h.program.empty() ? std::string("?") : h.program;
    for (char& c : program) {
      // Control characters, line breaks included, become "?" so a program name cannot split the
      // line. The cast keeps UTF-8 bytes from comparing as negative where char is signed.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    out += " program=" + program;
  }
  return out;
}

}  // namespace velmora::desktop
