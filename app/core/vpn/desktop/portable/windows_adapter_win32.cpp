// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <thread>
#include <vector>

#include "core/vpn/desktop/portable/helper_launch.h"
#include "core/vpn/desktop/portable/launcher_channel.h"
#include "core/vpn/desktop/portable/process_runner.h"
#include "core/vpn/desktop/portable/text_util.h"
#include "core/vpn/desktop/portable/windows_adapter.h"

namespace velmora::desktop {
namespace {

constexpr DWORD kLongPathUnits = 32768;

// Winsock is started once per process and left running: the probe is called again and again.
bool winsockReady() {
  static const bool ready = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

}  // namespace

std::string windowsSystemTool(std::string_view name) {
  std::vector<wchar_t> buffer(MAX_PATH + 1);
  const UINT n = ::GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
  if (n == 0 || n >= buffer.size()) return {};
  const auto wide = utf8ToWide(std::string(name) + ".exe");
  if (!wide) return {};
  return wideToUtf8(joinWindowsPath(std::wstring_view(buffer.data(), n), *wide));
}

std::string windowsProgramDirectory() {
  std::vector<wchar_t> buffer(kLongPathUnits);
  const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), kLongPathUnits);
  // 0 is a failure; a full buffer means the name was cut short.
  if (n == 0 || n >= kLongPathUnits) return {};
  return wideToUtf8(helperDirectoryFromModulePath(std::wstring_view(buffer.data(), n)));
}

bool windowsLoopbackPortOpen(std::uint16_t port, std::chrono::milliseconds limit) {
  if (!winsockReady()) return false;
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return false;
  u_long nonBlocking = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = ::htons(port);
  addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  bool open = false;
  if (::ioctlsocket(s, FIONBIO, &nonBlocking) == 0) {
    if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      open = true;
    } else if (::WSAGetLastError() == WSAEWOULDBLOCK) {
      fd_set writable;
      fd_set failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      FD_SET(s, &failed);
      timeval wait{static_cast<long>(limit.count() / 1000),
                   static_cast<long>((limit.count() % 1000) * 1000)};
      int error = 0;
      int length = sizeof error;
      open = ::select(0, nullptr, &writable, &failed, &wait) == 1 && FD_ISSET(s, &writable) &&
             ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) == 0 &&
             error == 0;
    }
  }
  ::closesocket(s);  // at once: the probe is only a knock
  return open;
}

std::optional<std::string> readWindowsRouteTable() {
  const auto route = windowsSystemTool("route");
  if (route.empty()) return std::nullopt;
  try {
    const auto r = runDesktopTunProcess(route, {"print", "-4"}, std::chrono::seconds(2), false,
                                        ProcessOutputEncoding::systemCodePage);
    if (r.completion == DesktopTunProcessCompletion::exited && r.exitCode == 0) return r.stdoutText;
  } catch (const ProcessStartError&) {
  }
  return std::nullopt;
}

WindowsPortProbeEnvironment windowsPortProbeEnvironment(
    std::function<void(const std::string&)> log) {
  WindowsPortProbeEnvironment env;
  env.log = log ? std::move(log) : [](const std::string&) {};
  env.run = [](const std::string& tool, const std::vector<std::string>& arguments,
               std::chrono::microseconds timeout) {
    const auto program = windowsSystemTool(tool);
    if (program.empty()) throw ProcessStartError("no system directory");
    return runDesktopTunProcess(program, arguments, timeout, true,
                                ProcessOutputEncoding::systemCodePage);
  };
  env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return env;
}

DesktopTunPortOwner inspectWindowsPortOwner(std::uint16_t port,
                                            std::function<void(const std::string&)> log) {
  try {
    return probeWindowsTunPortOwner(port, windowsPortProbeEnvironment(std::move(log)));
  } catch (...) {
    return DesktopTunPortOwner::unknown;
  }
}

std::optional<std::string> exitWindowsHelper(const std::string& helperFile,
                                             const std::string& workingDirectory) {
  try {
    const auto r = runDesktopTunProcess(
        helperFile, buildTunnelHelperExitArguments(workingDirectory, DesktopTunPlatform::windows),
        std::chrono::seconds(5), false, ProcessOutputEncoding::systemCodePage);
    return interpretTunnelHelperExit(r);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

}  // namespace velmora::desktop
