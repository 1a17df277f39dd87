/*
 * Checks how the owner of a listening port is found on macOS, using canned tool output instead of
 * real processes. The netstat parser turns a table into process ids, the ps parser turns a result
 * into one command, and the probe chains them: netstat first, then ps for a single id. A runner
 * passed in as a function stands between the code and the tools, so the tests can record command
 * lines and make a start fail. The route table reader is driven through the same kind of runner.
 */
#include "core/vpn/desktop/portable/macos_adapter.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "fixtures.h"

namespace velmora::desktop {
namespace {

using namespace std::chrono;
using test::readFixture;

// Builds the result of a tool that ran to its end; tests for other outcomes change the fields
// afterwards or start from an empty result.
DesktopTunProcessResult exited(std::string out, int code = 0) {
  DesktopTunProcessResult r;
  r.completion = DesktopTunProcessCompletion::exited;
  r.exitCode = code;
  r.stdoutText = std::move(out);
  return r;
}

TEST(MacosNetstatListeners, Table) {
  using Pids = std::optional<std::vector<std::uint32_t>>;
  const struct {
    const char* name;
    std::string text;
    std::uint16_t port;
    // An empty list means the table was read and nobody listens; nullopt means a matching listener
    // had no usable id. A process with several listeners is listed once, as 812 is.
    Pids pids;
  } cases[] = {
      // IPv4 and dual-stack listeners of one process; the established line and port 181200 are
      // left out.
      {"pid column", readFixture("netstat_anv_macos.txt"), 18120, Pids{{812}}},
      {"another port", readFixture("netstat_anv_macos.txt"), 7000, Pids{{501}}},
      {"nobody listens", readFixture("netstat_anv_macos.txt"), 9,
       Pids{std::vector<std::uint32_t>{}}},
      // Without a header the id comes from the "name:id" field.
      {"process field", readFixture("netstat_anv_macos_process_field.txt"), 18120,
       Pids{{812, 4411}}},
      {"pid not a number",
       "Proto Recv-Q Send-Q  Local Address  Foreign Address  (state)  rhiwat  shiwat  pid\n"
       "tcp4 0 0 127.0.0.1.18120 *.* LISTEN 1 1 x12\n",
       18120, std::nullopt},
      {"pid column beyond the line",
       "Proto Recv-Q Send-Q  Local Address  Foreign Address  (state)  rhiwat  shiwat  pid\n"
       "tcp4 0 0 127.0.0.1.18120 *.* LISTEN 1 1\n",
       18120, std::nullopt},
      {"no header and no process field", "tcp4 0 0 127.0.0.1.18120 *.* LISTEN 1 1 812 0\n", 18120,
       std::nullopt},
      {"pid 0", "tcp4 0 0 127.0.0.1.18120 *.* LISTEN 1 1 kernel:0\n", 18120, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_parseMacosNetstatListenerPids(c.text, c.port), c.pids);
  }
}

TEST(MacosPsCommand, Table) {
  DesktopTunProcessResult timedOut;
  timedOut.completion = DesktopTunProcessCompletion::timedOut;
  auto unread = exited("/bin/x\n");
  // Text and exit status are those of a good answer, so this flag alone must cause the rejection.
  unread.outputReadFailed = true;
  const struct {
    const char* name;
    DesktopTunProcessResult result;
    // Set only for exactly one non-blank line, without its line end. A replacement character (EF
    // BF BD) also gives nullopt, since the real path can no longer be told.
    std::optional<std::string> command;
  } cases[] = {
      {"one line", exited("/Applications/Velmora.app/Contents/MacOS/OrvikCli\n"),
       "/Applications/Velmora.app/Contents/MacOS/OrvikCli"},
      {"empty: the process is gone", exited("\n", 1), std::nullopt},
      {"exit status 0 but empty", exited("  \n"), std::nullopt},
      {"two lines", exited("/bin/a\n/bin/b\n"), std::nullopt},
      {"undecodable", exited("/bin/caf\xEF\xBF\xBD\n"), std::nullopt},
      {"timed out", timedOut, std::nullopt},
      {"output not read", unread, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseMacosPsCommand(c.result), c.command);
  }
}

TEST(MacosPortOwnerProbe, RunsNetstatThenPs) {
  const auto netstat = readFixture("netstat_anv_macos.txt");
  const struct {
    const char* name;
    std::string netstat;
    std::string ps;  // "throw": ps cannot be started
    DesktopTunPortOwner owner;
    // How many tools are started: ps runs only when netstat gave exactly one id, so no listener
    // and two listeners both stop at 1.
    int runs;
  } cases[] = {
      {"the helper", netstat, "/Applications/Velmora.app/Contents/MacOS/OrvikCli\n",
       DesktopTunPortOwner::helper, 2},
      {"another program", netstat, "/usr/local/bin/orvikcli-fake\n", DesktopTunPortOwner::other, 2},
      {"two listeners", readFixture("netstat_anv_macos_process_field.txt"), "",
       DesktopTunPortOwner::unknown, 1},
      {"no listener", "Proto Recv-Q\n", "", DesktopTunPortOwner::unknown, 1},
      {"ps fails to start", netstat, "throw", DesktopTunPortOwner::unknown, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<std::string>> calls;
    const MacosProcessRun run = [&](const std::string& exe, const std::vector<std::string>& args,
                                    microseconds limit) {
      // Each tool gets its own limit of two seconds.
      EXPECT_EQ(limit, seconds(2));
      std::vector<std::string> call{exe};
      call.insert(call.end(), args.begin(), args.end());
      // Recorded before the possible throw, so a ps that fails to start still counts as a run.
      calls.push_back(call);
      if (exe == kMacosNetstat) return exited(c.netstat);
      if (c.ps == "throw") throw std::runtime_error("no ps");
      return exited(c.ps);
    };
    std::vector<std::string> log;
    EXPECT_EQ(
        probeMacosHelperPortOwner(18120, run, [&](const std::string& l) { log.push_back(l); }),
        c.owner);
    // An assertion, not an expectation: the indexing below would go out of bounds if a call were
    // absent.
    ASSERT_EQ(calls.size(), static_cast<std::size_t>(c.runs));
    EXPECT_EQ(calls[0], (std::vector<std::string>{"/usr/sbin/netstat", "-anv", "-p", "tcp"}));
    if (c.runs == 2) {
      EXPECT_EQ(calls[1], (std::vector<std::string>{"/bin/ps", "-p", "812", "-o", "comm="}));
    }
    // An unknown owner must leave at least one log line, and a clear verdict must leave none.
    EXPECT_EQ(log.empty(), c.owner != DesktopTunPortOwner::unknown);
  }
}

TEST(MacosRouteTable, ReadOnlyOnSuccess) {
  std::vector<std::string> args;
  // Makes a runner that returns the given result and stores the whole command line in args,
  // program first.
  const auto answer = [&](DesktopTunProcessResult r) {
    return [&args, r](const std::string& exe, const std::vector<std::string>& a, microseconds) {
      args = a;
      args.insert(args.begin(), exe);
      return r;
    };
  };
  EXPECT_EQ(readMacosRouteTable(answer(exited("table"))), "table");
  EXPECT_EQ(args, (std::vector<std::string>{"/usr/sbin/netstat", "-rn", "-f", "inet"}));
  // Output from a run with a non-zero status is dropped, since the table may be cut short.
  EXPECT_EQ(readMacosRouteTable(answer(exited("partial", 1))), std::nullopt);
  EXPECT_EQ(readMacosRouteTable([](const std::string&, const std::vector<std::string>&,
                                   microseconds) -> DesktopTunProcessResult {
              // The reader turns the exception into nullopt. The lambda's return type is spelled
              // out because a body that only throws would be deduced as void.
              throw std::runtime_error("no netstat");
            }),
            std::nullopt);
}

}  // namespace
}  // namespace velmora::desktop
