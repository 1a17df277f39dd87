/*
 * Classifies the service's refusal codes; 40041 and 40045 count as membership refusals but give no
 * level.
 */
#include "core/vpn/membership_gating.h"

namespace velmora {

bool isMembershipPermission(int code) { return code >= 40041 && code <= 40045; }

std::optional<int> membershipLevelFor(int code) {
  switch (code) {
    case 40042:
      return 200;
    case 40043:
      return 400;
    case 40044:
      return 100;
    default:
      return std::nullopt;
  }
}

}  // namespace velmora
