/*
 * Checks how single arguments are quoted and how a program path and its arguments are joined into
 * one Windows command line.
 */
#include "core/vpn/desktop/portable/windows_command_line.h"

#include <gtest/gtest.h>

namespace velmora::desktop {
namespace {

TEST(WindowsCommandLine, ArgumentsQuotedAsCommandLineToArgvWReadsThem) {
  // In the row a\"b the one backslash is doubled to two and the quote brings its own escape, so
  // three backslashes stand before it.
  const struct {
    std::wstring argument;
    std::wstring quoted;
  } cases[] = {
      {L"plain", L"plain"},
      {L"C:\\dir\\file", L"C:\\dir\\file"},  // backslashes alone stay as they are
      {L"", L"\"\""},
      {L"two words", L"\"two words\""},
      {L"tab\there", L"\"tab\there\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      // Backslashes before a quote, and before the closing quote, are doubled.
      {L"a\\\"b", L"\"a\\\\\\\"b\""},
      {L"C:\\with space\\", L"\"C:\\with space\\\\\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoteWindowsArgument(c.argument), c.quoted);
  }
  // Quoting is decided part by part: the path and C:\W x hold a blank and get quotes, -D does not.
  EXPECT_EQ(buildWindowsCommandLine(L"C:\\Windows\\system32\\route.exe", {L"print", L"-4"}),
            L"C:\\Windows\\system32\\route.exe print -4");
  EXPECT_EQ(buildWindowsCommandLine(L"C:\\Program Files\\V\\OrvikCli.exe", {L"-D", L"C:\\W x"}),
            L"\"C:\\Program Files\\V\\OrvikCli.exe\" -D \"C:\\W x\"");
}

}  // namespace
}  // namespace velmora::desktop
