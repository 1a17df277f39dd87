/*
 * Keeps a record, one line per change, of what was done to the system, so that it can be undone in
 * reverse order, by a later run too. formatEntry and parseEntry turn an entry into its line and
 * back; append puts a line on disk, load reads a file left behind, and adopt places its entries
 * before the present ones. The list entries_ and the file mirror each other: append extends both,
 * while the other edits change the list and have rewrite replace the file. An earlier file has to
 * be loaded and adopted before the first append, which otherwise starts the file over. The
 * remaining functions check and write private files and directories.
 */
#include "journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <openssl/sha.h>

#include <orvik/protocol.h>

namespace orvik {
namespace {

// 1 << 20 is 1048576 bytes. openOwnFile refuses a larger file by its size, and readAll counts
// again while reading.
constexpr off_t kMaxJournalBytes = 1 << 20;

// Splits at each single space, so "a  b" gives an empty middle word, which the parsers refuse; one
// trailing space adds no word. The views point into `line`, which must outlive them.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < line.size()) {
    auto space = line.find(' ', pos);
    if (space == std::string_view::npos) space = line.size();
    out.push_back(line.substr(pos, space - pos));
    pos = space + 1;
  }
  return out;
}

// True only when the whole text is one number that fits T: "12x", an empty text and an overflow
// all fail. `out` may already be changed on failure ("12x" leaves 12), so it counts only after
// true.
template <typename T>
bool parseNumber(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// write() may take only part of the data, so the loop goes on from `done`. A result of 0 counts as
// failure, or the loop could spin without progress.
bool writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const auto n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A created, renamed or removed name survives a power loss only once its directory is synced. This
// is best effort: failure is not reported. The slash is kept so that "/j" gives "/" and not an
// empty path.
void syncDirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Opens a file the helper wrote itself: not a link, regular, ours, private, one name.
int openOwnFile(const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // An empty error means that there is no such file; load tells "nothing left behind" from
    // "unusable" by it.
    error = errno == ENOENT ? "" : "cannot open";
    return -1;
  }
  struct stat st {};
  // Checked on the open descriptor, so the file examined is the one read. Any permission for group
  // or others refuses it: 0640 & 077 leaves 040.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0 || st.st_nlink != 1 || st.st_size > kMaxJournalBytes) {
    ::close(fd);
    error = "not a file of the helper's own";
    return -1;
  }
  return fd;
}

std::optional<std::string> readAll(int fd) {
  std::string text;
  char buf[4096];
  while (true) {
    const auto n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // The size was checked before reading, but a file can grow in between.
    if (text.size() > static_cast<std::size_t>(kMaxJournalBytes)) return std::nullopt;
  }
  return text;
}

}  // namespace

// Linux allows 15 characters plus the terminating zero. Spaces, control characters and bytes
// outside ASCII are refused along with '/' and ':'.
bool isInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && c != '/' && c != ':';
  });
}

// "orvik" and a decimal number without leading zeros: "orvik0" and "orvik12" pass, "orvik" and
// "orvik07" do not. The length test comes first, so name[5] exists.
bool isTunnelDeviceName(std::string_view name) {
  if (name.size() < 6 || name.size() > 15 || name.substr(0, 5) != "orvik") return false;
  unsigned n = 0;
  return parseNumber(name.substr(5), n) && (name[5] != '0' || name.size() == 6);
}

// Two lower-case hex digits per byte, high half first (0xa3 becomes "a3"), 64 in all; parseEntry
// accepts just this form.
std::string contentDigest(std::string_view content) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

namespace {

constexpr std::string_view kFirewallLine = "firewall inet velmora";

std::string formatRoute(const Route& r) {
  std::string line = r.destination.text() + "/" + std::to_string(r.prefix) +
                     (r.unreachable ? " unreachable" : " unicast") +
                     " metric=" + std::to_string(r.metric);
  if (r.gateway) line += " via=" + r.gateway->text();
  if (!r.device.empty()) line += " dev=" + proto::percentEncode(r.device);
  return line;
}

// `<dst>/<len> unicast|unreachable metric=<m> [via=<gateway>] [dev=<device>]`, as words.
std::optional<Route> parseRoute(const std::vector<std::string_view>& w) {
  if (w.size() < 3 || w.size() > 5) return std::nullopt;
  Route r;
  const auto slash = w[0].find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto dst = parseIpAddress(w[0].substr(0, slash));
  // The address's length in bytes sets the longest prefix: 4 bytes allow /32, 16 allow /128.
  if (!dst || !parseNumber(w[0].substr(slash + 1), r.prefix) || r.prefix < 0 ||
      r.prefix > static_cast<int>(dst->size() * 8)) {
    return std::nullopt;
  }
  r.destination = *dst;
  if (w[1] == "unreachable") {
    r.unreachable = true;
  } else if (w[1] != "unicast") {
    return std::nullopt;
  }
  if (w[2].substr(0, 7) != "metric=" || !parseNumber(w[2].substr(7), r.metric)) {
    return std::nullopt;
  }
  // The two optional words may come in either order. A repeated one finds its field already set
  // and falls through to the refusal.
  for (std::size_t i = 3; i < w.size(); ++i) {
    if (w[i].substr(0, 4) == "via=" && !r.gateway) {
      r.gateway = parseIpAddress(w[i].substr(4));
      if (!r.gateway || r.gateway->family != dst->family) return std::nullopt;
    } else if (w[i].substr(0, 4) == "dev=" && r.device.empty()) {
      const auto dev = proto::percentDecode(w[i].substr(4));
      if (!dev || !isInterfaceName(*dev)) return std::nullopt;
      r.device = *dev;
    } else {
      return std::nullopt;
    }
  }
  // A unicast route leads somewhere; an unreachable one nowhere.
  if (r.unreachable == (r.gateway || !r.device.empty())) return std::nullopt;
  return r;
}

// `kill_switch=on lan=off ipv6=on nodes=<endpoints> service=<endpoints>`, exactly so.
std::optional<PolicyRecord> parsePolicy(const std::vector<std::string_view>& w) {
  if (w.size() != 5) return std::nullopt;
  PolicyRecord p;
  // Returns whether the word is well formed, not its value, which goes to `out`. The length test
  // guards word[key.size()].
  const auto flag = [](std::string_view word, std::string_view key, bool& out) {
    if (word.substr(0, key.size()) != key || word.size() <= key.size() || word[key.size()] != '=') {
      return false;
    }
    const auto v = word.substr(key.size() + 1);
    out = v == proto::value::kOn;
    return out || v == proto::value::kOff;
  };
  if (!flag(w[0], proto::field::kKillSwitch, p.killSwitch) ||
      !flag(w[1], proto::field::kLan, p.allowLan) || !flag(w[2], proto::field::kIpv6, p.ipv6)) {
    return std::nullopt;
  }
  const auto list = [](std::string_view word, std::string_view key, std::size_t limit,
                       std::vector<fw::Endpoint>& out) {
    if (word.substr(0, key.size()) != key || word.size() <= key.size() || word[key.size()] != '=') {
      return false;
    }
    const auto v = word.substr(key.size() + 1);
    // "nodes=" with nothing after it is a valid, empty list. A list over its limit makes the whole
    // policy line invalid.
    if (v.empty()) return true;
    std::string error;
    auto parsed = fw::parseEndpoints(v, limit, error);
    if (!parsed) return false;
    out = std::move(*parsed);
    return true;
  };
  if (!list(w[3], proto::field::kNodes, kMaxNodeEndpoints, p.nodes) ||
      !list(w[4], proto::field::kService, kMaxServiceEndpoints, p.service)) {
    return std::nullopt;
  }
  return p;
}

}  // namespace

// Must stay the exact inverse of parseEntry: a line that one writes and the other refuses is
// skipped by load, and its change is then not undone. The newline is added by the callers.
std::string formatEntry(const JournalEntry& e) {
  using Kind = JournalEntry::Kind;
  switch (e.kind) {
    case Kind::Link:
      return "link " + e.name;
    case Kind::Resolved:
      return "resolved " + e.name;
    case Kind::ResolvConf:
      return "resolv.conf sha256=" + e.digest;
    case Kind::Firewall:
      return std::string(kFirewallLine);
    case Kind::Policy: {
      namespace field = proto::field;
      const auto& p = e.policy;
      // parsePolicy reads these five by position, so their order is part of the format.
      return std::string("policy ") +
             proto::argument(field::kKillSwitch, proto::onOff(p.killSwitch)) + " " +
             proto::argument(field::kLan, proto::onOff(p.allowLan)) + " " +
             proto::argument(field::kIpv6, proto::onOff(p.ipv6)) + " " +
             proto::argument(field::kNodes, fw::formatEndpoints(p.nodes)) + " " +
             proto::argument(field::kService, fw::formatEndpoints(p.service));
    }
    case Kind::ServiceRoute:
      return "service-route " + formatRoute(e.route);
    case Kind::Route:
      break;
  }
  return "route " + formatRoute(e.route);
}

// Gives nothing for any line it does not fully recognise. Accepted entries can later drive an
// undo, so link and resolver lines may name tunnel devices only.
std::optional<JournalEntry> parseEntry(std::string_view line) {
  const auto w = words(line);
  if (w.empty()) return std::nullopt;
  JournalEntry e;
  if (line == kFirewallLine) {
    e.kind = JournalEntry::Kind::Firewall;
    return e;
  }
  if (w[0] == "policy") {
    auto policy = parsePolicy({w.begin() + 1, w.end()});
    if (!policy) return std::nullopt;
    e.kind = JournalEntry::Kind::Policy;
    e.policy = std::move(*policy);
    return e;
  }
  if ((w[0] == "link" || w[0] == "resolved") && w.size() == 2) {
    if (!isTunnelDeviceName(w[1])) return std::nullopt;
    e.kind = w[0] == "link" ? JournalEntry::Kind::Link : JournalEntry::Kind::Resolved;
    e.name = std::string(w[1]);
    return e;
  }
  if (w[0] == "resolv.conf" && w.size() == 2) {
    constexpr std::string_view kKey = "sha256=";
    const std::string_view d = w[1];
    // 7 characters of key and 64 of digest make 71. The length is tested before the digits are
    // scanned, so the scan starts inside the word.
    if (d.substr(0, kKey.size()) != kKey || d.size() != kKey.size() + 64 ||
        !std::all_of(d.begin() + kKey.size(), d.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
      return std::nullopt;
    }
    e.kind = JournalEntry::Kind::ResolvConf;
    e.digest = std::string(d.substr(kKey.size()));
    return e;
  }
  if (w[0] != "route" && w[0] != "service-route") return std::nullopt;
  auto route = parseRoute({w.begin() + 1, w.end()});
  if (!route) return std::nullopt;
  e.kind = w[0] == "route" ? JournalEntry::Kind::Route : JournalEntry::Kind::ServiceRoute;
  // The service is reached through a gateway or a link, never through nothing.
  if (e.kind == JournalEntry::Kind::ServiceRoute && (route->unreachable || route->device.empty())) {
    return std::nullopt;
  }
  e.route = std::move(*route);
  return e;
}

Journal::Journal(std::string path) : path_(std::move(path)) {}

// Only closes the descriptor; the file stays, so a later run can load what was not undone.
Journal::~Journal() {
  if (fd_ >= 0) ::close(fd_);
}

// Reads without touching any journal's own list. One bad line does not spoil the rest: it is
// counted in skippedLines and reading goes on.
Journal::Loaded Journal::load(const std::string& path) {
  Loaded out;
  std::string error;
  const int fd = openOwnFile(path, error);
  if (fd < 0) {
    // A file that exists but is refused counts as found, with the reason in `error`; only a
    // missing one leaves both unset.
    out.found = !error.empty();
    out.error = error;
    return out;
  }
  out.found = true;
  const auto text = readAll(fd);
  ::close(fd);
  if (!text) {
    out.error = "cannot read";
    return out;
  }
  std::size_t pos = 0;
  while (pos < text->size()) {
    auto nl = text->find('\n', pos);
    // A last line without its end was cut short while being written: its change never began.
    if (nl == std::string::npos) {
      ++out.skippedLines;
      out.lastLineCut = true;
      break;
    }
    const auto entry = parseEntry(std::string_view(*text).substr(pos, nl - pos));
    if (entry) {
      out.entries.push_back(*entry);
    } else {
      ++out.skippedLines;
    }
    pos = nl + 1;
  }
  return out;
}

// True means that the line has reached the disk, so a caller that appends before making its change
// can find that change again after a crash.
bool Journal::append(const JournalEntry& entry) {
  if (fd_ < 0) {
    ::unlink(path_.c_str());  // a name, never followed
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 0600);
    if (fd_ < 0) return false;
    ::fchmod(fd_, 0600);
    syncDirectoryOf(path_);
    // Entries adopted from a crash go first, so they are undone last, as they were made first.
    for (const auto& e : entries_) {
      if (!writeAll(fd_, formatEntry(e) + "\n")) return false;
    }
  }
  // The sync covers the whole file, including entries written just above. The list grows only
  // afterwards, so a failed append leaves it as it was.
  if (!writeAll(fd_, formatEntry(entry) + "\n") || ::fdatasync(fd_) != 0) return false;
  entries_.push_back(entry);
  return true;
}

// The descriptor is closed first because after the rename it would still point to the replaced
// file, and later lines would be lost with it. If writing fails, fd_ stays -1 and the next append
// builds the file anew from entries_.
bool Journal::rewrite() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (entries_.empty()) {
    ::unlink(path_.c_str());
    syncDirectoryOf(path_);
    return true;
  }
  std::string text;
  for (const auto& e : entries_) text += formatEntry(e) + "\n";
  if (!writePrivateFile(path_, text)) return false;
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  return fd_ >= 0;
}

// The list changes before the file does, here and in replace and remove; false from rewrite means
// that the file may still show the older state.
bool Journal::dropLast() {
  if (entries_.empty()) return true;
  entries_.pop_back();
  return rewrite();
}

bool Journal::replace(std::size_t index, const JournalEntry& entry) {
  if (index >= entries_.size()) return false;
  entries_[index] = entry;
  return rewrite();
}

// Later entries move down by one: after remove(0) on A, B, C, entry C has index 1. Indexes held by
// a caller go stale.
bool Journal::remove(std::size_t index) {
  if (index >= entries_.size()) return false;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
  return rewrite();
}

// With C present, adopting A and B gives A, B, C, which is undone as C, B, A.
void Journal::adopt(std::vector<JournalEntry> entries) {
  if (entries.empty()) return;
  entries_.insert(entries_.begin(), entries.begin(), entries.end());
  // Renamed into place whole: there is no moment without the file, as there would be if the
  // first append started it over.
  rewrite();
}

// With entries A, B, C, D, a count of 3 and B kept, it undoes C, then A, and leaves B, D. The file
// is rewritten only after the loop, so a crash midway leaves every entry listed and `undo` must
// bear running twice for the same one. The callbacks must not change this journal, since the loop
// indexes its list.
void Journal::undoFirst(std::size_t count, const Undo& undo, const Keep& keep) {
  count = std::min(count, entries_.size());
  std::vector<JournalEntry> kept;
  // The test runs before the decrement, so the body sees count - 1 down to 0 and a count of 0 runs
  // nothing.
  for (std::size_t i = count; i-- > 0;) {
    if (keep && keep(entries_[i])) {
      kept.insert(kept.begin(), entries_[i]);
    } else {
      undo(entries_[i]);
    }
  }
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(count));
  entries_.insert(entries_.begin(), kept.begin(), kept.end());
  rewrite();
}

void Journal::undoAll(const Undo& undo) { undoFirst(entries_.size(), undo); }

// Creates the last path component only; its parent must exist. A directory already there is
// accepted if this user owns it, and its mode is tightened when needed.
bool prepareRuntimeDirectory(const std::string& path, std::string& error) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  // Checked on the open directory itself, so that nothing can be swapped in between.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = path + " is not a directory of its own (" + std::strerror(errno) + ")";
    return false;
  }
  struct stat st {};
  const bool ours = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
  // The mask 07777 includes the setuid, setgid and sticky bits, so a mode such as 01700 is reset
  // too.
  const bool ok = ours && ((st.st_mode & 07777) == 0700 || ::fchmod(fd, 0700) == 0);
  ::close(fd);
  if (!ok) error = path + (ours ? " cannot be made private" : " belongs to another user");
  return ok;
}

// The content is synced before the rename; the other way round, a crash could leave the name on an
// incomplete file. On failure before the rename the old file stands. The temporary name is fixed,
// so two writers of one path must not run at once.
bool writePrivateFile(const std::string& path, const std::string& content) {
  const std::string tmp = path + ".new";
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, content) && ::fsync(fd) == 0;
  // close() stands on the left so that it runs even after a failed write; its own failure counts
  // too.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  syncDirectoryOf(path);
  return true;
}

// A missing, refused, oversized or unreadable file all give nothing; callers cannot tell them
// apart.
std::optional<std::string> readPrivateFile(const std::string& path) {
  std::string error;
  const int fd = openOwnFile(path, error);
  if (fd < 0) return std::nullopt;
  auto text = readAll(fd);
  ::close(fd);
  return text;
}

}  // namespace orvik
