// The membership tab's rules that need no screen: swipes between groups, when the purchase dock
// floats, and how wide plan tiles are.
#include <gtest/gtest.h>

#include "features/membership/membership_view_model.h"

namespace velmora {
namespace {

TEST(TierSwipe, CountsFarOrFastDragsOnly) {
  struct Case {
    double distance;
    double velocity;
    int step;
  };
  const Case cases[] = {
      {40, 100, 0},    // slow and short
      {40, 500, -1},   // the same drag flung: the previous group
      {-40, -500, 1},  // flung the other way: the next group
      {17, 2000, 0},   // too short however fast
      {18, 450, -1},   // both limits reached
      {18, 449, 0},    //
      {56, 0, -1},     // far enough without speed
      {-56, 0, 1},     //
      {0, 0, 0},       // a tap
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tierSwipeStep(c.distance, c.velocity), c.step) << c.distance << " at " << c.velocity;
  }
}

TEST(PurchaseDock, FloatsWhenItsSlotLeavesTheVisibleBand) {
  struct Case {
    const char* name;
    double top, height, header, page;
    bool floats;
  };
  const Case cases[] = {
      {"inside", 300, 80, 60, 700, false},
      {"just fits at the bottom", 620, 80, 60, 700, false},
      {"runs past the bottom", 621, 80, 60, 700, true},
      {"under the pinned header", 40, 80, 60, 700, true},
      {"no header", 0, 80, 0, 700, false},
      {"header below the page counts as the page's end", 650, 80, 900, 700, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dockFloats(c.top, c.height, c.header, c.page), c.floats) << c.name;
  }
}

TEST(PlanTiles, UpToThreeShareTheWidthAndMoreScroll) {
  // Two plans on a wide window share it, within the widest tile.
  EXPECT_DOUBLE_EQ(planTileWidth(400, 2, 1), 196);
  EXPECT_FALSE(planRowScrolls(400, 2, 1));
  // Four plans take three tile widths; the fourth scrolls in.
  EXPECT_DOUBLE_EQ(planTileWidth(600, 4, 1), (600 - 16) / 3.0);
  EXPECT_TRUE(planRowScrolls(600, 4, 1));
  // A narrow window keeps tiles readable; a large text size widens the limits.
  EXPECT_DOUBLE_EQ(planTileWidth(200, 3, 1), 88);
  EXPECT_TRUE(planRowScrolls(200, 3, 1));
  EXPECT_DOUBLE_EQ(planTileWidth(2000, 1, 1.5), 330);
  EXPECT_FALSE(planRowScrolls(2000, 1, 1.5));
}

}  // namespace
}  // namespace velmora
