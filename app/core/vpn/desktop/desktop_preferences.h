#pragma once

// Desktop choices that hold for every account, kept in the global preference store.

#include "core/storage/preferences.h"

namespace velmora::desktop {

// "Block traffic if the VPN drops unexpectedly": when the tunnel ends without an orderly stop
// (the application or the core died), the helper keeps traffic blocked until the user connects
// again or unblocks. Read at every connect; on unless the user turned it off.
inline constexpr const char* kKillSwitchKey = "desktop.killSwitch";

inline bool readKillSwitch(const Preferences& prefs) {
  return prefs.getBool(QString::fromLatin1(kKillSwitchKey)).value_or(true);
}

// "Allow local network": while the tunnel stands (or traffic is blocked) the helper's firewall
// still lets out traffic to the local network (printers, file shares), DNS excepted. Read at
// every connect, and applied at once to a tunnel that stands; on unless the user turned it off.
inline constexpr const char* kAllowLocalNetworkKey = "desktop.allowLocalNetwork";

inline bool readAllowLocalNetwork(const Preferences& prefs) {
  return prefs.getBool(QString::fromLatin1(kAllowLocalNetworkKey)).value_or(true);
}

}  // namespace velmora::desktop
