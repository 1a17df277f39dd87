// The write-ahead journal of every change the helper makes to the machine, one line per change
// saying how to undo it (format in helper/README.md). A crash leaves it for the next start.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tun_request.h"

namespace orvik {

inline constexpr const char* kJournalFileName = "OrvikCli.journal";
inline constexpr const char* kSavedResolvConfName = "OrvikCli.resolv.conf.saved";

struct Route {
  IpAddress destination;  // its family is the route's
  int prefix = 0;
  bool unreachable = false;
  std::uint32_t metric = 0;
  std::optional<IpAddress> gateway;
  std::string device;  // empty: none (unreachable routes)
  bool operator==(const Route&) const = default;
};

struct JournalEntry {
  enum class Kind {
    Link,        // the TUN device `name` exists: delete it
    Route,       // `route` was added to the main table: delete it
    ResolvConf,  // /etc/resolv.conf was rewritten: write the saved copy back in place
    Resolved,    // systemd-resolved has per-link settings for `name`: revert them
  };
  Kind kind = Kind::Link;
  std::string name;
  Route route;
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
  explicit Journal(std::string path = kJournalFileName);
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  ~Journal();

  struct Loaded {
    std::vector<JournalEntry> entries;
    std::size_t skippedLines = 0;  // unreadable lines, e.g. one cut short by a crash
    std::string error;             // set when there is a file but it is not the helper's own
    bool found = false;
  };
  // A journal left at `path`. Only a regular file of this user with no access for others and
  // a single link counts: the directory belongs to the client's user.
  static Loaded load(const std::string& path);

  // Writes and fsyncs the line before the caller makes the change. The first append starts a
  // fresh file (whatever lay at the path is removed, never followed).
  bool append(const JournalEntry& entry);
  // Undoes entries [0, count) last first, then keeps only the rest (on disk too).
  void undoFirst(std::size_t count, const std::function<void(const JournalEntry&)>& undo);
  // Undoes everything last first and removes the file.
  void undoAll(const std::function<void(const JournalEntry&)>& undo);
  // Takes over entries left by a crash, so they are undone with the rest.
  void adopt(std::vector<JournalEntry> entries);

  const std::vector<JournalEntry>& entries() const { return entries_; }
  // Forgets the last entry: its change turned out not to be the helper's to undo.
  bool dropLast();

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
