// The helper's log: its size limit, rotation, the pace of refusal lines, and planted links.
#include "helper_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using orvik::HelperLog;
using namespace std::chrono_literals;

// Converted once to the type that `sizeOf` returns, so the size checks compare like with like.
constexpr auto kLimit = static_cast<std::uintmax_t>(HelperLog::kSizeLimit);

// The messages of a log file, without the time in front of each.
std::vector<std::string> messages(const fs::path& file) {
  // Each line is cut at its first space, so spaces inside the message survive. A line without any
  // space is kept whole, which the test with a file full of "x" relies on.
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    out.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return out;
}

std::string contents(const fs::path& file) {
  // A file that cannot be opened reads as an empty string, so callers may ask for an older log
  // that does not exist.
  std::stringstream s;
  s << std::ifstream(file).rdbuf();
  return s.str();
}

// Size of a regular file at `name`, 0 when there is none.
std::uintmax_t sizeOf(const fs::path& name) {
  // `lstat` looks at the name itself, so a link counts as 0 instead of reporting the size of its
  // target.
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uintmax_t>(st.st_size);
}

// Number in "line <n>", or -1.
long lineNumber(const std::string& message) {
  if (message.rfind("line ", 0) != 0) return -1;
  return std::strtol(message.c_str() + 5, nullptr, 10);
}

// Gives each test an empty temporary directory as its working directory, because the log's file
// names are relative. Time stands still unless a test moves `now_`, so the refusal windows can be
// checked to the millisecond without waiting.
class HelperLogTest : public testing::Test {
 protected:
  void SetUp() override {
    // Saved before anything can fail: TearDown runs even after a failed assertion here and needs a
    // directory to return to.
    previous_ = fs::current_path();
    char tmpl[] = "/tmp/helper-log-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Leaves the directory before deleting it. `dir_` is still empty when no directory could be
    // made, and then nothing is removed.
    fs::current_path(previous_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  HelperLog::Clock clock() {
    // The lambda reads `now_` at each call, so a test can advance the time of a log it has already
    // opened. It holds `this`, so the log must not outlive the fixture.
    return [this] { return now_; };
  }

  // Enough numbered lines to fill more than one file.
  static int linesPastOneFile() {
    // A sample line is 33 bytes: 20 for the time, a space, 11 for the message and the line end.
    // The limit divided by that is what one file holds, and 100 more lines are sure to overflow
    // it.
    const auto line = std::string("2000-01-01T00:00:00Z line 000000\n");
    return static_cast<int>(kLimit / line.size()) + 100;
  }

  static void writeNumbered(HelperLog& log, int from, int count) {
    for (int i = from; i < from + count; ++i) {
      char text[32];
      // Six digits keep the lines equally long for numbers below 1,000,000, which the size
      // estimate above needs.
      std::snprintf(text, sizeof text, "line %06d", i);
      log.write(text);
    }
  }

  const fs::path log_ = HelperLog::kFileName;
  const fs::path previous_log_ = HelperLog::kPreviousFileName;
  fs::path previous_;
  fs::path dir_;
  std::chrono::steady_clock::time_point now_{};
};

TEST_F(HelperLogTest, StaysWithinItsLimitUnderAFlood) {
  struct Case {
    const char* name;
    std::function<void(HelperLog&, int)> writeOne;
  };
  // A refusal a full window after the last one is never held back: the worst a peer can do.
  const std::vector<Case> cases = {
      {"refusals a window apart",
       [this](HelperLog& log, int) {
         now_ += HelperLog::kRefusalWindow;
         log.writeRefusal("refused a request without a valid token");
       }},
      {"refusals in bursts",
       [this](HelperLog& log, int i) {
         // The first refusals of each group of 50 pass, the rest are counted, and the next window
         // adds a line with that count, so those extra lines are measured against the limit too.
         if (i % 50 == 0) now_ += HelperLog::kRefusalWindow;
         log.writeRefusal("closed a connection: line too long");
       }},
      {"the helper's own lines",
       [](HelperLog& log, int i) { log.write("stopped on error: " + std::to_string(i)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files go first, so that a case cannot pass on the rotation of the case before it.
    fs::remove(log_);
    fs::remove(previous_log_);
    HelperLog log(clock());
    ASSERT_TRUE(log.open());
    std::uintmax_t largest = 0;
    for (int i = 0; i < 30000; ++i) {
      c.writeOne(log, i);
      // Measured after each line, since a file that grew too large just before a rotation would no
      // longer show at the end.
      largest = std::max({largest, sizeOf(log_), sizeOf(previous_log_)});
    }
    EXPECT_LE(largest, kLimit);
    // Without a rotation the size check above would prove little, so the flood must have been long
    // enough to cause one.
    EXPECT_GT(sizeOf(previous_log_), 0u) << "never rotated";
    EXPECT_FALSE(messages(log_).empty());
  }
}

TEST_F(HelperLogTest, RotationKeepsTheNewestLinesAndOnePreviousFile) {
  HelperLog log(clock());
  ASSERT_TRUE(log.open());
  const int total = 2 * linesPastOneFile() + 500;  // rotates at least twice
  writeNumbered(log, 0, total);

  const auto current = messages(log_);
  const auto older = messages(previous_log_);
  ASSERT_FALSE(current.empty());
  ASSERT_FALSE(older.empty());
  EXPECT_EQ(lineNumber(current.back()), total - 1);
  // The two files hold one unbroken run of the newest lines; the first file is gone.
  EXPECT_EQ(lineNumber(older.back()) + 1, lineNumber(current.front()));
  EXPECT_GT(lineNumber(older.front()), 0);
  // A file is moved aside only when the next line would not fit.
  EXPECT_GT(sizeOf(previous_log_) + 40, kLimit);
  EXPECT_LE(sizeOf(previous_log_), kLimit);
  EXPECT_LE(sizeOf(log_), kLimit);
  for (const auto& name : {log_, previous_log_}) {
    struct stat st {};
    ASSERT_EQ(::lstat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    EXPECT_EQ(st.st_uid, ::geteuid()) << name;
  }
  // Exactly two entries: rotation leaves no third log and no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

TEST_F(HelperLogTest, StartsOverWhenTheFileCannotBeMovedAside) {
  // A non-empty directory at the older name: rename() cannot replace it.
  fs::create_directories(previous_log_ / "kept");
  HelperLog log(clock());
  ASSERT_TRUE(log.open());
  const int total = linesPastOneFile() + 50;
  std::uintmax_t largest = 0;
  for (int i = 0; i < total; ++i) {
    writeNumbered(log, i, 1);
    // Sampled line by line to catch the moment when the file is full and cannot be renamed.
    largest = std::max(largest, sizeOf(log_));
  }
  EXPECT_LE(largest, kLimit);
  const auto current = messages(log_);
  ASSERT_FALSE(current.empty());
  EXPECT_EQ(lineNumber(current.back()), total - 1);
  EXPECT_GT(lineNumber(current.front()), 0);
  EXPECT_TRUE(fs::is_directory(previous_log_ / "kept"));
}

TEST_F(HelperLogTest, OpenKeepsAHistoryWithinTheLimitAndEmptiesAnOversizeOne) {
  struct Case {
    std::uintmax_t existing;
    bool kept;
  };
  // The limit itself still counts as within it; a single byte more makes `open` discard the old
  // text.
  for (const auto& c : {Case{1000, true}, Case{kLimit, true}, Case{kLimit + 1, false}}) {
    SCOPED_TRACE(c.existing);
    fs::remove(log_);
    fs::remove(previous_log_);
    {
      // The "x" run and its line end add up to exactly `existing` bytes. The temporary stream
      // closes with this statement, so the full size is on disk before the log opens.
      std::ofstream(log_) << std::string(c.existing - 1, 'x') << '\n';
      ::chmod(log_.c_str(), 0600);
    }
    HelperLog log(clock());
    ASSERT_TRUE(log.open());
    log.write("started");
    EXPECT_LE(sizeOf(log_), kLimit);
    EXPECT_LE(sizeOf(previous_log_), kLimit);
    EXPECT_EQ(messages(log_).back(), "started");
    // Both files are searched because a history of exactly the limit leaves no room for "started"
    // and is moved to the older name by that write.
    const auto all = contents(previous_log_) + contents(log_);
    EXPECT_EQ(all.find(std::string(100, 'x')) != std::string::npos, c.kept);
  }
}

TEST_F(HelperLogTest, RefusalsAreLimitedPerWindowAndCounted) {
  const int n = HelperLog::kRefusalsPerWindow;
  HelperLog log(clock());
  ASSERT_TRUE(log.open());
  // The last 5 of these are held back, and the one sent 1 ms before the window ends makes 6, the
  // number reported further down.
  for (int i = 0; i < n + 5; ++i) log.writeRefusal("refused " + std::to_string(i));
  now_ += HelperLog::kRefusalWindow - 1ms;
  log.writeRefusal("refused just before the window ends");

  std::vector<std::string> expected;
  for (int i = 0; i < n; ++i) expected.push_back("refused " + std::to_string(i));
  // Nothing about the held lines is written yet, as their window has not ended.
  EXPECT_EQ(messages(log_), expected);

  // The next window lets lines through again and first says how many were held back.
  now_ += 1ms;
  for (int i = 0; i < n + 2; ++i) log.writeRefusal("again " + std::to_string(i));
  expected.push_back("suppressed 6 similar lines");
  // The count line does not use up a place in the new window: all `n` refusals still follow it.
  // The 2 beyond them are reported with the next window.
  for (int i = 0; i < n; ++i) expected.push_back("again " + std::to_string(i));
  EXPECT_EQ(messages(log_), expected);

  // A window begins with the first refusal after the last one ended, not on a fixed grid.
  now_ += 10 * HelperLog::kRefusalWindow + 30s;
  log.writeRefusal("much later");
  now_ += HelperLog::kRefusalWindow - 1ms;
  for (int i = 0; i < n; ++i) log.writeRefusal("within the new window");
  expected.push_back("suppressed 2 similar lines");
  expected.push_back("much later");
  // Starts at 1 because "much later" took the first place of this window. Of the `n` refusals
  // after it, `n` - 1 get through and the last is held back.
  for (int i = 1; i < n; ++i) expected.push_back("within the new window");
  EXPECT_EQ(messages(log_), expected);
}

TEST_F(HelperLogTest, TheHelpersOwnLinesAreNeverSuppressed) {
  const int n = HelperLog::kRefusalsPerWindow;
  {
    // The inner scope matters: the log has to be destroyed before the file is read, since closing
    // it writes the last count.
    HelperLog log(clock());
    ASSERT_TRUE(log.open());
    for (int i = 0; i < n + 3; ++i) log.writeRefusal("refused");
    for (int i = 0; i < 100; ++i) log.write("own " + std::to_string(i));
    log.writeRefusal("refused");  // the window is still full
  }
  const auto lines = messages(log_);
  // The sum is `n` refusals, one count, 100 own lines and one closing count. The clock never
  // moves, so all refusals share one window.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(n + 1 + 100 + 1));
  // The count comes before the helper's next line, and what is left at the close.
  EXPECT_EQ(lines[n], "suppressed 3 similar lines");
  for (int i = 0; i < 100; ++i) EXPECT_EQ(lines[n + 1 + i], "own " + std::to_string(i));
  EXPECT_EQ(lines.back(), "suppressed 1 similar lines");
}

TEST_F(HelperLogTest, DoesNotFollowPlantedLinks) {
  const fs::path victim = dir_ / "victim";
  struct Case {
    const char* name;
    std::function<void()> beforeOpen;
    std::function<void()> whileRunning;
  };
  const auto linkAt = [&](const fs::path& name) {
    // `name` is copied because the returned function outlives this call; `victim` can be held by
    // reference as it lives until the test ends. The name is cleared first, since a link cannot be
    // created over an existing entry.
    return [&victim, name] {
      fs::remove(name);
      fs::create_symlink(victim, name);
    };
  };
  const auto none = [] {};
  const std::vector<Case> cases = {
      {"a link at the log", linkAt(log_), none},
      {"a link at the older log", linkAt(previous_log_), none},
      {"a link put at the log while running", none, linkAt(log_)},
      {"a hard link at the log", [&] { fs::create_hard_link(victim, log_); }, none},
      {"a FIFO at the log", [&] { ASSERT_EQ(::mkfifo(log_.c_str(), 0600), 0); }, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The entries are collected before any is removed, because deleting while iterating leaves it
    // open which entries are still visited.
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path());
    for (const auto& p : left) fs::remove_all(p);
    {
      // The victim's mode differs from the 0600 that the log uses, so a mode change made through a
      // link would show as well as a write.
      std::ofstream(victim) << "not the log\n";
      ::chmod(victim.c_str(), 0644);
    }
    c.beforeOpen();
    HelperLog log(clock());
    ASSERT_TRUE(log.open());
    log.write("first");
    c.whileRunning();
    // A link swapped in while the log is open matters once the name is used again, so enough lines
    // are written to force a rotation.
    writeNumbered(log, 0, linesPastOneFile());  // rotates once

    EXPECT_EQ(contents(victim), "not the log\n");
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // A count of 1 shows that the hard link was taken away from the log's name and does not live
    // on under the older one.
    EXPECT_EQ(st.st_nlink, 1u);
    ASSERT_EQ(::lstat(log_.c_str(), &st), 0);
    // Whatever stood at the name before, an ordinary file is there now, and it holds the newest
    // line.
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(lineNumber(messages(log_).back()), linesPastOneFile() - 1);
  }
}

}  // namespace
