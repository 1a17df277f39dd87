// Runs a command-line tool with a hard time budget and captured output.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/vpn/desktop/portable/desktop_tun_types.h"

namespace velmora::desktop {

// timeout - elapsed, less a fifth of the timeout when clean-up time is reserved; never negative.
std::chrono::microseconds _remainingProcessTime(std::chrono::microseconds timeout,
                                                std::chrono::microseconds elapsed,
                                                bool reserveCleanup = false);

inline constexpr std::chrono::seconds kProcessExitGrace{1};

// How a tool's output bytes become text. On POSIX both are UTF-8; on Windows the system code page
// is the ANSI code page the console tools write when their output is a pipe.
enum class ProcessOutputEncoding { utf8, systemCodePage };

// Starts `executable` directly (PATH lookup, no shell, inherited environment), collects both
// outputs and answers `exited` or, when the budget ran out, `timedOut` with the output collected
// so far; a tool that does not end is terminated and then killed. UTF-8 decodes leniently
// (invalid bytes become U+FFFD); bytes the system code page cannot decode mark
// `outputReadFailed`. Throws ProcessStartError only when the tool cannot be started.
DesktopTunProcessResult runDesktopTunProcess(
    const std::string& executable, const std::vector<std::string>& arguments,
    std::chrono::microseconds timeout, bool strictBudget = true,
    ProcessOutputEncoding encoding = ProcessOutputEncoding::utf8);

#ifdef _WIN32
// `bytes` in Windows code page `codePage` as UTF-8; nothing when a byte sequence is invalid there.
std::optional<std::string> decodeCodePage(std::string_view bytes, unsigned codePage);
#endif

}  // namespace velmora::desktop
