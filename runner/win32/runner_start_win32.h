// The Windows start path of the program as far as it needs no UI engine: the entry point's
// arguments, the first window's rectangle at its monitor's DPI, and the tunnel-helper launcher
// channel, registered on the method-channel host the engine offers (in process: a
// MethodChannelRegistry that the application calls).
#pragma once

#include <string>
#include <vector>

#include "core/vpn/desktop/portable/method_channel.h"
#include "runner_logic.h"

namespace velmora::runner::win32 {

// GetCommandLineW split by CommandLineToArgvW, the program dropped, each argument UTF-8 (one
// that is not valid UTF-16 becomes ""); empty when the split fails.
std::vector<std::string> entryPointArguments();

// The DPI of the monitor nearest to a point; 96 when it cannot be read.
unsigned monitorDpiAt(int x, int y);

// The window's rectangle in device pixels: `logical` scaled by the DPI of the monitor nearest to
// its origin.
Rect initialWindowRect(const Rect& logical);

inline constexpr Rect kEngineWindowLogicalRect{10, 10, 400, 740};

using desktop::MethodCallHandler;
using desktop::MethodChannelHost;

// Owns the "com.velmora.vpn/desktop_tun" handler for its lifetime: created after the plug-ins
// are registered, released before the view it serves.
class TunnelHelperChannel {
 public:
  explicit TunnelHelperChannel(MethodChannelHost& host);
  ~TunnelHelperChannel();
  TunnelHelperChannel(const TunnelHelperChannel&) = delete;
  TunnelHelperChannel& operator=(const TunnelHelperChannel&) = delete;

 private:
  MethodChannelHost& host_;
};

}  // namespace velmora::runner::win32
