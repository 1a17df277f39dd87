// The journal's lines and file: what it accepts, where it refuses to act, and undo order.
#include "journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using orvik::Journal;
using orvik::JournalEntry;
using Kind = JournalEntry::Kind;

// Uses EXPECT because gtest's ASSERT macros cannot return from a function that yields a value. A
// line that does not parse fails the test and gives a default entry, so the caller still runs on.
JournalEntry parsed(const std::string& line) {
  const auto e = orvik::parseEntry(line);
  EXPECT_TRUE(e) << line;
  return e.value_or(JournalEntry{});
}

// Reads the file through its own stream, so the tests see what is on disk and not what the journal
// holds in memory. A missing file gives the same result as an empty one.
std::string contents(const fs::path& file) {
  std::stringstream s;
  s << std::ifstream(file).rdbuf();
  return s.str();
}

TEST(JournalLine, RoundTripsEveryKindOfChange) {
  // Each line must come back unchanged from parsing and formatting, so every kind of entry shown
  // here has one fixed spelling, including the order of its keys.
  for (const std::string line : {
           "link orvik0",
           "link orvik12",
           "resolved orvik3",
           "resolv.conf sha256=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
           "route 198.51.100.7/32 unicast metric=0 via=192.0.2.1 dev=eth0",
           "route 2001:db8::7/128 unicast metric=1 via=fe80::1 dev=wlp2s0",
           "route 192.0.2.0/24 unicast metric=0 dev=br-lan.10",
           "route 0.0.0.0/1 unicast metric=0 dev=orvik0",
           "route 8000::/1 unreachable metric=4000",
           "route 10.0.0.1/32 unicast metric=0 dev=odd%25name",
           "firewall inet velmora",
           "policy kill_switch=on lan=off ipv6=on "
           "nodes=tcp:198.51.100.7:443,udp:[2001:db8::7]:8388 "
           "service=tcp:203.0.113.5:443",
           "policy kill_switch=off lan=on ipv6=off nodes= service=",
           "service-route 203.0.113.5/32 unicast metric=0 via=192.0.2.1 dev=eth0",
           "service-route 2001:db8:5::5/128 unicast metric=1 dev=wlp2s0",
       }) {
    SCOPED_TRACE(line);
    EXPECT_EQ(orvik::formatEntry(parsed(line)), line);
  }
  // The fields are checked as well, because a value stored in the wrong field would still survive
  // the round trip if the formatter read it from there.
  const auto r = parsed("route 198.51.100.7/32 unicast metric=0 via=192.0.2.1 dev=eth0");
  EXPECT_EQ(r.kind, Kind::Route);
  EXPECT_EQ(r.route.prefix, 32);
  EXPECT_EQ(r.route.gateway->text(), "192.0.2.1");
  EXPECT_EQ(r.route.device, "eth0");
  // A percent sign in a device name is written as %25, so "odd%25name" on disk stands for the
  // device "odd%name".
  EXPECT_EQ(parsed("route 10.0.0.1/32 unicast metric=0 dev=odd%25name").route.device, "odd%name");

  // What a block is rebuilt from after a crash.
  const auto p = parsed(
      "policy kill_switch=on lan=off ipv6=on nodes=tcp:198.51.100.7:443,udp:[2001:db8::7]:8388 "
      "service=tcp:203.0.113.5:443");
  EXPECT_EQ(p.kind, Kind::Policy);
  EXPECT_TRUE(p.policy.killSwitch);
  EXPECT_FALSE(p.policy.allowLan);
  ASSERT_EQ(p.policy.nodes.size(), 2u);
  // Nodes keep the order of the line, and the brackets belong to the text form only, not to the
  // address.
  EXPECT_EQ(p.policy.nodes[1].address.text(), "2001:db8::7");
  EXPECT_EQ(p.policy.nodes[1].port, 8388);
  EXPECT_EQ(p.policy.nodes[1].protocol, orvik::fw::Protocol::Udp);
  ASSERT_EQ(p.policy.service.size(), 1u);
  EXPECT_EQ(p.policy.service[0].address.text(), "203.0.113.5");
  // The rest of the line has the same form as a plain route, so the kind is what tells the two
  // apart.
  EXPECT_EQ(parsed("service-route 203.0.113.5/32 unicast metric=0 via=192.0.2.1 dev=eth0").kind,
            Kind::ServiceRoute);
}

// A line the helper did not write must not turn into a delete of something else.
TEST(JournalLine, RefusesAnythingElse) {
  // Parsing is strict because an accepted line is later undone. It refuses a second spelling of a
  // name (orvik01), a digest in capitals or of the wrong length, a gateway of the other address
  // family, a repeated key, keys out of order and anything left over at the end.
  for (const std::string line : {
           "",
           "link",
           "link eth0",
           "link orvik",
           "link orvik01",
           "link orvik0 extra",
           "resolved lo",
           "resolv.conf /etc/passwd",
           "resolv.conf",  // a copy without its digest could be any root-owned file
           "resolv.conf sha256=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
           "resolv.conf sha256=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
           "unlink orvik0",
           "route 198.51.100.7/33 unicast metric=0 dev=eth0",
           "route 198.51.100.7 unicast metric=0 dev=eth0",
           "route 198.51.100.7/32 unicast metric=-1 dev=eth0",
           "route 198.51.100.7/32 blackhole metric=0 dev=eth0",
           "route 198.51.100.7/32 unicast dev=eth0",
           "route 198.51.100.7/32 unicast metric=0",  // leads nowhere
           "route 0.0.0.0/1 unreachable metric=4000 dev=eth0",
           "route 198.51.100.7/32 unicast metric=0 via=2001:db8::1 dev=eth0",
           "route 198.51.100.7/32 unicast metric=0 dev=eth0 dev=eth1",
           "route 198.51.100.7/32 unicast metric=0 dev=a/b",
           "route 198.51.100.7/32 unicast metric=0 dev=sixteen-chars-xx",
           "route 198.51.100.7/32 unicast metric=0 dev=eth0 table=5",
           // Only our own table is ever deleted.
           "firewall",
           "firewall inet",
           "firewall inet other",
           "firewall ip velmora",
           "firewall inet velmora extra",
           "policy",
           "policy kill_switch=on lan=on ipv6=on nodes=",
           "policy kill_switch=on lan=on ipv6=on nodes= service= extra=1",
           "policy lan=on kill_switch=on ipv6=on nodes= service=",
           "policy kill_switch=yes lan=on ipv6=on nodes= service=",
           "policy kill_switch=on lan=on ipv6=on nodes=tcp:node.example:443 service=",
           "policy kill_switch=on lan=on ipv6=on nodes=tcp:198.51.100.7:0 service=",
           "policy kill_switch=on lan=on ipv6=on nodes= service=icmp:203.0.113.5:443",
           // A block leads somewhere, never into nothing.
           "service-route 203.0.113.5/32 unreachable metric=4000",
           "service-route 203.0.113.5/32 unicast metric=0 via=192.0.2.1",
           "service-route 203.0.113.5/32 unicast metric=0 dev=a/b",
       }) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(orvik::parseEntry(line));
  }
}

// Gives each test its own directory, so journals and planted links from one test cannot reach
// another.
class JournalFile : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/orvik-journal-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Only the path is set here. The file itself appears with the first append or with write().
    path_ = dir_ / "OrvikCli.journal";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Puts raw text in place of a journal, as an earlier run might have left it. The temporary
  // stream closes at the end of its statement, so the text is on disk before the mode is set, and
  // chmod makes the mode exact whatever the umask.
  void write(const std::string& text, mode_t mode = 0600) {
    std::ofstream(path_, std::ios::trunc) << text;
    ::chmod(path_.c_str(), mode);
  }

  fs::path dir_;
  fs::path path_;
  // Tests refer to these by index: 0 is a link, 1 a route through a gateway, 2 an unreachable
  // route and 3 the saved DNS copy. Changing their order changes what the expectations below mean.
  const std::vector<std::string> lines_ = {
      "link orvik0", "route 198.51.100.7/32 unicast metric=0 via=192.0.2.1 dev=eth0",
      "route 0.0.0.0/1 unreachable metric=4000",
      "resolv.conf sha256=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"};
};

TEST_F(JournalFile, UndoesInReverseAndRemovesItself) {
  {
    Journal journal(path_);
    // Entries are appended in the order the changes are made, which is what the reverse undo
    // relies on.
    for (const auto& line : lines_) ASSERT_TRUE(journal.append(parsed(line)));
    // Each line is on disk before the change it announces.
    EXPECT_EQ(contents(path_),
              "link orvik0\n" + lines_[1] + "\n" + lines_[2] + "\n" + lines_[3] + "\n");
    struct stat st {};
    // lstat does not follow links, so the mode and owner belong to the file at the path itself.
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());

    // A partial undo (the block replaced by a new tunnel) keeps the rest on disk.
    std::vector<std::string> undone;
    // Stands in for the real undo: it changes nothing and notes the order in which entries are
    // handed over.
    const auto record = [&](const JournalEntry& e) { undone.push_back(orvik::formatEntry(e)); };
    // Takes the two oldest entries, newest of them first: index 1, then index 0. Entries 2 and 3
    // move to the front of the file.
    journal.undoFirst(2, record);
    EXPECT_EQ(undone, (std::vector<std::string>{lines_[1], lines_[0]}));
    EXPECT_EQ(contents(path_), lines_[2] + "\n" + lines_[3] + "\n");
    ASSERT_TRUE(journal.append(parsed("link orvik1")));

    undone.clear();
    journal.undoAll(record);
    // The journal now holds entries 2 and 3 followed by the new link, so a full undo starts with
    // the link and ends with entry 2.
    EXPECT_EQ(undone, (std::vector<std::string>{"link orvik1", lines_[3], lines_[2]}));
  }
  // Checked outside the block, when the journal object is gone too, so its destructor must not
  // bring the file back.
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(JournalFile, LoadsWhatACrashLeft) {
  // The last line never got its end: its change was never begun.
  write(lines_[0] + "\n" + lines_[1] + "\nnonsense\n" + lines_[2] + "\nroute 0.0.0.0/1 unre");
  const auto loaded = Journal::load(path_);
  EXPECT_TRUE(loaded.found);
  EXPECT_EQ(loaded.error, "");
  // The two skipped lines are "nonsense" and the cut one at the end. A bad line in the middle does
  // not stop the reading, so the entry after it is still loaded.
  EXPECT_EQ(loaded.skippedLines, 2u);
  EXPECT_TRUE(loaded.lastLineCut);
  ASSERT_EQ(loaded.entries.size(), 3u);
  EXPECT_EQ(orvik::formatEntry(loaded.entries[2]), lines_[2]);

  // The adopted entries are written back whole at once, then undone with the new ones, after
  // them.
  Journal journal(path_);
  journal.adopt(loaded.entries);
  // The rewritten file holds just the three good entries. If the cut text had stayed, the next
  // append would have run on from it and spoiled its own line.
  EXPECT_EQ(contents(path_), lines_[0] + "\n" + lines_[1] + "\n" + lines_[2] + "\n");
  ASSERT_TRUE(journal.append(parsed("link orvik1")));
  EXPECT_EQ(contents(path_), lines_[0] + "\n" + lines_[1] + "\n" + lines_[2] + "\nlink orvik1\n");
  std::vector<std::string> undone;
  journal.undoAll([&](const JournalEntry& e) { undone.push_back(orvik::formatEntry(e)); });
  // Adopted entries count as older than new ones, so the link made in this run is undone first and
  // the earlier run's first change last.
  EXPECT_EQ(undone, (std::vector<std::string>{"link orvik1", lines_[2], lines_[1], lines_[0]}));

  // The journal object still exists here, so it is undoAll itself that removes the file, not the
  // destructor.
  EXPECT_FALSE(Journal::load(path_).found);
}

// The working directory belongs to the client's user: only the helper's own file is read, and
// nothing planted there is written through.
TEST_F(JournalFile, TrustsOnlyItsOwnFile) {
  // A valid journal line in a file with the right mode, so the refusals below come from how the
  // file is reached and not from what it holds.
  const auto other = dir_ / "elsewhere";
  std::ofstream(other) << lines_[0] << "\n";
  ::chmod(other.c_str(), 0600);

  write(lines_[0] + "\n", 0640);
  // Read permission for the group is enough to have the file refused, although its text is valid.
  EXPECT_NE(Journal::load(path_).error, "");

  fs::remove(path_);
  fs::create_symlink(other, path_);
  EXPECT_NE(Journal::load(path_).error, "");
  EXPECT_FALSE(orvik::readPrivateFile(path_));

  fs::remove(path_);
  // A hard link is a regular file with the right owner and mode. What gives it away is its link
  // count of 2.
  fs::create_hard_link(other, path_);
  EXPECT_NE(Journal::load(path_).error, "");

  // A link at the path is replaced by the journal, its target left alone.
  fs::remove(path_);
  fs::create_symlink(other, path_);
  {
    Journal journal(path_);
    ASSERT_TRUE(journal.append(parsed("link orvik5")));
    EXPECT_FALSE(fs::is_symlink(path_));
    // Had the append followed the link, the new line would show up in this file.
    EXPECT_EQ(contents(other), lines_[0] + "\n");
    journal.undoAll([](const JournalEntry&) {});
  }

  fs::create_symlink(other, dir_ / "saved");
  // Saved copies follow the same rule as the journal: the link is replaced by a new file, and the
  // read below then accepts that file.
  ASSERT_TRUE(orvik::writePrivateFile(dir_ / "saved", "nameserver 192.0.2.53\n"));
  EXPECT_EQ(contents(other), lines_[0] + "\n");
  EXPECT_EQ(orvik::readPrivateFile(dir_ / "saved"), "nameserver 192.0.2.53\n");
}

// A block replaced by a new tunnel keeps its table and its saved DNS configuration: those stay
// in front, in their order, and only the rest is undone.
TEST_F(JournalFile, AReplacedBlockKeepsWhatCarriesOver) {
  Journal journal(path_);
  // The two entries to keep are at positions 0 and 2, with one to undo between them, so the test
  // also shows that they close up without changing order.
  const std::vector<std::string> lines = {"firewall inet velmora", lines_[0], lines_[3], lines_[1],
                                          lines_[2]};
  for (const auto& line : lines) ASSERT_TRUE(journal.append(parsed(line)));
  // The new tunnel's first entry is already in the journal when the old block is undone, so the
  // undo must be told where the old entries end.
  ASSERT_TRUE(journal.append(parsed("link orvik1")));
  std::vector<std::string> undone;
  // The count covers the five old entries and leaves the new link out. The second function returns
  // true for an entry to keep, which is then not handed to the undo.
  journal.undoFirst(
      lines.size(), [&](const JournalEntry& e) { undone.push_back(orvik::formatEntry(e)); },
      [](const JournalEntry& e) { return e.kind == Kind::Firewall || e.kind == Kind::ResolvConf; });
  // Of positions 0 to 4, the firewall at 0 and the DNS copy at 2 are kept. The others are undone
  // as 4, 3, 1.
  EXPECT_EQ(undone, (std::vector<std::string>{lines_[2], lines_[1], lines_[0]}));
  EXPECT_EQ(contents(path_), lines[0] + "\n" + lines_[3] + "\nlink orvik1\n");
}

// A changed record (the local-network choice, a new saved DNS copy) is written whole and renamed
// into place; later appends go to the new file.
TEST_F(JournalFile, ReplacesAndRemovesEntriesInPlace) {
  Journal journal(path_);
  for (const auto& line : lines_) ASSERT_TRUE(journal.append(parsed(line)));
  const std::string policy = "policy kill_switch=on lan=off ipv6=off nodes= service=";
  // Indexes start at 0, so this overwrites the gateway route and leaves its neighbours where they
  // are.
  ASSERT_TRUE(journal.replace(1, parsed(policy)));
  ASSERT_TRUE(journal.remove(2));
  // After the removal three entries are left, at 0 to 2, so index 3 is refused and the file stays
  // as it was.
  EXPECT_FALSE(journal.replace(3, parsed(policy)));
  // The rename puts a new file at the path. An append through a descriptor still open on the old
  // one would go to a file that no longer has a name.
  ASSERT_TRUE(journal.append(parsed("link orvik1")));
  EXPECT_EQ(contents(path_), lines_[0] + "\n" + policy + "\n" + lines_[3] + "\nlink orvik1\n");
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  // The replacement is a newly made file, so it has to be given the private mode again; load
  // refuses a journal that others can read.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(path_.string() + ".new"));
}

TEST_F(JournalFile, ForgetsAChangeThatWasNotItsOwn) {
  Journal journal(path_);
  ASSERT_TRUE(journal.append(parsed(lines_[0])));
  ASSERT_TRUE(journal.append(parsed(lines_[1])));
  // Takes back the last line without a callback, so nothing is undone. An entry is written before
  // its change is made, and one that turns out not to be the helper's must not be deleted later.
  ASSERT_TRUE(journal.dropLast());
  ASSERT_TRUE(journal.append(parsed(lines_[2])));
  EXPECT_EQ(contents(path_), lines_[0] + "\n" + lines_[2] + "\n");
}

// The directory the journal lives in is root's alone: anything else found at its place is
// refused rather than used.
TEST(RuntimeDirectory, IsMadePrivateOrRefused) {
  char tmpl[] = "/tmp/orvik-run-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path base = tmpl;
  // make prepares what stands at the path before the call, and accepted says whether the directory
  // may then be used.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool accepted;
  };
  // A directory of our own with a wrong mode is repaired, from 0755 to 0700. A link or a file is
  // refused, even when the link leads to a directory.
  const std::vector<Case> cases = {
      {"missing", [](const fs::path&) {}, true},
      {"ours but open to others",
       [](const fs::path& p) {
         fs::create_directory(p);
         ::chmod(p.c_str(), 0755);
       },
       true},
      {"a link to a directory",
       [&](const fs::path& p) {
         fs::create_directory(base / "elsewhere");
         fs::create_directory_symlink(base / "elsewhere", p);
       },
       false},
      {"a file", [](const fs::path& p) { std::ofstream(p) << "x"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path, so each has to clear it again at the end of its round.
    const fs::path dir = base / "velmora";
    c.make(dir);
    std::string error;
    EXPECT_EQ(orvik::prepareRuntimeDirectory(dir, error), c.accepted) << error;
    if (c.accepted) {
      struct stat st {};
      ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      // The wider mask also covers the setuid, setgid and sticky bits, which must be clear as
      // well.
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    } else {
      EXPECT_NE(error, "");
    }
    // Removes the directory, the file or the link itself, never a link's target. The target is
    // cleared separately on the next line, which does nothing in the cases that made none.
    fs::remove(dir);
    fs::remove_all(base / "elsewhere");
  }
  // Giving a directory to another user takes root's rights, so this case is left out in an
  // ordinary run.
  if (::geteuid() == 0) {
    const fs::path dir = base / "theirs";
    fs::create_directory(dir);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    std::string error;
    EXPECT_FALSE(orvik::prepareRuntimeDirectory(dir, error));
    // The message must name the owner as the reason, which shows that the refusal did not come
    // from some other check.
    EXPECT_NE(error.find("another user"), std::string::npos) << error;
  }
  fs::remove_all(base);
}

}  // namespace
