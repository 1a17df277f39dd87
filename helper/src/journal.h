// The write-ahead journal of every change the helper makes to the machine, one line per change
// saying how to undo it (format in helper/README.md). A crash leaves it for the next start.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firewall.h"
#include "tun_request.h"

namespace orvik {

// Root's own directory (0700) for what must outlive a crash of the helper but not a reboot:
// nobody else can rename, link or plant anything in it.
inline constexpr const char* kRuntimeDirectory = "/run/velmora";
inline constexpr const char* kJournalPath = "/run/velmora/OrvikCli.journal";
inline constexpr const char* kSavedResolvConfPath = "/run/velmora/OrvikCli.resolv.conf.saved";

// Creates `path` as root's 0700 directory, or checks the one there: a link, something else than
// a directory or a directory of another owner is refused with `error`.
bool prepareRuntimeDirectory(const std::string& path, std::string& error);

struct Route {
  IpAddress destination;  // its family is the route's
  int prefix = 0;
  bool unreachable = false;
  std::uint32_t metric = 0;
  std::optional<IpAddress> gateway;
  std::string device;  // empty: none (unreachable routes)
  bool operator==(const Route&) const = default;
};

// What a Blocked firewall policy is rebuilt from after a crash of the helper.
struct PolicyRecord {
  bool killSwitch = true;
  bool allowLan = true;
  bool ipv6 = true;
  std::vector<fw::Endpoint> nodes;
  std::vector<fw::Endpoint> service;
  bool operator==(const PolicyRecord&) const = default;
};

struct JournalEntry {
  enum class Kind {
    Link,          // the TUN device `name` exists: delete it
    Route,         // `route` was added to the main table: delete it
    ResolvConf,    // /etc/resolv.conf was rewritten: write the saved copy back in place
    Resolved,      // systemd-resolved has per-link settings for `name`: revert them
    Firewall,      // our nftables table may exist: delete it
    Policy,        // record only: what the tunnel was opened with (the last one counts)
    ServiceRoute,  // record only: `route` leads to the service, added once traffic is blocked
  };
  Kind kind = Kind::Link;
  std::string name;
  Route route;
  PolicyRecord policy;
  // ResolvConf: SHA-256 (hex) of the saved copy. The copy lies in the user's directory, where the
  // user may rename another of the helper's root-owned files over it; only the copy this entry
  // was written for goes back into /etc/resolv.conf.
  std::string digest;
  bool operator==(const JournalEntry&) const = default;
};

// Interface names the helper creates: "orvik" and a number.
bool isTunnelDeviceName(std::string_view name);
// What the kernel accepts as an interface name (1 to 15 bytes, no '/', ':' or white space).
bool isInterfaceName(std::string_view name);

// SHA-256 of `content` as 64 lower-case hex digits.
std::string contentDigest(std::string_view content);

std::string formatEntry(const JournalEntry& entry);
std::optional<JournalEntry> parseEntry(std::string_view line);

class Journal {
 public:
  explicit Journal(std::string path = kJournalPath);
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  ~Journal();

  struct Loaded {
    std::vector<JournalEntry> entries;
    std::size_t skippedLines = 0;  // unreadable lines, e.g. one cut short by a crash
    bool lastLineCut = false;      // the last of them had no line end: a crash while writing
    std::string error;             // set when there is a file but it is not the helper's own
    bool found = false;
  };
  // A journal left at `path`. Only a regular file of this user with no access for others and
  // a single link counts: the directory belongs to the client's user.
  static Loaded load(const std::string& path);

  // Writes and fsyncs the line before the caller makes the change. The first append starts a
  // fresh file (whatever lay at the path is removed, never followed).
  bool append(const JournalEntry& entry);
  using Undo = std::function<void(const JournalEntry&)>;
  using Keep = std::function<bool(const JournalEntry&)>;
  // Undoes entries [0, count) last first, except those `keep` holds for, which stay in front in
  // their order; the undone ones are forgotten (on disk too).
  void undoFirst(std::size_t count, const Undo& undo, const Keep& keep = {});
  // Undoes everything last first and removes the file.
  void undoAll(const Undo& undo);
  // Takes over entries left by a crash (written back at once, whole), so they are undone with
  // the rest.
  void adopt(std::vector<JournalEntry> entries);

  const std::vector<JournalEntry>& entries() const { return entries_; }
  // Forgets the last entry: its change turned out not to be the helper's to undo.
  bool dropLast();
  // Replaces or forgets entry `index`; the file is rewritten whole and renamed into place, so a
  // crash finds either the old journal or the new one.
  bool replace(std::size_t index, const JournalEntry& entry);
  bool remove(std::size_t index);

 private:
  bool rewrite();

  std::string path_;
  int fd_ = -1;
  std::vector<JournalEntry> entries_;
};

// A 0600 file of this user, written through a new file, fsynced and renamed into place.
bool writePrivateFile(const std::string& path, const std::string& content);
// The content of a file written by writePrivateFile, refusing anything else at that path.
std::optional<std::string> readPrivateFile(const std::string& path);

}  // namespace orvik
