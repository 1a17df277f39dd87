#include "runner_start_win32.h"

// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <shellscalingapi.h>
// clang-format on

#include "core/vpn/desktop/portable/launcher_channel.h"
#include "tunnel_helper_channel_win32.h"

namespace velmora::runner::win32 {

std::vector<std::string> entryPointArguments() {
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!argv) return {};
  std::vector<std::u16string> wide;
  for (int i = 0; i < count; ++i) {
    // wchar_t is a UTF-16 unit on Windows.
    const std::wstring_view a(argv[i]);
    wide.emplace_back(a.begin(), a.end());
  }
  ::LocalFree(argv);
  return argumentsFromUtf16(wide);
}

unsigned monitorDpiAt(int x, int y) {
  const HMONITOR monitor = ::MonitorFromPoint(POINT{x, y}, MONITOR_DEFAULTTONEAREST);
  UINT dpiX = 0;
  UINT dpiY = 0;
  if (!monitor || ::GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpiX, &dpiY) != S_OK ||
      dpiX == 0) {
    return USER_DEFAULT_SCREEN_DPI;
  }
  return dpiX;
}

Rect initialWindowRect(const Rect& logical) {
  return scaleToDpi(logical, monitorDpiAt(logical.x, logical.y));
}

TunnelHelperChannel::TunnelHelperChannel(MethodChannelHost& host) : host_(host) {
  host_.setMethodCallHandler(desktop::kTunnelHelperChannelName, handleTunnelHelperChannelCall);
}

TunnelHelperChannel::~TunnelHelperChannel() {
  host_.setMethodCallHandler(desktop::kTunnelHelperChannelName, {});
}

}  // namespace velmora::runner::win32
