/*
 * Checks the Windows launcher logic on plain data: command-line quoting, path rules, and the
 * ordered checks that decide which reply a start request gets. `splitCommandLine` undoes the
 * quoting, so the parameter test compares what the helper would receive and not only the text.
 * `FakeSystem` answers file, port and start queries through callbacks and records each elevated
 * start. `request` wraps a directory as the channel argument, and `decode` turns the reply into a
 * comparable `Reply`.
 */
#include "core/vpn/desktop/portable/launcher_channel.h"

#include <gtest/gtest.h>

#include <set>

#include "core/vpn/desktop/portable/text_util.h"

namespace velmora::desktop {
namespace {

// The system's own splitting of a command line into arguments (as the helper's C runtime does
// it): 2n backslashes before a quote give n and toggle quoting, 2n+1 give n and a literal quote.
std::vector<std::wstring> splitCommandLine(const std::wstring& line) {
  std::vector<std::wstring> args;
  std::wstring current;
  // `any` tells an empty argument from none at all: a pair of quotes sets it and so yields an
  // empty string, while repeated blanks between arguments add nothing.
  bool inQuotes = false, any = false;
  for (std::size_t i = 0; i < line.size();) {
    const wchar_t c = line[i];
    if (c == L'\\') {
      // The whole run is counted first, because its meaning depends on whether a quote follows.
      // Without one, as in C:\W, the backslashes are copied unchanged.
      std::size_t n = 0;
      while (i < line.size() && line[i] == L'\\') ++n, ++i;
      if (i < line.size() && line[i] == L'"') {
        current.append(n / 2, L'\\');
        // An odd count consumes the quote here as a literal. With an even count `i` stays on the
        // quote, and the next pass toggles quoting. Three backslashes and a quote thus give one
        // backslash and a quote.
        if (n % 2) {
          current.push_back(L'"');
          ++i;
        }
      } else {
        current.append(n, L'\\');
      }
      any = true;
    } else if (c == L'"') {
      inQuotes = !inQuotes;
      any = true;
      ++i;
    } else if (c == L' ' && !inQuotes) {
      if (any) args.push_back(current);
      current.clear();
      any = false;
      ++i;
    } else {
      // A blank inside quotes also lands here, which keeps D:\Program Data\Velmora in one
      // argument.
      current.push_back(c);
      any = true;
      ++i;
    }
  }
  // The last argument has no blank after it, so it has to be added here.
  if (any) args.push_back(current);
  return args;
}

TEST(BuildTunnelHelperParameters, HelperReceivesTheArgumentsAsWritten) {
  const struct {
    std::wstring directory;
    std::vector<std::wstring> arguments;
  } cases[] = {
      {L"C:\\W",
       {L"-D", L"C:\\W", L"tunnel", L"install", L"--auth-token-file", L"C:\\W\\tunnel-auth-token"}},
      // A trailing backslash would otherwise escape the closing quote and swallow the rest.
      {L"C:\\W\\\\",
       {L"-D", L"C:\\W\\\\", L"tunnel", L"install", L"--auth-token-file",
        L"C:\\W\\tunnel-auth-token"}},
      {L"C:\\",
       {L"-D", L"C:\\", L"tunnel", L"install", L"--auth-token-file", L"C:\\tunnel-auth-token"}},
      {L"D:\\Program Data\\Velmora",
       {L"-D", L"D:\\Program Data\\Velmora", L"tunnel", L"install", L"--auth-token-file",
        L"D:\\Program Data\\Velmora\\tunnel-auth-token"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(wideToUtf8(c.directory));
    // Building and then splitting must give back the same list, which catches quoting that looks
    // plausible but is parsed differently.
    EXPECT_EQ(splitCommandLine(buildTunnelHelperParameters(c.directory)), c.arguments);
  }
  // Pins the literal text too, including the quotes around paths that contain no blank.
  EXPECT_EQ(buildTunnelHelperParameters(L"C:\\W"),
            L"-D \"C:\\W\" tunnel install --auth-token-file \"C:\\W\\tunnel-auth-token\"");
}

// Absolute means a drive letter with a separator after it, or two separators followed by a name.
// C:dir depends on the current directory of the drive and \W on the current drive, so both are
// refused, and 1:\W has no drive letter.
TEST(WindowsPaths, AbsoluteRule) {
  const std::vector<std::pair<std::wstring, bool>> cases = {
      {L"C:\\W", true},        {L"c:/w", true},           {L"\\\\server\\share", true},
      {L"\\\\?\\C:\\W", true}, {L"//server/share", true}, {L"C:", false},
      {L"C:dir", false},       {L"\\W", false},           {L"/W", false},
      {L"W\\x", false},        {L"\\\\", false},          {L"\\\\\\x", false},
      {L"1:\\W", false},
  };
  for (const auto& [path, absolute] : cases) {
    SCOPED_TRACE(wideToUtf8(path));
    EXPECT_EQ(isWindowsAbsolutePath(path), absolute);
  }
}

// Parent parts are resolved in the text and cannot climb above a drive root, so C:\..\..\App
// becomes C:\App. A relative path keeps the surplus instead: a\..\..\b becomes ..\b.
TEST(WindowsPaths, LexicalNormalForm) {
  const std::vector<std::pair<std::wstring, std::wstring>> cases = {
      {L"C:\\App\\OrvikCli.exe", L"C:\\App\\OrvikCli.exe"},
      {L"C:/App//bin/../OrvikCli.exe", L"C:\\App\\OrvikCli.exe"},
      {L"C:\\App\\.\\OrvikCli.exe", L"C:\\App\\OrvikCli.exe"},
      {L"C:\\App\\\\\\", L"C:\\App"},
      {L"C:\\..\\..\\App", L"C:\\App"},
      {L"C:\\", L"C:\\"},
      {L"\\\\server\\share\\..\\x", L"\\\\server\\x"},
      {L"\\\\?\\C:\\App\\..\\x", L"\\\\?\\C:\\x"},
      {L"a\\..\\..\\b", L"..\\b"},
      {L".\\", L"."},
  };
  for (const auto& [path, normal] : cases) {
    SCOPED_TRACE(wideToUtf8(path));
    EXPECT_EQ(normalizeWindowsPathLexically(path), normal);
  }
}

TEST(WindowsPaths, HelperBesideTheRunner) {
  EXPECT_EQ(helperDirectoryFromModulePath(L"C:\\Program Files\\Velmora\\velmora.exe"),
            L"C:\\Program Files\\Velmora");
  // Doubled separators before the file name go away together with it.
  EXPECT_EQ(helperDirectoryFromModulePath(L"C:\\App\\\\velmora.exe"), L"C:\\App");
  EXPECT_EQ(helperPathFromModulePath(L"C:\\App\\velmora.exe"), L"C:\\App\\OrvikCli.exe");
  // Without the runner's own directory the helper is not looked for relative to anything.
  EXPECT_EQ(helperPathFromModulePath(L""), L"");
  EXPECT_EQ(helperPathFromModulePath(L"velmora.exe"), L"");
}

// The system as the launcher sees it, with a record of what it was asked.
struct FakeSystem {
  // The defaults describe a machine on which the start succeeds: helper present and x64, directory
  // present, no listener on the port. A case changes just the parts it needs.
  std::wstring helper = L"C:\\App\\OrvikCli.exe";
  std::set<std::wstring> files{L"C:\\App\\OrvikCli.exe"};
  bool x64 = true;
  std::set<std::wstring> directories{L"C:\\Users\\a\\Velmora"};
  std::optional<PortListenerInfo> listener;
  ElevatedStartResult start{true, 0};
  // One entry for each elevated start, so the size tells whether the user would have been
  // prompted.
  std::vector<std::wstring> startCalls;

  // The callbacks capture `this` and read the fields when they are called. The fake must therefore
  // stay in place for as long as the returned operations are used.
  TunnelHelperLauncherOps ops() {
    TunnelHelperLauncherOps o;
    o.helperPath = [this] { return helper; };
    o.isRegularFile = [this](const std::wstring& p) { return files.count(p) > 0; };
    o.isX64Executable = [this](const std::wstring&) { return x64; };
    o.isDirectory = [this](const std::wstring& p) { return directories.count(p) > 0; };
    o.findPortListener = [this](std::uint16_t port) {
      EXPECT_EQ(port, 18120);
      return listener;
    };
    o.startElevated = [this](const std::wstring& file, const std::wstring& params,
                             const std::wstring& dir) {
      // The three values are joined with bars so that one comparison covers file, parameters and
      // working directory.
      startCalls.push_back(file + L"|" + params + L"|" + dir);
      return start;
    };
    return o;
  }
};

ChannelValue request(ChannelValue directory) {
  return ChannelValue::fromMap({{"workingDirectory", std::move(directory)}});
}
ChannelValue request(const char* directory) { return request(ChannelValue::fromString(directory)); }

struct Reply {
  std::string status;
  std::optional<std::string> message;
  std::optional<std::int64_t> code;
  bool operator==(const Reply&) const = default;
};
// Makes failed comparisons readable; an absent message or code is printed as a dash.
std::ostream& operator<<(std::ostream& os, const Reply& r) {
  return os << r.status << " / " << r.message.value_or("-") << " / "
            << (r.code ? std::to_string(*r.code) : "-");
}

// Keys absent from the map stay nullopt, so an expected nullopt also checks that the reply leaves
// the key out.
Reply decode(const ChannelValue& v) {
  Reply r;
  EXPECT_TRUE(v.isMap());
  if (const auto* s = v.find("status")) r.status = s->string;
  if (const auto* m = v.find("message")) r.message = m->string;
  if (const auto* c = v.find("errorCode")) r.code = c->integer;
  return r;
}

// Cases that break two things at once show which error wins. With C:\Nowhere as the directory, an
// absent helper gives missing and a 32-bit one gives not x64; the absent directory is reported
// once the helper has passed both checks.
TEST(StartTunnelHelper, ChecksInOrder) {
  const Reply required{"failed", "workingDirectory is required", std::nullopt};
  const Reply invalid{"failed", "workingDirectory is invalid", std::nullopt};
  const Reply missing{"missing", "Windows TUN helper is missing", 2};
  const Reply notX64{"failed", "Windows TUN helper is not x64", 193};
  const Reply noDirectory{"failed", "workingDirectory does not exist", 3};
  const Reply occupied{"failed", "Port 18120 is already occupied", 183};
  const char* kDir = "C:\\Users\\a\\Velmora";

  struct Case {
    const char* name;
    ChannelValue argument;
    std::function<void(FakeSystem&)> setup;
    Reply expected;
    // Whether the elevated start was reached. Refusals and the already-running reply must not
    // raise a prompt.
    bool prompted;
  };
  // The NUL case passes an explicit length of 6, since a plain literal would end after C:\W and
  // count as a valid absolute path.
  const std::vector<Case> cases = {
      {"no argument", ChannelValue::null(), {}, required, false},
      {"list argument",
       ChannelValue::fromList({ChannelValue::fromString(kDir)}),
       {},
       required,
       false},
      {"map without the key",
       ChannelValue::fromMap({{"dir", ChannelValue::fromString(kDir)}}),
       {},
       required,
       false},
      {"number", request(ChannelValue::fromInt(7)), {}, invalid, false},
      {"empty", request(""), {}, invalid, false},
      {"relative", request("Velmora\\data"), {}, invalid, false},
      {"drive-relative", request("C:Velmora"), {}, invalid, false},
      {"quote", request("C:\\Users\\a\"\\Velmora"), {}, invalid, false},
      {"invalid UTF-8", request("C:\\Users\\\xC3\x28"), {}, invalid, false},
      {"embedded NUL",
       request(ChannelValue::fromString(std::string("C:\\W\0x", 6))),
       {},
       invalid,
       false},
      // The helper checks come before the directory check.
      {"helper missing and directory missing", request("C:\\Nowhere"),
       [](FakeSystem& s) { s.files.clear(); }, missing, false},
      {"runner directory unknown", request(kDir), [](FakeSystem& s) { s.helper.clear(); }, missing,
       false},
      {"32-bit helper", request("C:\\Nowhere"), [](FakeSystem& s) { s.x64 = false; }, notX64,
       false},
      {"directory missing", request("C:\\Nowhere"), {}, noDirectory, false},
      {"helper already runs, other case and spelling",
       request(kDir),
       [](FakeSystem& s) {
         // Paths are compared in normal form and without case: bin\.. cancels out, leaving the
         // same path as C:\App\OrvikCli.exe. A helper that already runs is no error, so neither
         // message nor code is returned.
         s.listener = PortListenerInfo{4242, L"c:\\app\\bin\\..\\ORVIKCLI.EXE"};
       },
       {"alreadyRunning", std::nullopt, std::nullopt},
       false},
      {"same name elsewhere", request(kDir),
       [](FakeSystem& s) {
         // The full path decides and not the file name, so the same name in another directory
         // counts as a stranger on the port.
         s.listener = PortListenerInfo{4242, L"C:\\Temp\\OrvikCli.exe"};
       },
       occupied, false},
      {"owner not readable", request(kDir),
       [](FakeSystem& s) {
         // An empty path means the owner could not be identified, and it is not assumed to be the
         // helper.
         s.listener = PortListenerInfo{4242, L""};
       },
       occupied, false},
      {"started", request(kDir), {}, {"started", std::nullopt, std::nullopt}, true},
      {"declined",
       request(kDir),
       [](FakeSystem& s) {
         s.start = {false, 1223};
       },
       {"cancelled", "Administrator authorization was cancelled", 1223},
       true},
      {"start failed",
       request(kDir),
       [](FakeSystem& s) {
         s.start = {false, 5};
       },
       {"failed", "Unable to start Windows TUN helper", 5},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system;
    // Calling an empty `std::function` throws, so cases without a setup skip this step.
    if (c.setup) c.setup(system);
    EXPECT_EQ(decode(handleStartTunnelHelper(c.argument, system.ops())), c.expected);
    EXPECT_EQ(system.startCalls.size(), c.prompted ? 1u : 0u);
  }
}

TEST(StartTunnelHelper, ElevatedStartGetsHelperParametersAndDirectory) {
  FakeSystem system;
  // The fake compares directory names as exact strings, so the spelling with the trailing
  // backslash has to be added.
  system.directories.insert(L"C:\\Users\\a\\Velmora\\");
  handleStartTunnelHelper(request("C:\\Users\\a\\Velmora\\"), system.ops());
  ASSERT_EQ(system.startCalls.size(), 1u);
  // The trailing backslash is doubled inside the quoted parameter, whereas the working directory
  // after the last bar keeps a single one.
  EXPECT_EQ(
      system.startCalls[0],
      L"C:\\App\\OrvikCli.exe|-D \"C:\\Users\\a\\Velmora\\\\\" tunnel install "
      L"--auth-token-file \"C:\\Users\\a\\Velmora\\tunnel-auth-token\"|C:\\Users\\a\\Velmora\\");
}

TEST(StartTunnelHelper, OtherMethodsAreNotImplemented) {
  FakeSystem system;
  // The result only tells whether the method is known. C:\W is not among the fake's directories,
  // so the second call is handled even though the start itself is refused.
  EXPECT_FALSE(handleTunnelHelperMethod("stopTunnelHelper", request("C:\\W"), system.ops()));
  EXPECT_TRUE(handleTunnelHelperMethod("startTunnelHelper", request("C:\\W"), system.ops()));
}

}  // namespace
}  // namespace velmora::desktop
