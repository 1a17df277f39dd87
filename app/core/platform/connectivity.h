#pragma once

#include <optional>

namespace velmora {

// Offline when the system reports no network; otherwise when the service did not answer.
inline bool computeOffline(std::optional<bool> systemOnline, bool apiReachable) {
  if (systemOnline.has_value() && !*systemOnline) return true;
  return !apiReachable;
}

}  // namespace velmora
