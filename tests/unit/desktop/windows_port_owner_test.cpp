/*
 * Tests how the owner of a Windows port is worked out from the text of two tools: netstat gives
 * the id of the listening process, and tasklist gives the image name for that id. The parsers are
 * checked alone first. The probe then runs against `ProbeHarness`, which plays scripted tool
 * results on a fake clock, so no tool is started and no real time passes. Parse results carry a
 * reason for the log and a flag that tells whether another attempt is worthwhile. A missing
 * listener or vanished process may be retried, while text that cannot be understood is final.
 */
#include "core/vpn/desktop/portable/windows_port_owner.h"

#include <gtest/gtest.h>

#include <deque>

#include "core/vpn/desktop/portable/text_util.h"
#include "fixtures.h"

namespace velmora::desktop {
namespace {

using test::readFixture;

struct ListenerCase {
  const char* name;
  std::string text;
  std::string reason;
  std::vector<std::uint32_t> pids;
  // In this table true goes with a missing listener only; ambiguous, malformed or unknown lines
  // are final.
  bool retryable;
};

TEST(ParseWindowsListenerPids, Table) {
  const std::vector<ListenerCase> cases = {
      // Same owner on 0.0.0.0 and 127.0.0.1 (BOM, CRLF, an established and a TIME_WAIT line).
      {"one owner twice", readFixture("netstat_helper_twice.txt"), "ready", {4242}, false},
      {"two owners",
       readFixture("netstat_two_owners.txt"),
       "ambiguous_listener",
       {4242, 5150},
       false},
      {"established only",
       readFixture("netstat_established_only.txt"),
       "listener_missing",
       {},
       true},
      {"localised state word",
       readFixture("netstat_localised_state.txt"),
       "unknown_listener_state",
       {},
       false},
      {"port 181200 and 1812 are other ports",
       readFixture("netstat_port_181200.txt"),
       "listener_missing",
       {},
       true},
      {"IPv6 listener", readFixture("netstat_ipv6_listener.txt"), "ready", {4242}, false},
      {"line without pid",
       readFixture("netstat_truncated_line.txt"),
       "malformed_listener",
       {},
       false},
      {"pid zero",
       "  TCP    127.0.0.1:18120   0.0.0.0:0   LISTENING   0\r\n",
       "invalid_listener_pid",
       {},
       false},
      {"pid not a number",
       "  TCP    127.0.0.1:18120   0.0.0.0:0   LISTENING   x1\r\n",
       "invalid_listener_pid",
       {},
       false},
      {"host name instead of address",
       "  TCP    localhost:18120   0.0.0.0:0   LISTENING   9\r\n",
       "malformed_listener",
       {},
       false},
      {"ids so far are kept",
       "TCP 0.0.0.0:18120 0.0.0.0:0 LISTENING 7\nTCP 1.2.3.4:18120 x:0 ??? 8\n",
       "unknown_listener_state",
       {7},
       false},
      {"lower-case protocol",
       "  tcp    127.0.0.1:18120   0.0.0.0:0   listening   31\n",
       "ready",
       {31},
       false},
      {"UDP is not TCP", "  UDP    127.0.0.1:18120   *:*      31\n", "listener_missing", {}, true},
      {"empty", "", "listener_missing", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parseWindowsListenerPids(c.text, 18120);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.pids, c.pids);
    EXPECT_EQ(r.retryable, c.retryable);
  }
}

TEST(ParseWindowsListenerPids, EstablishedLineIsSkippedButItsLocalisedTwinIsNot) {
  const std::string established =
      "  TCP    127.0.0.1:18120   127.0.0.1:50123   ESTABLISHED   42\r\n";
  // Only the state word differs between the two lines. The parser does not infer from the remote
  // address that this is a connection; it reports a word it does not know, because a listener in
  // another language would look just as foreign.
  const std::string localised = "  TCP    127.0.0.1:18120   127.0.0.1:50123   HERGESTELLT   42\r\n";
  EXPECT_EQ(parseWindowsListenerPids(established, 18120).reason, "listener_missing");
  EXPECT_EQ(parseWindowsListenerPids(localised, 18120).reason, "unknown_listener_state");
}

struct TaskCase {
  const char* name;
  std::string text;
  // The id that was asked for. Output about another id, such as 4242 when 4243 was wanted, is
  // reported as changed and may be retried.
  std::uint32_t pid;
  DesktopTunPortOwner owner;
  std::string reason;
  bool retryable;
};

// A single well-formed record names the helper or another program, with the image compared without
// case. No record or a different pid gives unknown with a retry; malformed or multiple records
// give unknown without one. A pid must consist of digits, so +4242 is malformed, whereas 0 and an
// overlong number have the right form but are outside the valid range.
TEST(ParseWindowsTaskIdentity, Table) {
  using O = DesktopTunPortOwner;
  const std::vector<TaskCase> cases = {
      {"helper", readFixture("tasklist_helper.txt"), 4242, O::helper, "verified", false},
      {"helper in upper case", "\"ORVIKCLI.EXE\",\"4242\",\"Services\",\"0\",\"6 K\"", 4242,
       O::helper, "verified", false},
      {"other program", readFixture("tasklist_other.txt"), 4242, O::other, "other_process", false},
      {"no task notice", readFixture("tasklist_no_match.txt"), 4242, O::unknown, "process_missing",
       true},
      {"empty output", "\r\n  \r\n", 4242, O::unknown, "process_missing", true},
      {"two records", readFixture("tasklist_two_records.txt"), 4242, O::unknown,
       "multiple_process_records", false},
      {"pid changed", readFixture("tasklist_helper.txt"), 4243, O::unknown, "process_pid_changed",
       true},
      {"four fields", "\"OrvikCli.exe\",\"4242\",\"Services\",\"0\"", 4242, O::unknown,
       "malformed_process_identity", false},
      {"empty image", "\"\",\"4242\",\"Services\",\"0\",\"6 K\"", 4242, O::unknown,
       "malformed_process_identity", false},
      {"control character in image", "\"Orvik\tCli.exe\",\"4242\",\"S\",\"0\",\"6 K\"", 4242,
       O::unknown, "malformed_process_identity", false},
      {"replacement character in image", "\"Orvik\xEF\xBF\xBD.exe\",\"4242\",\"S\",\"0\",\"6 K\"",
       4242, O::unknown, "malformed_process_identity", false},
      {"pid with sign", "\"OrvikCli.exe\",\"+4242\",\"S\",\"0\",\"6 K\"", 4242, O::unknown,
       "malformed_process_identity", false},
      {"pid zero", "\"OrvikCli.exe\",\"0\",\"S\",\"0\",\"6 K\"", 4242, O::unknown,
       "invalid_process_pid", false},
      {"pid too large", "\"OrvikCli.exe\",\"99999999999999999999\",\"S\",\"0\",\"6 K\"", 4242,
       O::unknown, "invalid_process_pid", false},
      {"broken CSV", "\"OrvikCli.exe\",\"4242\"x,\"S\",\"0\",\"6 K\"", 4242, O::unknown,
       "malformed_process_identity", false},
      // The escaped quote makes it a different image name, not a parse failure.
      {"escaped quote in image", readFixture("tasklist_escaped_quote.txt"), 4242, O::other,
       "other_process", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parseWindowsTaskIdentity(c.text, c.pid);
    EXPECT_EQ(r.owner, c.owner);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.retryable, c.retryable);
  }
}

// A doubled quote inside a field stands for one quote, so four quotes in a row are a field holding
// a single quote. Each field needs its own quotes, and one deviation rejects the whole line; the
// fields read before it are not returned.
TEST(ParseTaskCsv, Table) {
  using Fields = std::optional<std::vector<std::string>>;
  const std::vector<std::pair<std::string, Fields>> cases = {
      {"\"Orvik\"\"Cli.exe\",\"1\"", Fields({"Orvik\"Cli.exe", "1"})},
      {"\"\"\"\"", Fields({"\""})},
      {"\"a\",\"\",\"c\"", Fields({"a", "", "c"})},
      {"\"a,b\"", Fields({"a,b"})},
      {"", std::nullopt},
      {"a,\"b\"", std::nullopt},       // field without quote
      {"\"a\",b", std::nullopt},       // field without quote
      {"\"a", std::nullopt},           // not closed
      {"\"a\"x", std::nullopt},        // junk after the closing quote
      {"\"a\",", std::nullopt},        // ends after a comma
      {"\"a\" ,\"b\"", std::nullopt},  // blank before the comma
  };
  for (const auto& [line, expected] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(_parseTaskCsv(line), expected);
  }
}

TEST(StripBom, Table) {
  EXPECT_EQ(_stripBom("\xEF\xBB\xBFtext \r\n"), "text");
  // The mark may follow blanks and line ends, and blanks may follow the mark, so trimming is
  // needed on both sides of its removal.
  EXPECT_EQ(_stripBom(" \r\n\xEF\xBB\xBF  text"), "text");
  EXPECT_EQ(_stripBom("te\xEF\xBB\xBFxt"), "te\xEF\xBB\xBFxt");  // only a leading mark
  EXPECT_EQ(_stripBom(""), "");
}

// A scripted run of netstat/tasklist with a fake clock.
struct ScriptedTool {
  std::string tool;
  std::optional<DesktopTunProcessResult> result;  // nothing: cannot start
  // Fake time the run uses up. It is added to the clock even when the tool then fails to start.
  std::chrono::milliseconds takes{10};
};

struct ProbeHarness {
  // Moved only by `sleep` and `run`, which makes elapsed times exact and repeatable.
  std::chrono::steady_clock::time_point clock{};
  // Expected runs in order. Each run takes one away, so an empty script at the end proves that all
  // of them took place.
  std::deque<ScriptedTool> script;
  std::vector<std::string> lines;
  // The time limit handed to each run, in the same order as `tools`.
  std::vector<std::chrono::microseconds> limits;
  std::vector<std::string> tools;
  int sleeps = 0;

  // The callbacks capture `this`, so the harness has to outlive the probe call that uses them.
  WindowsPortProbeEnvironment env() {
    WindowsPortProbeEnvironment e;
    e.log = [this](const std::string& l) { lines.push_back(l); };
    e.now = [this] { return clock; };
    e.sleep = [this](std::chrono::milliseconds d) {
      ++sleeps;
      clock += d;
    };
    e.run = [this](const std::string& tool, const std::vector<std::string>& args,
                   std::chrono::microseconds limit) {
      // The second argument is enough to identify a call, since for tasklist it holds the pid
      // filter. Tool and limit are recorded before anything can throw, so a refused run leaves its
      // trace as well.
      tools.push_back(tool + (args.size() > 1 ? " " + args[1] : ""));
      limits.push_back(limit);
      // An unplanned run gets an exception and not an invented answer.
      if (script.empty()) throw std::runtime_error("unexpected run of " + tool);
      auto next = script.front();
      script.pop_front();
      EXPECT_EQ(next.tool, tool);
      clock += next.takes;
      if (!next.result) throw ProcessStartError("cannot start");
      return *next.result;
    };
    return e;
  }

  // Looks for a part of a line, so a test can name just the fields it is about.
  bool logged(const std::string& needle) const {
    for (const auto& l : lines)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
};

DesktopTunProcessResult exited(std::string out) {
  DesktopTunProcessResult r;
  r.completion = DesktopTunProcessCompletion::exited;
  r.exitCode = 0;
  r.stdoutText = std::move(out);
  return r;
}

// No exit code is set, which the log shows as exitCode=null.
DesktopTunProcessResult timedOut() {
  DesktopTunProcessResult r;
  r.completion = DesktopTunProcessCompletion::timedOut;
  return r;
}

TEST(ProbeWindowsTunPortOwner, VerifiesTheHelperInOneAttempt) {
  ProbeHarness h;
  h.script = {{"netstat", exited(readFixture("netstat_helper_twice.txt"))},
              {"tasklist", exited(readFixture("tasklist_helper.txt"))}};
  EXPECT_EQ(probeWindowsTunPortOwner(18120, h.env()), DesktopTunPortOwner::helper);
  // netstat has to come first, because its pid goes into the tasklist filter. The helper listens
  // on two addresses but is looked up once.
  EXPECT_EQ(h.tools, (std::vector<std::string>{"netstat -p", "tasklist PID eq 4242"}));
  EXPECT_TRUE(h.logged("stage=listener attempt=1 reason=ready pids=4242"));
  EXPECT_TRUE(h.logged("stage=identity attempt=1 pid=4242 reason=verified"));
  // The 10 ms are the default duration of a scripted run.
  EXPECT_TRUE(
      h.logged("stage=netstat attempt=1 elapsedMs=10 completion=exited exitCode=0 "
               "outputReadFailed=false"));
  // Each tool gets at most 5 seconds, well inside the 20-second budget.
  EXPECT_EQ(h.limits.front(), std::chrono::seconds(5));
}

TEST(ProbeWindowsTunPortOwner, OutcomesOverTwoAttempts) {
  using O = DesktopTunPortOwner;
  struct Case {
    const char* name;
    std::deque<ScriptedTool> script;
    O owner;
    // Pauses between attempts: 1 means a second attempt was made, 0 that the first answer was
    // final.
    int sleeps;
    const char* logLine;
  };
  // Two attempts are the most these cases reach: a netstat that times out twice ends as unknown
  // after one pause. A tool that cannot start is final at once, unlike one that runs out of time.
  const std::vector<Case> cases = {
      {"vanished task is retried once",
       {{"netstat", exited(readFixture("netstat_helper_twice.txt"))},
        {"tasklist", exited(readFixture("tasklist_no_match.txt"))},
        {"netstat", exited(readFixture("netstat_helper_twice.txt"))},
        {"tasklist", exited(readFixture("tasklist_helper.txt"))}},
       O::helper,
       1,
       "stage=identity attempt=2 pid=4242 reason=verified"},
      {"another program",
       {{"netstat", exited(readFixture("netstat_helper_twice.txt"))},
        {"tasklist", exited(readFixture("tasklist_other.txt"))}},
       O::other,
       0,
       "reason=other_process"},
      {"ambiguous owners are final",
       {{"netstat", exited(readFixture("netstat_two_owners.txt"))}},
       O::unknown,
       0,
       "pids=4242,5150"},
      {"tool that cannot start is not retried",
       {{"netstat", std::nullopt}},
       O::unknown,
       0,
       "stage=netstat attempt=1 reason=command_exception type=ProcessStartError"},
      {"timed-out netstat twice",
       {{"netstat", timedOut()}, {"netstat", timedOut()}},
       O::unknown,
       1,
       "stage=netstat attempt=2 elapsedMs=10 completion=timedOut exitCode=null"},
      {"localised output",
       {{"netstat", exited(readFixture("netstat_localised_state.txt"))}},
       O::unknown,
       0,
       "reason=unknown_listener_state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeHarness h;
    h.script = c.script;
    EXPECT_EQ(probeWindowsTunPortOwner(18120, h.env()), c.owner);
    // Fails if the probe stopped before using all planned runs. Together with the number of pauses
    // this fixes how many attempts were made.
    EXPECT_TRUE(h.script.empty());
    EXPECT_EQ(h.sleeps, c.sleeps);
    EXPECT_TRUE(h.logged(c.logLine)) << testing::PrintToString(h.lines);
  }
}

TEST(ProbeWindowsTunPortOwner, VerdictAfterTheBudgetIsDiscarded) {
  ProbeHarness h;
  // 4 s and 17 s add up to 21 s, past the 20 s budget. The tasklist text alone would name the
  // helper, but an answer that comes this late is not used.
  h.script = {{"netstat", exited(readFixture("netstat_helper_twice.txt")), std::chrono::seconds(4)},
              {"tasklist", exited(readFixture("tasklist_helper.txt")), std::chrono::seconds(17)}};
  EXPECT_EQ(probeWindowsTunPortOwner(18120, h.env()), DesktopTunPortOwner::unknown);
  EXPECT_TRUE(h.logged("stage=identity attempt=1 reason=budget_exhausted"));
}

TEST(ProbeWindowsTunPortOwner, StepLimitShrinksWithTheBudget) {
  ProbeHarness h;
  h.script = {
      {"netstat", timedOut(), std::chrono::milliseconds(19500)},
      {"netstat", exited(readFixture("netstat_helper_twice.txt"))},
      {"tasklist", exited(readFixture("tasklist_helper.txt")), std::chrono::milliseconds(300)}};
  // 19.5 s spent: 500 ms remain, more than the 250 ms pause, so a second attempt runs with
  // what is left after the pause; its slow tasklist ends past the budget.
  EXPECT_EQ(probeWindowsTunPortOwner(18120, h.env()), DesktopTunPortOwner::unknown);
  ASSERT_EQ(h.limits.size(), 3u);
  // The 500 ms left, less the 250 ms pause; this is below the usual 5 s, so the remaining budget
  // sets the limit.
  EXPECT_EQ(h.limits[1], std::chrono::milliseconds(250));
  // The second netstat took 10 of the 250 ms. tasklist then needs 300 ms and overruns the 240 it
  // was given.
  EXPECT_EQ(h.limits[2], std::chrono::milliseconds(240));
  EXPECT_TRUE(h.logged("stage=identity attempt=2 reason=budget_exhausted"));

  ProbeHarness late;
  // Only 200 ms remain, less than the 250 ms pause, so the probe gives up without sleeping or
  // starting another run.
  late.script = {{"netstat", timedOut(), std::chrono::milliseconds(19800)}};
  EXPECT_EQ(probeWindowsTunPortOwner(18120, late.env()), DesktopTunPortOwner::unknown);
  EXPECT_TRUE(late.logged("stage=retry attempt=1 reason=budget_exhausted"));
  EXPECT_EQ(late.sleeps, 0);
}

}  // namespace
}  // namespace velmora::desktop
