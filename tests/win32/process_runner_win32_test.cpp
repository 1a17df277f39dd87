// The bounded process runner on Windows: CreateProcessW with pipes, the time limit, the start
// failure and the system code page.
#include <windows.h>

#include <gtest/gtest.h>

#include "core/vpn/desktop/portable/process_runner.h"
#include "core/vpn/desktop/portable/windows_port_owner.h"
#include "win32_support.h"

namespace velmora::desktop {
namespace {

using namespace std::chrono;
using win32test::standInHelper;

TEST(RunDesktopTunProcessWin32, CollectsOutputsStatusAndExactArguments) {
  win32test::TempDir dir;
  win32test::ScopedEnvironment env("VELMORA_STAND_IN_RECORD", dir.file("record"));
  // Blanks, quotes, backslashes before a quote and at the end, an empty argument, Chinese.
  const std::vector<std::string> args = {
      "--exit", "3", "a b", "say \"hi\"", "back\\\\\"slash\\", "", "\xE4\xB8\xAD\xE6\x96\x87"};
  const auto r = runDesktopTunProcess(standInHelper(), args, seconds(10));
  EXPECT_EQ(r.completion, DesktopTunProcessCompletion::exited);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.stdoutText, "out line\n");
  EXPECT_EQ(r.stderrText, "err line\n");
  EXPECT_FALSE(r.outputReadFailed);
  const auto record = win32test::waitForRecord(dir.file("record"));
  ASSERT_TRUE(record);
  ASSERT_EQ(record->size(), args.size() + 1);
  EXPECT_EQ(std::vector<std::string>(record->begin(), record->end() - 1), args);
}

TEST(RunDesktopTunProcessWin32, ToolThatNeverEndsIsEndedWithItsPartialOutput) {
  const struct {
    const char* name;
    const char* mode;
    bool strict;
  } cases[] = {
      {"strict budget", "--hang", true},
      {"without the strict budget", "--hang", false},
      // The child holds the outputs open: only ending the whole tree ends the collection.
      {"a child keeps the pipes", "--hang-child", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = steady_clock::now();
    const auto r = runDesktopTunProcess(standInHelper(), {c.mode}, milliseconds(1500), c.strict);
    const auto took = steady_clock::now() - started;
    EXPECT_EQ(r.completion, DesktopTunProcessCompletion::timedOut);
    EXPECT_EQ(r.exitCode, std::nullopt);
    EXPECT_EQ(r.stdoutText, "partial-output\n");
    EXPECT_EQ(r.stderrText, "partial-error\n");
    // Strict: 4/5 of the budget waiting, then the end of the tree.
    EXPECT_GE(took, c.strict ? milliseconds(1150) : milliseconds(1450));
    EXPECT_LT(took, c.strict ? milliseconds(3000) : milliseconds(4000));
  }
}

TEST(RunDesktopTunProcessWin32, StartFailureThrows) {
  win32test::TempDir dir;
  win32test::writeFile(dir.file("not-a-program.exe"), "plain text\n");
  for (const auto& program : {dir.file("missing.exe"), dir.file("not-a-program.exe")}) {
    SCOPED_TRACE(program);
    EXPECT_THROW(runDesktopTunProcess(program, {}, seconds(5)), ProcessStartError);
  }
  EXPECT_THROW(runDesktopTunProcess(standInHelper(), {"\xFF"}, seconds(5)), ProcessStartError)
      << "an argument that is not UTF-8 never reaches a command line";
}

TEST(RunDesktopTunProcessWin32, OutputIsDecodedFromTheSystemCodePage) {
  if (::GetACP() != 1252) GTEST_SKIP() << "the expectation is written for code page 1252";
  const auto system = runDesktopTunProcess(standInHelper(), {"--bytes"}, seconds(10), true,
                                           ProcessOutputEncoding::systemCodePage);
  EXPECT_EQ(system.stdoutText, "caf\xC3\xA9\n");
  EXPECT_FALSE(system.outputReadFailed);
  const auto utf8 = runDesktopTunProcess(standInHelper(), {"--bytes"}, seconds(10));
  EXPECT_EQ(utf8.stdoutText, "caf\xEF\xBF\xBD\n") << "UTF-8 decodes leniently";
}

TEST(DecodeCodePage, Table) {
  const struct {
    unsigned codePage;
    std::string bytes;
    std::optional<std::string> text;
  } cases[] = {
      {1252, "caf\xE9", "caf\xC3\xA9"},   {1252, "", ""}, {CP_UTF8, "\xE4\xB8\xAD", "\xE4\xB8\xAD"},
      {CP_UTF8, "caf\xE9", std::nullopt},  // invalid there: no text at all
      {932, "\x82\xA0", "\xE3\x81\x82"},   // Shift-JIS: a double-byte letter
      {932, "abc\x82", std::nullopt},      // its lead byte alone
      {437, "\x81", "\xC3\xBC"},           // the console's OEM page
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.codePage << " " << testing::PrintToString(c.bytes));
    EXPECT_EQ(decodeCodePage(c.bytes, c.codePage), c.text);
  }
}

}  // namespace
}  // namespace velmora::desktop
