#include "core/vpn/desktop/portable/desktop_tun_types.h"
#include "core/vpn/desktop/portable/process_runner.h"

namespace velmora::desktop {

std::chrono::microseconds _remainingProcessTime(std::chrono::microseconds timeout,
                                                std::chrono::microseconds elapsed,
                                                bool reserveCleanup) {
  auto left = timeout - elapsed;
  // The reserve is a fifth of the whole timeout, not of what is left. With a 10 s timeout and 3 s
  // elapsed, 7 s less 2 s leaves 5 s; at 9 s elapsed the result would be -1 s and becomes zero.
  if (reserveCleanup) left -= std::chrono::microseconds(timeout.count() / 5);
  return left < std::chrono::microseconds::zero() ? std::chrono::microseconds::zero() : left;
}

const char* toString(DesktopTunPortOwner owner) {
  switch (owner) {
    case DesktopTunPortOwner::helper:
      return "helper";
    case DesktopTunPortOwner::other:
      return "other";
    case DesktopTunPortOwner::foreignHelper:
      return "foreignHelper";
    case DesktopTunPortOwner::unknown:
      break;
  }
  return "unknown";
}

const char* toString(DesktopTunProcessCompletion completion) {
  return completion == DesktopTunProcessCompletion::exited ? "exited" : "timedOut";
}

const char* toString(DesktopTunHelperLaunchStatus status) {
  switch (status) {
    case DesktopTunHelperLaunchStatus::started:
      return "started";
    case DesktopTunHelperLaunchStatus::alreadyRunning:
      return "alreadyRunning";
    case DesktopTunHelperLaunchStatus::missing:
      return "missing";
    case DesktopTunHelperLaunchStatus::cancelled:
      return "cancelled";
    case DesktopTunHelperLaunchStatus::failed:
      break;
  }
  return "failed";
}

}  // namespace velmora::desktop
