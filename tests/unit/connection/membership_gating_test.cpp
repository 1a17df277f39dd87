// Membership gating: the refusal codes that open the prompt and the level each preselects.
#include <gtest/gtest.h>

#include "core/vpn/membership_gating.h"

namespace velmora {
namespace {

TEST(MembershipPermission, CodesAndLevels) {
  for (int code = 40040; code <= 40046; ++code) {
    EXPECT_EQ(isMembershipPermission(code), code >= 40041 && code <= 40045) << code;
  }
  EXPECT_EQ(membershipLevelFor(40041), std::nullopt);
  EXPECT_EQ(membershipLevelFor(40042), 200);
  EXPECT_EQ(membershipLevelFor(40043), 400);
  EXPECT_EQ(membershipLevelFor(40044), 100);
  EXPECT_EQ(membershipLevelFor(40045), std::nullopt);
}

}  // namespace
}  // namespace velmora
