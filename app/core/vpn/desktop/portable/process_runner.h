// Runs a command-line tool with a hard time budget and captured output.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/vpn/desktop/portable/desktop_tun_types.h"

namespace velmora::desktop {

// timeout - elapsed, less a fifth of the timeout when clean-up time is reserved; never negative.
std::chrono::microseconds _remainingProcessTime(std::chrono::microseconds timeout,
                                                std::chrono::microseconds elapsed,
                                                bool reserveCleanup = false);

inline constexpr std::chrono::seconds kProcessExitGrace{1};

// Starts `executable` directly (PATH lookup, no shell, inherited environment), collects both
// outputs as UTF-8 (invalid bytes become U+FFFD) and answers `exited` or, when the budget ran
// out, `timedOut` with the output collected so far; a tool that does not end is terminated and
// then killed. Throws ProcessStartError only when the tool cannot be started. POSIX only.
DesktopTunProcessResult runDesktopTunProcess(const std::string& executable,
                                             const std::vector<std::string>& arguments,
                                             std::chrono::microseconds timeout,
                                             bool strictBudget = true);

}  // namespace velmora::desktop
