/*
 * Pins down the text conventions between the app and its elevated tunnel helper: how a launch
 * reply is decoded, which command lines are built for each platform, and how a finished process
 * becomes a launch status or an error text. The inputs are built in memory: `reply` and `str` make
 * channel maps for the decoder, while `finished` makes process results for the interpreters. Most
 * expectations are exact strings, so a change in quoting, argument order or trimming shows up
 * here.
 */
#include "core/vpn/desktop/portable/helper_launch.h"

#include <gtest/gtest.h>

namespace velmora::desktop {
namespace {

using S = DesktopTunHelperLaunchStatus;

ChannelValue reply(std::vector<ChannelEntry> entries) {
  return ChannelValue::fromMap(std::move(entries));
}
ChannelValue str(const char* s) { return ChannelValue::fromString(s); }

// Which optional fields survive depends on the status. A started reply drops both message and
// code, a missing one keeps only the message, and cancelled and failed keep both. A code that
// arrives as text, such as "183", is dropped while its message stays.
TEST(ParseWindowsHelperLaunchResult, Table) {
  // Replies that cannot be understood collapse to this one value: an unknown status word, a status
  // that is not text, a list and null all end here.
  const DesktopTunHelperLaunchResult invalid{S::failed, kInvalidLaunchReplyMessage, std::nullopt};
  const struct {
    const char* name;
    ChannelValue value;
    DesktopTunHelperLaunchResult expected;
  } cases[] = {
      {"started drops its message",
       reply({{"status", str("started")},
              {"message", str("x")},
              {"errorCode", ChannelValue::fromInt(5)}}),
       {S::started, std::nullopt, std::nullopt}},
      {"already running",
       reply({{"status", str("alreadyRunning")}}),
       {S::alreadyRunning, std::nullopt, std::nullopt}},
      {"cancelled",
       reply({{"status", str("cancelled")},
              {"message", str("no")},
              {"errorCode", ChannelValue::fromInt(1223)}}),
       {S::cancelled, "no", 1223}},
      {"missing drops the code",
       reply({{"status", str("missing")},
              {"message", str("gone")},
              {"errorCode", ChannelValue::fromInt(2)}}),
       {S::missing, "gone", std::nullopt}},
      {"failed with a text code",
       reply({{"status", str("failed")}, {"message", str("m")}, {"errorCode", str("183")}}),
       {S::failed, "m", std::nullopt}},
      {"failed without message",
       reply({{"status", str("failed")}, {"errorCode", ChannelValue::fromInt(183)}}),
       {S::failed, std::nullopt, 183}},
      {"unknown status", reply({{"status", str("running")}}), invalid},
      {"status not a text", reply({{"status", ChannelValue::fromInt(1)}}), invalid},
      {"not a map", ChannelValue::fromList({str("started")}), invalid},
      {"null", ChannelValue::null(), invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseWindowsHelperLaunchResult(c.value), c.expected);
  }
}

TEST(JoinDesktopTunPath, Table) {
  using P = DesktopTunPlatform;
  // Three trailing backslashes shrink to the single separator before the file name.
  EXPECT_EQ(_joinDesktopTunPath("C:\\Users\\a\\Velmora\\\\\\", P::windows),
            "C:\\Users\\a\\Velmora\\tunnel-auth-token");
  EXPECT_EQ(_joinDesktopTunPath("C:\\W", P::windows), "C:\\W\\tunnel-auth-token");
  EXPECT_EQ(_joinDesktopTunPath("/home/a/.local/share/velmora/", P::linux),
            "/home/a/.local/share/velmora/tunnel-auth-token");
  EXPECT_EQ(_joinDesktopTunPath("/Users/a/Library/Velmora", P::macos),
            "/Users/a/Library/Velmora/tunnel-auth-token");
}

TEST(TunnelHelperCommandLines, ExitInstallAndPkexec) {
  // The directory after -D is passed as given, trailing backslash included, but the token path
  // derived from it is joined with one separator only.
  EXPECT_EQ(buildTunnelHelperExitArguments("C:\\W\\", DesktopTunPlatform::windows),
            (std::vector<std::string>{"-D", "C:\\W\\", "tunnel", "exit", "--auth-token-file",
                                      "C:\\W\\tunnel-auth-token"}));
  EXPECT_EQ(
      buildLinuxHelperLaunchCommand("/opt/velmora/OrvikCli", "/home/a/v", false),
      (std::vector<std::string>{"pkexec", "/opt/velmora/OrvikCli", "-D", "/home/a/v", "tunnel",
                                "install", "--auth-token-file", "/home/a/v/tunnel-auth-token"}));
  // With the last argument true the pkexec prefix is left out and the helper itself becomes the
  // program to run.
  EXPECT_EQ(buildLinuxHelperLaunchCommand("/opt/velmora/OrvikCli", "/home/a/v", true).front(),
            "/opt/velmora/OrvikCli");
}

// Completion is left at its default, and the checks below rely on that default counting as a
// normal exit.
DesktopTunProcessResult finished(int code, std::string err = {}, std::string out = {}) {
  DesktopTunProcessResult r;
  r.exitCode = code;
  r.stderrText = std::move(err);
  r.stdoutText = std::move(out);
  return r;
}

TEST(HelperProcessOutcomes, Table) {
  DesktopTunProcessResult late;
  late.completion = DesktopTunProcessCompletion::timedOut;

  EXPECT_EQ(interpretLinuxHelperLaunch(finished(0)).status, S::started);
  // pkexec returns 126 when the user dismisses the authorization dialog, so this is a cancellation
  // and not a failure.
  EXPECT_EQ(interpretLinuxHelperLaunch(finished(126)).status, S::cancelled);
  EXPECT_EQ(interpretLinuxHelperLaunch(finished(1, "OrvikCli: cannot listen\n")),
            (DesktopTunHelperLaunchResult{S::failed, "OrvikCli: cannot listen", 1}));
  EXPECT_EQ(interpretLinuxHelperLaunch(late).status, S::failed);

  // The exit code alone decides success: text on standard error with code 0 is no error.
  EXPECT_EQ(interpretTunnelHelperExit(finished(0, "noise")), std::nullopt);
  // Standard error is preferred and trimmed. Standard output is used when standard error is blank
  // after trimming, as in the next check.
  EXPECT_EQ(interpretTunnelHelperExit(finished(1, "  refused \n", "out")), "refused");
  EXPECT_EQ(interpretTunnelHelperExit(finished(1, " \n", " out only ")), "out only");
  EXPECT_TRUE(interpretTunnelHelperExit(late).has_value());

  EXPECT_EQ(interpretMacosHelperLaunch(finished(0)).status, S::started);
  // A dismissed dialog has no exit code of its own here, since 1 can also mean other errors, so it
  // is recognised by its text. The next check shows that case is ignored and that standard output
  // is searched too.
  EXPECT_EQ(
      interpretMacosHelperLaunch(finished(1, "execution error: User canceled. (-128)")).status,
      S::cancelled);
  EXPECT_EQ(interpretMacosHelperLaunch(finished(1, "", "USER CANCELED")).status, S::cancelled);
  // The tool's own "boom" is replaced by a fixed message, but the exit code is kept.
  EXPECT_EQ(interpretMacosHelperLaunch(finished(3, "boom")),
            (DesktopTunHelperLaunchResult{S::failed, "macOS TUN 提权服务启动失败，请重试", 3}));
}

TEST(MacosHelperLaunch, QuotingSurvivesApostrophesAndBackslashes) {
  // A single-quoted shell string cannot hold an apostrophe. The string is closed, the apostrophe
  // is added in double quotes, and a new single-quoted part is opened.
  EXPECT_EQ(_shellQuote("it's"), "'it'\"'\"'s'");
  EXPECT_EQ(_appleScriptString("a\\b \"c\""), "\"a\\\\b \\\"c\\\"\"");
  const auto command = buildMacosHelperLaunchCommand(
      "/Applications/Velmora.app/Contents/MacOS/OrvikCli", "/Users/o'neil/Library/Velmora");
  EXPECT_EQ(command,
            "cd '/Users/o'\"'\"'neil/Library/Velmora' && /bin/chmod +x "
            "'/Applications/Velmora.app/Contents/MacOS/OrvikCli' && "
            "'/Applications/Velmora.app/Contents/MacOS/OrvikCli' -D "
            "'/Users/o'\"'\"'neil/Library/Velmora' tunnel install --auth-token-file "
            "'/Users/o'\"'\"'neil/Library/Velmora/tunnel-auth-token'");
  const auto args = buildMacosOsascriptArguments(command);
  ASSERT_EQ(args.size(), 2u);
  // The shell quoting sits inside an AppleScript string, so the double quotes around the
  // apostrophe are escaped a second time.
  EXPECT_EQ(args[1].rfind("do shell script \"cd '/Users/o'\\\"'\\\"'neil", 0), 0u) << args[1];
  EXPECT_TRUE(args[1].ends_with("\" with administrator privileges"));
}

TEST(MacosHelperLaunch, InstallPathAndProcessName) {
  EXPECT_TRUE(isMacosApplicationInstallPath("/Applications/Velmora.app/Contents/MacOS"));
  // Backslashes are accepted as separators. The path must lie under /Applications and have the
  // bundle layout, as the two refusals show.
  EXPECT_TRUE(isMacosApplicationInstallPath("\\Applications\\Velmora.app\\Contents\\MacOS"));
  EXPECT_FALSE(isMacosApplicationInstallPath("/Users/a/Downloads/Velmora.app/Contents/MacOS"));
  EXPECT_FALSE(isMacosApplicationInstallPath("/Applications/Velmora/bin"));
  // The last path component is compared as a whole and with case, so OrvikCli-old and orvikcli do
  // not match.
  EXPECT_TRUE(isExpectedMacosHelperProcessCommand("/Applications/V.app/Contents/MacOS/OrvikCli"));
  EXPECT_TRUE(isExpectedMacosHelperProcessCommand("OrvikCli"));
  EXPECT_FALSE(isExpectedMacosHelperProcessCommand("/usr/bin/OrvikCli-old"));
  EXPECT_FALSE(isExpectedMacosHelperProcessCommand("orvikcli"));
}

}  // namespace
}  // namespace velmora::desktop
