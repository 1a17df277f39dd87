// The Windows adapter's system reads against the real system: its tools, the program's folder,
// the control-port probe, the route table, the port-owner probe and the helper's exit command.
#include <windows.h>

#include <gtest/gtest.h>

#include "core/vpn/desktop/portable/process_runner.h"
#include "core/vpn/desktop/portable/route_guard.h"
#include "core/vpn/desktop/portable/windows_adapter.h"
#include "core/vpn/desktop/portable/windows_port_owner.h"
#include "win32_support.h"

namespace velmora::desktop {
namespace {

using namespace std::chrono;
using win32test::wide;

// Compares each tool's path with the system directory as Windows reports it, then checks the
// program folder by looking for this test program in it.
TEST(WindowsAdapter, ToolsAndTheProgramFolder) {
  for (const char* tool : {"route", "netstat", "tasklist"}) {
    SCOPED_TRACE(tool);
    const auto path = windowsSystemTool(tool);
    wchar_t system[MAX_PATH + 1];
    const UINT n = ::GetSystemDirectoryW(system, MAX_PATH + 1);
    EXPECT_EQ(wide(path), std::wstring(system, n) + L"\\" + wide(tool) + L".exe")
        << "never a tool of that name from the PATH or the current folder";
  }
  const auto bin = windowsProgramDirectory();
  // Windows reports INVALID_FILE_ATTRIBUTES for a path that doesn't exist, so "false" here means
  // the file was found.
  EXPECT_EQ(::GetFileAttributesW(wide(bin + "\\velmora_win32_tests.exe").c_str()) ==
                INVALID_FILE_ATTRIBUTES,
            false);
  // Callers add their own backslash, as standInHelper does.
  EXPECT_NE(bin.back(), '\\');
}

TEST(WindowsAdapter, LoopbackPortProbe) {
  // Stays alive to the end of the test, so the free port picked below can't be this one.
  win32test::LoopbackListener listener;
  EXPECT_TRUE(windowsLoopbackPortOpen(listener.port()));
  const auto started = steady_clock::now();
  EXPECT_FALSE(windowsLoopbackPortOpen(win32test::freeLoopbackPort()));
  // Windows may repeat a refused connect before giving up, so the closed port needs a time bound
  // as well as the right answer.
  EXPECT_LT(steady_clock::now() - started, milliseconds(1500));
}

// Reads the routes of the machine it runs on, so it passes only where the conflict check finds
// nothing among them.
TEST(WindowsAdapter, RouteTableHasNoConflictHere) {
  const auto table = readWindowsRouteTable();
  if (!table || table->find("0.0.0.0") == std::string::npos) {
    GTEST_SKIP() << "Wine limit: Wine has no route.exe, so route print -4 gives no table";
  }
  EXPECT_TRUE(_findWindowsConflicts(*table).empty());
}

TEST(WindowsAdapter, PortOwnerThroughNetstatAndTasklist) {
  // Nobody on the port: both attempts find no listener.
  EXPECT_EQ(inspectWindowsPortOwner(win32test::freeLoopbackPort()), DesktopTunPortOwner::unknown);

  win32test::LoopbackListener listener;
  const auto netstat =
      runDesktopTunProcess(windowsSystemTool("netstat"), {"-ano", "-p", "tcp"}, seconds(5), true,
                           ProcessOutputEncoding::systemCodePage);
  // Parsing netstat's output directly first tells a listener that netstat doesn't show, which
  // skips the test, from a wrong answer of the inspection, which fails it.
  if (parseWindowsListenerPids(netstat.stdoutText, listener.port()).reason != "ready") {
    GTEST_SKIP() << "Wine limit: Wine's netstat -ano prints its header and no connection";
  }
  std::vector<std::string> lines;
  // This test program holds the port, and it is not the helper.
  EXPECT_EQ(
      inspectWindowsPortOwner(listener.port(), [&](const std::string& l) { lines.push_back(l); }),
      DesktopTunPortOwner::other);
  // Only the presence of log lines is checked, not their wording.
  ASSERT_FALSE(lines.empty());
}

class ExitWindowsHelper : public testing::Test {
 protected:
  void SetUp() override { win32test::copyFile(win32test::standInHelper(), helper_); }
  // Must stay the first member: helper_ and work_ are initialised from it.
  win32test::TempDir dir_;
  std::string helper_ = dir_.file("OrvikCli.exe");
  std::string work_ = dir_.path() + "\\work";
};

// Covers three outcomes in turn: exit code 0, exit code 4 with a message, and a program that can't
// be started.
TEST_F(ExitWindowsHelper, SendsTheExitCommandAndReadsItsAnswer) {
  win32test::ScopedEnvironment record("VELMORA_STAND_IN_RECORD", dir_.file("record"));
  EXPECT_EQ(exitWindowsHelper(helper_, work_), std::nullopt);
  const auto args = win32test::waitForRecord(dir_.file("record"));
  ASSERT_TRUE(args);
  // Six arguments and the closing "cwd=" line.
  ASSERT_EQ(args->size(), 7u);
  EXPECT_EQ((std::vector<std::string>(args->begin(), args->begin() + 6)),
            (std::vector<std::string>{"-D", work_, "tunnel", "exit", "--auth-token-file",
                                      work_ + "\\tunnel-auth-token"}));

  // The record was already read into args, so the next run may replace the file.
  win32test::ScopedEnvironment code("VELMORA_STAND_IN_EXIT", "4");
  win32test::ScopedEnvironment message("VELMORA_STAND_IN_STDERR", "  not running  ");
  EXPECT_EQ(exitWindowsHelper(helper_, work_), "not running");

  // A failed start must come back as a text that isn't empty, not as an exception or as the
  // nullopt that means success.
  const auto missing = exitWindowsHelper(dir_.file("missing.exe"), work_);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->empty());
}

}  // namespace
}  // namespace velmora::desktop
