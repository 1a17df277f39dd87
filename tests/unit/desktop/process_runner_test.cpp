/*
 * Checks the time budget arithmetic and then the runner itself against real child processes. The
 * budget test is pure calculation; the others start scripts or a system tool and compare
 * completion, exit status, both output streams and, for a tool that does not end, the elapsed
 * time.
 */
#include "core/vpn/desktop/portable/process_runner.h"

#include <gtest/gtest.h>

#include "core/vpn/desktop/portable/windows_port_owner.h"
#include "fixtures.h"

namespace velmora::desktop {
namespace {

using namespace std::chrono;
using test::fixturePath;

TEST(RemainingProcessTime, Table) {
  const struct {
    microseconds timeout, elapsed;
    // When set, a fifth of the timeout is subtracted along with the elapsed time, and the result
    // stops at zero: 5 s - 1 s - 1 s = 3 s. The fifth is rounded down first, so 7 µs holds back 1
    // and leaves 6.
    bool reserve;
    microseconds expected;
  } cases[] = {
      {seconds(5), seconds(1), false, seconds(4)},
      {seconds(5), seconds(1), true, seconds(3)},  // a fifth held back for clean-up
      {seconds(5), seconds(4) + milliseconds(500), true, microseconds(0)},
      {seconds(5), seconds(6), false, microseconds(0)},
      {microseconds(7), microseconds(0), true, microseconds(6)},  // integer microseconds
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_remainingProcessTime(c.timeout, c.elapsed, c.reserve), c.expected);
  }
}

// The tools below are shell scripts; the Windows runner has its own tests (tests/win32).
#ifndef _WIN32
TEST(RunDesktopTunProcess, CollectsOutputsAndStatus) {
  const auto r = runDesktopTunProcess(fixturePath("exits_with.sh"), {"3"}, seconds(10));
  EXPECT_EQ(r.completion, DesktopTunProcessCompletion::exited);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.stdoutText, "out \xEF\xBF\xBD line\n");  // the invalid byte decoded leniently
  EXPECT_EQ(r.stderrText, "err line\n");
  EXPECT_FALSE(r.outputReadFailed);
}

TEST(RunDesktopTunProcess, ToolThatNeverEndsIsTerminatedWithItsPartialOutput) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool strict;
  } cases[] = {
      {"ends on SIGTERM", {}, true},
      {"ignores SIGTERM, killed after the grace", {"stubborn"}, true},
      {"without the strict budget", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = steady_clock::now();
    const auto r =
        runDesktopTunProcess(fixturePath("never_ends.sh"), c.args, milliseconds(1500), c.strict);
    const auto took = steady_clock::now() - started;
    EXPECT_EQ(r.completion, DesktopTunProcessCompletion::timedOut);
    // A tool stopped by the runner has no exit status, but what it wrote before that is still
    // returned.
    EXPECT_EQ(r.exitCode, std::nullopt);
    EXPECT_EQ(r.stdoutText, "partial-output\n");
    EXPECT_EQ(r.stderrText, "partial-error\n");
    // Strict: 4/5 of the budget waiting, then at most the rest (or 1 s) before the kill.
    EXPECT_GE(took, c.strict ? milliseconds(1150) : milliseconds(1450));
    // Loose upper bounds leave room for a slow machine while still catching a runner that waits
    // for the tool.
    EXPECT_LT(took, c.strict ? milliseconds(2500) : milliseconds(3500));
  }
}

// A failed start is an exception, not a completion value, so callers must catch it separately.
TEST(RunDesktopTunProcess, StartFailureThrows) {
  EXPECT_THROW(runDesktopTunProcess(fixturePath("no-such-tool"), {}, seconds(2)),
               ProcessStartError);
  EXPECT_THROW(runDesktopTunProcess(fixturePath("pe_x64.bin"), {}, seconds(2)), ProcessStartError);
}

TEST(RunDesktopTunProcess, UsesThePathAndNoShell) {
  // The bare name is looked up on the PATH. printf repeats its format per argument, so the output
  // shows that "a b" stayed whole and $HOME was not expanded.
  const auto r = runDesktopTunProcess("printf", {"%s|", "a b", "$HOME;"}, seconds(5));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.stdoutText, "a b|$HOME;|");
}
#endif

}  // namespace
}  // namespace velmora::desktop
