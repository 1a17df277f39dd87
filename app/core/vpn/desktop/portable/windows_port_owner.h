// Who listens on the helper's control port, from the output of Windows' netstat and tasklist.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/vpn/desktop/portable/desktop_tun_types.h"

namespace velmora::desktop {

WindowsListenerResult parseWindowsListenerPids(std::string_view text, std::uint16_t port);
WindowsTaskResult parseWindowsTaskIdentity(std::string_view text, std::uint32_t pid);

// Fields of one tasklist CSV line ("a","b",...), or nothing when the line is not strict CSV.
std::optional<std::vector<std::string>> _parseTaskCsv(std::string_view line);

// Thrown by a process runner when the tool cannot be started at all.
class ProcessStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the probe needs from the outside world; injected so the 20-second budget is testable.
struct WindowsPortProbeEnvironment {
  std::function<void(const std::string&)> log;
  // Runs a tool with a time limit; throws when it cannot be started.
  std::function<DesktopTunProcessResult(const std::string& executable,
                                        const std::vector<std::string>& arguments,
                                        std::chrono::microseconds timeout)>
      run;
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<void(std::chrono::milliseconds)> sleep;
};

inline constexpr std::chrono::seconds kWindowsProbeBudget{20};
inline constexpr std::chrono::seconds kWindowsProbeStepLimit{5};
inline constexpr std::chrono::milliseconds kWindowsProbeRetryDelay{250};

DesktopTunPortOwner probeWindowsTunPortOwner(std::uint16_t port,
                                             const WindowsPortProbeEnvironment& env);

}  // namespace velmora::desktop
