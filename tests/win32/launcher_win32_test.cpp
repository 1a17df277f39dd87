// The launcher channel's Win32 side: the file checks, the helper's binary type, process image
// names, the port's owner, ShellExecuteExW "runas" against the stand-in helper, and the channel
// as the runner registers it.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <gtest/gtest.h>

#include "core/vpn/desktop/portable/launcher_channel.h"
#include "core/vpn/desktop/portable/method_channel.h"
#include "core/vpn/desktop/portable/text_util.h"
#include "fixtures.h"
#include "runner_start_win32.h"
#include "tunnel_helper_channel_win32.h"
#include "win32_support.h"

namespace velmora::runner::win32 {
namespace {

using desktop::ChannelValue;
using win32test::wide;

std::string fixture(const std::string& name) {
  std::string path = desktop::test::fixturePath(name);
  for (auto& c : path)
    if (c == '/') c = '\\';
  return path;
}

bool samePath(const std::wstring& a, const std::wstring& b) {
  return ::_wcsicmp(desktop::normalizeWindowsPathLexically(a).c_str(),
                    desktop::normalizeWindowsPathLexically(b).c_str()) == 0;
}

ChannelValue request(const std::string& workingDirectory) {
  return ChannelValue::fromMap({{"workingDirectory", ChannelValue::fromString(workingDirectory)}});
}

std::string text(const ChannelValue& reply, const char* key) {
  const auto* v = reply.find(key);
  return v ? v->string : "<absent>";
}

std::int64_t code(const ChannelValue& reply) {
  const auto* v = reply.find("errorCode");
  return v ? v->integer : 0;
}

TEST(Win32LauncherCalls, FilesDirectoriesAndBinaryType) {
  win32test::TempDir dir;
  win32test::copyFile(fixture("pe_i386.bin"), dir.file("i386.exe"));
  win32test::writeFile(dir.file("text.exe"), "not a program\n");
  const struct {
    const char* name;
    std::string path;
    bool regular, directory, x64;
  } cases[] = {
      {"the stand-in helper", win32test::standInHelper(), true, false, true},
      {"a 32-bit program", dir.file("i386.exe"), true, false, false},
      {"a text file named .exe", dir.file("text.exe"), true, false, false},
      {"a folder", dir.path(), false, true, false},
      {"nothing", dir.file("missing.exe"), false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isRegularFile(wide(c.path)), c.regular);
    EXPECT_EQ(isDirectory(wide(c.path)), c.directory);
    EXPECT_EQ(isX64Executable(wide(c.path)), c.x64);
  }
}

TEST(Win32LauncherCalls, ModuleAndProcessImagePaths) {
  const std::wstring module = runnerModulePath();
  ASSERT_FALSE(module.empty());
  EXPECT_TRUE(desktop::isWindowsAbsolutePath(module));
  EXPECT_TRUE(samePath(desktop::helperPathFromModulePath(module),
                       wide(win32test::binDirectory() + "\\OrvikCli.exe")));
  EXPECT_TRUE(samePath(processImagePath(::GetCurrentProcessId()), module));

  // The idle process cannot be opened: no image name, so never taken for the helper.
  EXPECT_EQ(processImagePath(0), L"");
}

// The owner the table reports for `port`, straight from GetExtendedTcpTable.
std::optional<DWORD> tableOwner(std::uint16_t port) {
  DWORD size = 0;
  ::GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
  std::vector<unsigned char> buffer(size + 4096);
  size = static_cast<DWORD>(buffer.size());
  if (::GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER,
                            0) != NO_ERROR) {
    return std::nullopt;
  }
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    if (::ntohs(static_cast<u_short>(table->table[i].dwLocalPort)) == port) {
      return table->table[i].dwOwningPid;
    }
  }
  return std::nullopt;
}

TEST(Win32LauncherCalls, AListenersOwnerIsFoundWithItsImage) {
  EXPECT_EQ(findIpv4Listener(win32test::freeLoopbackPort()), std::nullopt);

  win32test::LoopbackListener listener;
  if (tableOwner(listener.port()) == DWORD{0}) {
    GTEST_SKIP() << "Wine limit: GetExtendedTcpTable reports owner PID 0 for every listener";
  }
  const auto owner = findIpv4Listener(listener.port());
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->pid, ::GetCurrentProcessId());
  EXPECT_TRUE(samePath(owner->imagePath, runnerModulePath()));
}

class StartTunnelHelperWin32 : public testing::Test {
 protected:
  void SetUp() override {
    helper_ = base_.file("bin\\OrvikCli.exe");
    work_ = base_.file("work dir");
    ::CreateDirectoryW(wide(base_.file("bin")).c_str(), nullptr);
    ops_ = launcherOps();
    ops_.helperPath = [this] { return wide(helper_); };
  }

  ChannelValue start() { return desktop::handleStartTunnelHelper(request(work_), ops_); }

  win32test::TempDir base_;
  std::string helper_;
  std::string work_;
  desktop::TunnelHelperLauncherOps ops_;
};

TEST_F(StartTunnelHelperWin32, StartsTheHelperWithItsArgumentsInTheWorkingDirectory) {
  win32test::copyFile(win32test::standInHelper(), helper_);
  ::CreateDirectoryW(wide(work_).c_str(), nullptr);
  win32test::ScopedEnvironment env("VELMORA_STAND_IN_RECORD", base_.file("record"));

  const auto reply = start();
  EXPECT_EQ(text(reply, "status"), "started");
  EXPECT_EQ(reply.find("message"), nullptr);
  EXPECT_EQ(reply.find("errorCode"), nullptr);

  const auto record = win32test::waitForRecord(base_.file("record"));
  ASSERT_TRUE(record) << "the helper never ran";
  const std::vector<std::string> expected = {
      "-D",          work_, "tunnel", "install", "--auth-token-file", work_ + "\\tunnel-auth-token",
      "cwd=" + work_};
  EXPECT_EQ(*record, expected);
}

TEST_F(StartTunnelHelperWin32, RefusalsInTheirOrder) {
  const struct {
    const char* name;
    std::string helperFrom;  // empty: no helper
    bool workExists;
    const char* status;
    const char* message;
    std::int64_t errorCode;
  } cases[] = {
      {"helper missing", "", true, "missing", "Windows TUN helper is missing", 2},
      {"a 32-bit helper", fixture("pe_i386.bin"), true, "failed", "Windows TUN helper is not x64",
       193},
      {"a helper that is no program", fixture("route_print_plain.txt"), true, "failed",
       "Windows TUN helper is not x64", 193},
      // The helper's checks come before the working directory's.
      {"a 32-bit helper, no working directory", fixture("pe_i386.bin"), false, "failed",
       "Windows TUN helper is not x64", 193},
      {"working directory missing", win32test::standInHelper(), false, "failed",
       "workingDirectory does not exist", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::DeleteFileW(wide(helper_).c_str());
    ::RemoveDirectoryW(wide(work_).c_str());
    if (!c.helperFrom.empty()) win32test::copyFile(c.helperFrom, helper_);
    if (c.workExists) ::CreateDirectoryW(wide(work_).c_str(), nullptr);
    const auto reply = start();
    EXPECT_EQ(text(reply, "status"), c.status);
    EXPECT_EQ(text(reply, "message"), c.message);
    EXPECT_EQ(code(reply), c.errorCode);
  }
}

TEST(StartElevatedWin32, AFileThatCannotStartGivesTheSystemError) {
  win32test::TempDir dir;
  const auto result = startElevated(wide(dir.file("missing.exe")), L"-D x", wide(dir.path()));
  EXPECT_FALSE(result.started);
  EXPECT_EQ(result.error, static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
}

TEST(TunnelHelperChannelWin32, TheApplicationsCallReachesTheWin32Checks) {
  ASSERT_FALSE(isRegularFile(wide(win32test::binDirectory() + "\\OrvikCli.exe")))
      << "the test needs no helper beside the test program";
  win32test::TempDir work;
  desktop::MethodChannelRegistry channels;
  {
    TunnelHelperChannel channel(channels);
    // The helper is looked for beside the running program, never in the working directory.
    win32test::copyFile(win32test::standInHelper(), work.file("OrvikCli.exe"));
    EXPECT_EQ(
        desktop::startTunnelHelperOverChannel(channels, work.path()),
        (desktop::DesktopTunHelperLaunchResult{desktop::DesktopTunHelperLaunchStatus::missing,
                                               "Windows TUN helper is missing", std::nullopt}));
    const auto invalid = channels.call(desktop::kTunnelHelperChannelName, "startTunnelHelper",
                                       request("relative\\dir"));
    EXPECT_EQ(text(invalid.value, "message"), "workingDirectory is invalid");
    EXPECT_EQ(channels.call(desktop::kTunnelHelperChannelName, "stopTunnelHelper", {}).kind,
              desktop::MethodChannelReply::Kind::notImplemented);
  }
  EXPECT_EQ(channels.call(desktop::kTunnelHelperChannelName, "startTunnelHelper", {}).kind,
            desktop::MethodChannelReply::Kind::noHandler)
      << "released with the channel";
}

TEST(RunnerStartWin32, ArgumentsAndWindowRect) {
  // The stand-in reports what entryPointArguments gave it.
  win32test::TempDir dir;
  win32test::ScopedEnvironment env("VELMORA_STAND_IN_RECORD", dir.file("record"));
  const std::wstring line = L"\"" + wide(win32test::standInHelper()) +
                            L"\" --exit 0 \"two words\" \"\" \x4e2d\x6587 a\\\\\\\"b";
  std::wstring mutableLine = line;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(::CreateProcessW(nullptr, mutableLine.data(), nullptr, nullptr, FALSE,
                               CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info));
  ::WaitForSingleObject(info.hProcess, 10'000);
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  const auto record = win32test::waitForRecord(dir.file("record"));
  ASSERT_TRUE(record);
  ASSERT_GE(record->size(), 6u);
  EXPECT_EQ((std::vector<std::string>(record->begin(), record->begin() + 6)),
            (std::vector<std::string>{"--exit", "0", "two words", "", "\xE4\xB8\xAD\xE6\x96\x87",
                                      "a\\\"b"}));

  const unsigned dpi = monitorDpiAt(kEngineWindowLogicalRect.x, kEngineWindowLogicalRect.y);
  EXPECT_GE(dpi, 96u);
  EXPECT_EQ(initialWindowRect(kEngineWindowLogicalRect), scaleToDpi(kEngineWindowLogicalRect, dpi));
}

}  // namespace
}  // namespace velmora::runner::win32
