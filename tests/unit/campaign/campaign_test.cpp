// Reading the advertised campaign (which cards may show, their size and identity, what may be
// opened) and where a card docks.
#include <gtest/gtest.h>

#include <optional>

#include "core/campaign/campaign_entry.h"

namespace velmora {
namespace {

Json parsed(const char* text) { return Json::parse(text); }

// A card needs both a show flag that is on and an icon with an absolute http or https address that
// has a host and no user name or password.
TEST(CampaignEntry, OnlyAPlainWebImageShowsTheCard) {
  struct Case {
    const char* data;
    bool visible;
  };
  // The flag may be a number or text, and spaces around the address are ignored. The last row is
  // not an object at all: reading it must give an invisible entry and not fail.
  const Case cases[] = {
      {R"({"show": 1, "icon": "https://cdn.example.test/a.png"})", true},
      {R"({"show": "1", "icon": " http://cdn.example.test/a.png "})", true},
      {R"({"show": true, "icon": "ftp://cdn.example.test/a.png"})", false},
      {R"({"show": true, "icon": "https://user:pw@cdn.example.test/a.png"})", false},
      {R"({"show": true, "icon": "https:///a.png"})", false},
      {R"({"show": true, "icon": "/relative/a.png"})", false},
      {R"({"show": 0, "icon": "https://cdn.example.test/a.png"})", false},
      {R"({"show": true})", false},
      {R"(["show"])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(CampaignEntry::fromJson(parsed(c.data)).visible(), c.visible);
  }
}

// Sizes are held within 32 to 120, and 64 replaces a value that is not a usable size.
TEST(CampaignEntry, SizesAreClampedAndOddValuesFallBack) {
  struct Case {
    const char* width;
    double expected;
  };
  // 500 is cut to 120 and 10 raised to 32, while a number in quotes still counts. Zero and
  // negative values are not raised to the minimum but fall back to 64, like text and null.
  const Case cases[] = {{"500", 120}, {"\"90\"", 90},   {"10", 32},  {"-3", 64},
                        {"0", 64},    {"\"wide\"", 64}, {"null", 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    // The width is pasted in as raw JSON, so the quotes in the table make it a string and null
    // stays a real null.
    const auto e = CampaignEntry::fromJson(
        Json::parse(std::string(R"({"width": )") + c.width + R"(, "height": 50})"));
    EXPECT_EQ(e.width, c.expected);
    // An odd width must not disturb the height beside it.
    EXPECT_EQ(e.height, 50);
  }
  // The tap area is at least 48 each way; a closable card has room for its close button.
  auto small = CampaignEntry::fromJson(parsed(R"({"width": 32, "height": 100, "closable": 1})"));
  // The width of 32 grows to the tap minimum of 48, then the close button adds 24 each way: 48 +
  // 24 = 72 and 100 + 24 = 124.
  EXPECT_EQ(small.cardSize(), QSizeF(72, 124));
  small.closable = false;
  EXPECT_EQ(small.cardSize(), QSizeF(48, 100));
}

TEST(CampaignEntry, IdentityAndOpening) {
  const AppConfig config;  // trusts no host of this test
  const BridgePolicy policy(config, false);
  const auto inner = CampaignEntry::fromJson(parsed(
      R"({"icon": "https://cdn.example.test/a.png", "url": "https://promo.example.test/x",
          "open_type": "inner"})"));
  // The identity joins the icon and the target address, so a change to either makes it a different
  // campaign.
  EXPECT_EQ(inner.identity(),
            QStringLiteral("https://cdn.example.test/a.png|https://promo.example.test/x"));
  EXPECT_FALSE(inner.external);
  EXPECT_FALSE(inner.canOpen(policy));  // an inner page needs a trusted host

  // Only the external flag is taken from the parsed type; the address stays the one just refused
  // as an inner page, so the flag alone makes the difference.
  for (const char* type : {"external", "browser"}) {
    auto e = inner;
    e.external = CampaignEntry::fromJson(Json{{"open_type", type}}).external;
    EXPECT_TRUE(e.canOpen(policy)) << type;
  }
  auto credentials = CampaignEntry::fromJson(
      parsed(R"({"url": "https://a:b@promo.example.test/x", "open_type": "browser"})"));
  // Opening in the browser needs no trusted host, but an address with a user name and password is
  // still refused.
  EXPECT_FALSE(credentials.canOpen(policy));
  const auto none =
      CampaignEntry::fromJson(parsed(R"({"icon": "https://cdn.example.test/a.png"})"));
  // A missing address is written as null in the identity, and there is nothing to open.
  EXPECT_EQ(none.identity(), QStringLiteral("https://cdn.example.test/a.png|null"));
  EXPECT_FALSE(none.canOpen(policy));
}

// The card keeps 8 from each edge, so in this area x is either 8 or 400 - 64 - 8 = 328, and y lies
// between 8 and 700 - 64 - 8 = 628.
TEST(CampaignDock, DocksToTheNearerEdgeClearOfTheObstacle) {
  const QSizeF area(400, 700);
  const QSizeF box(64, 64);
  const QRectF button(20, 300, 360, 48);  // grown by 8: y 292 .. 356
  struct Case {
    const char* name;
    QSizeF area;
    QPointF desired;
    std::optional<QRectF> obstacle;
    std::optional<QPointF> expected;
  };
  // At x 168 the card's centre is 168 + 32 = 200, exactly half the width, which goes right. Over
  // the button the choices are 292 - 64 = 228 above and 356 below: from 260 the way up is 32
  // against 96, from 330 the way down is 26 against 102. In the area 150 high the obstacle grows
  // to 22 .. 98; above would be -42 and below 98 is past the limit of 78. The smallest area that
  // fits is 64 + 2 * 8 = 80.
  const Case cases[] = {
      {"first placement docks right", area, campaignFirstPlacement(area, box), std::nullopt,
       QPointF(328, 612)},
      {"left half docks left", area, QPointF(100, 200), std::nullopt, QPointF(8, 200)},
      {"centre counts as right", area, QPointF(168, 200), std::nullopt, QPointF(328, 200)},
      {"clamped to the top", area, QPointF(300, -50), std::nullopt, QPointF(328, 8)},
      {"clamped to the bottom", area, QPointF(0, 900), std::nullopt, QPointF(8, 628)},
      {"no overlap keeps the point", area, QPointF(0, 100), button, QPointF(8, 100)},
      {"over the obstacle, nearer above", area, QPointF(0, 260), button, QPointF(8, 228)},
      {"over the obstacle, nearer below", area, QPointF(0, 330), button, QPointF(8, 356)},
      {"touching the grown edge is clear", area, QPointF(0, 228), button, QPointF(8, 228)},
      {"neither side fits", QSizeF(400, 150), QPointF(0, 40), QRectF(0, 30, 400, 60), std::nullopt},
      {"only below fits", QSizeF(400, 300), QPointF(0, 20), QRectF(0, 10, 400, 40), QPointF(8, 58)},
      {"too narrow", QSizeF(79, 700), QPointF(0, 0), std::nullopt, std::nullopt},
      {"too low", QSizeF(400, 79), QPointF(0, 0), std::nullopt, std::nullopt},
      {"just fits", QSizeF(80, 80), QPointF(0, 0), std::nullopt, QPointF(8, 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(campaignDock(c.area, box, c.desired, c.obstacle), c.expected);
  }
}

// With several controls the card leaves the one it would cover for the nearest spot beside any of
// them that covers none, and gives up only when no such spot is left.
TEST(CampaignDock, ClearOfEveryControl) {
  // All three controls reach under the right-hand column, x 328 to 392, so there only the vertical
  // position can clear them.
  const QSizeF area(400, 700);
  const QSizeF box(64, 64);
  const QRectF notice(20, 580, 360, 45);    // grown: 572 .. 633
  const QRectF routing(205, 485, 175, 48);  // grown: 477 .. 541
  const QRectF location(20, 348, 360, 83);  // grown: 340 .. 439
  struct Case {
    const char* name;
    QPointF desired;
    std::vector<QRectF> obstacles;
    std::optional<QPointF> expected;
  };
  // Above the notice is 572 - 64 = 508, which runs into routing, and below it 633 exceeds 628;
  // above routing, 477 - 64 = 413 is clear. With location added, 413 is covered as well and 340 -
  // 64 = 276 is left. Between location and notice, 439 is only 19 from the wanted 420. In the last
  // case the grown obstacles leave a gap from 308 to 312, too small for 64.
  const Case cases[] = {
      {"none", QPointF(400, 560), {}, QPointF(328, 560)},
      // Just above the notice would cover the routing buttons, just below leaves no room.
      {"above the one above", QPointF(400, 560), {notice, routing}, QPointF(328, 413)},
      {"stacked: past all three",
       QPointF(400, 560),
       {notice, routing, location},
       QPointF(328, 276)},
      {"between two when the gap holds it",
       QPointF(400, 420),
       {location, notice},
       QPointF(328, 439)},
      {"no spot left",
       QPointF(400, 300),
       {QRectF(0, 0, 400, 300), QRectF(0, 320, 400, 380)},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(campaignDock(area, box, c.desired, c.obstacles), c.expected);
  }
}

}  // namespace
}  // namespace velmora
