// The catalogue records and the texts every membership surface shares.

#include <gtest/gtest.h>

#include <QtCore/QDateTime>

#include "core/membership/membership_catalog.h"
#include "core/membership/membership_text.h"

namespace velmora {
namespace {

Json parse(const char* text) { return Json::parse(text); }

// The four elements of "groups" go from well formed to badly broken, to show that a bad element
// weakens its own group without losing the others.
TEST(MembershipCatalog, ReadsGroupsOffersAndConfiguration) {
  const auto catalog = MembershipCatalog::fromApi(parse(R"({
    "groups": [
      {"group_id": "2", "name": "Super", "badge_text": "  Best  ", "packages": [
        {"id": 21, "name": "Month", "price": 30, "desc": "d", "badge_text": " Hot ",
         "break_price": "45.00", "avg_price": 1.5},
        {"name": "No id", "price": true}
      ]},
      {"group_id": "x", "name": 7, "badge_text": 5},
      "not an object",
      {"group_id": 3.5, "packages": "nope"}
    ],
    "product_config": {"customer_email": "a@example.test"}
  })"));
  // Stops the test here if a group was dropped, since the lines below index up to the fourth.
  ASSERT_EQ(catalog.groups().size(), 4u);
  const auto& super = catalog.groups()[0];
  // The id was served as the text "2" and is read as a number; the offers below inherit it
  // together with the group's name.
  EXPECT_EQ(super.groupId, 2);
  EXPECT_EQ(super.badgeText, "Best");
  ASSERT_EQ(super.offers.size(), 2u);
  const Offer& month = super.offers[0];
  EXPECT_EQ(month.id, "21");
  EXPECT_EQ(month.groupId, 2);
  EXPECT_EQ(month.groupName, "Super");
  EXPECT_EQ(month.name, "Month");
  EXPECT_EQ(month.price, "30");  // kept as served
  EXPECT_EQ(month.description, "d");
  EXPECT_EQ(month.badgeText, " Hot ");  // trimmed by readers, not here
  EXPECT_EQ(month.breakPrice, "45.00");
  // Prices become text whatever their JSON type: 30 gives "30", 1.5 gives "1.5" and true gives
  // "true".
  EXPECT_EQ(month.averagePrice, "1.5");
  const Offer& noId = super.offers[1];
  EXPECT_EQ(noId.id, "null");  // never a plan number
  EXPECT_EQ(noId.price, "true");
  // An absent description is an empty text, unlike the absent id above, which turns into the text
  // "null".
  EXPECT_EQ(noId.description, "");

  // An id that does not parse, a badge that is not a text, an element that is no object and a
  // group without a package list all still make a group.
  EXPECT_EQ(catalog.groups()[1].groupId, 0);
  EXPECT_EQ(catalog.groups()[1].badgeText, "");
  EXPECT_TRUE(catalog.groups()[1].offers.empty());
  EXPECT_EQ(catalog.groups()[2].groupId, 0);
  // 3.5 is a number but not a whole one, so it falls to 0 like an id that does not parse.
  EXPECT_EQ(catalog.groups()[3].groupId, 0);
  EXPECT_TRUE(catalog.groups()[3].offers.empty());

  // The flat list holds just the two packages of the first group, because the other three groups
  // have none.
  EXPECT_EQ(catalog.offers().size(), 2u);
  EXPECT_EQ(catalog.badgeFor(2), "Best");
  EXPECT_EQ(catalog.badgeFor(9), "");
  EXPECT_EQ(member(catalog.productConfig(), "customer_email"), "a@example.test");
  EXPECT_EQ(catalog.paymentNotice(), "");
}

TEST(MembershipCatalog, OffersFollowGroupThenPackageOrder) {
  const Json data = parse(R"({"groups": [
    {"group_id": 1, "name": "A", "packages": [{"id": 11}, {"id": 12}]},
    {"group_id": 2, "name": "B", "packages": [{"id": 21}]}]})");
  std::vector<QString> ids;
  for (const auto& o : MembershipCatalog::fromApi(data).offers()) ids.push_back(o.id);
  EXPECT_EQ(ids, (std::vector<QString>{"11", "12", "21"}));
  // Offer::fromApi takes the same whole answer and gives the same flat list, so callers that need
  // no groups can skip the catalogue.
  EXPECT_EQ(Offer::fromApi(data).size(), 3u);
  EXPECT_EQ(Offer::fromApi(data)[2].groupName, "B");
}

// A wrong shape is an empty catalogue and not an error. The configuration is still an object, so a
// reader can look up a key in it without checking its type first.
TEST(MembershipCatalog, ShapesThatAreNotACatalogueGiveNothing) {
  for (const char* text : {R"({"groups": {"a": 1}})", "{}", "[1, 2]", "null", R"("text")"}) {
    const auto catalog = MembershipCatalog::fromApi(parse(text));
    EXPECT_TRUE(catalog.groups().empty()) << text;
    EXPECT_TRUE(catalog.offers().empty()) << text;
    EXPECT_TRUE(catalog.productConfig().is_object()) << text;
    EXPECT_TRUE(catalog.productConfig().empty()) << text;
  }
  EXPECT_TRUE(MembershipCatalog::empty().groups().empty());
}

// The presence of the inner key decides, not its value: an inner 5 or null hides the root notice
// and reads as an empty text. The root is used when the configuration is absent, lacks the key or
// is not an object.
TEST(MembershipCatalog, PaymentNoticeFromInsideTheConfigurationOrTheRoot) {
  struct Case {
    const char* name;
    const char* json;
    const char* notice;
  };
  const Case cases[] = {
      {"root only", R"({"payment_notice": "  Root  "})", "Root"},
      {"root with a configuration", R"({"product_config": {}, "payment_notice": "Root"})", "Root"},
      {"inner wins",
       R"({"product_config": {"payment_notice": " Inner "}, "payment_notice": "Root"})", "Inner"},
      {"inner that is not a text still wins",
       R"({"product_config": {"payment_notice": 5}, "payment_notice": "Root"})", ""},
      {"inner null still wins",
       R"({"product_config": {"payment_notice": null}, "payment_notice": "Root"})", ""},
      {"root that is not a text", R"({"payment_notice": ["Root"]})", ""},
      {"configuration not an object", R"({"product_config": 3, "payment_notice": "Root"})", "Root"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MembershipCatalog::fromApi(parse(c.json)).paymentNotice(),
              QString::fromUtf8(c.notice))
        << c.name;
  }
  // The root notice is copied into the configuration, where the screens look for it.
  const auto copied = MembershipCatalog::fromApi(parse(R"({"payment_notice": "Root"})"));
  EXPECT_EQ(member(copied.productConfig(), "payment_notice"), "Root");
}

// An amount gets one leading ¥, and any other text is shown trimmed but otherwise as served.
// Absent and blank values become a dash.
TEST(MembershipText, YuanPrice) {
  struct Case {
    Json value;
    const char* shown;
  };
  // For "￥ 1,280.5" the full-width sign and the blank are taken off, "1,280.5" passes as an amount
  // with its comma kept, and the result is "¥1,280.5". "Free" is no amount and so gets no sign.
  const Case cases[] = {
      {Json(), "—"},
      {Json(""), "—"},
      {Json("   "), "—"},
      {Json(30), "¥30"},
      {Json(12.5), "¥12.5"},
      {Json("18.00"), "¥18.00"},
      {Json("￥ 1,280.5"), "¥1,280.5"},
      {Json("¥18"), "¥18"},
      {Json("  ¥  18.00 "), "¥18.00"},
      {Json("-5"), "¥-5"},
      {Json("Free"), "Free"},
      {Json(" Ask us "), "Ask us"},
      {Json("¥Free"), "¥Free"},  // the sign stays when what follows is no amount
      {Json("1.2.3"), "1.2.3"},
      {Json(",5"), ",5"},
      {Json("¥¥5"), "¥¥5"},  // one sign only
      {Json("١٢"), "١٢"},    // digits of other scripts are not an amount
  };
  for (const auto& c : cases) {
    EXPECT_EQ(yuanPrice(c.value), QString::fromUtf8(c.shown)) << c.value.dump();
  }
  // The same rule for a price that is already a QString, as the offers hold it.
  EXPECT_EQ(yuanPrice(QStringLiteral("￥ 48.00")), "¥48.00");
}

// A price with sign and decimals becomes three pieces, each with its own size and weight. The
// style was passed with its last field false, yet the span comes back with tabular figures on.
TEST(MembershipText, PriceSpanSplitsSignIntegerAndDecimals) {
  const PriceSpan span =
      membershipPriceSpan(QStringLiteral("¥1,280.50"), PriceStyle{20, 700, false});
  EXPECT_TRUE(span.style.tabularFigures);
  EXPECT_EQ(span.style.fontSize, 20);
  EXPECT_EQ(span.style.fontWeight, 700);
  ASSERT_EQ(span.pieces.size(), 3u);
  // The sign takes half the base size: 10 for a base of 20, and 12 for the default base of 24
  // below.
  EXPECT_EQ(span.pieces[0], (PricePiece{"¥", 10.0, 500, 0.8, 0.8}));
  // The empty fields leave the integer part without overrides, so it carries no size or weight of
  // its own.
  EXPECT_EQ(span.pieces[1], (PricePiece{"1,280", {}, {}, {}, 1.0}));
  EXPECT_EQ(span.pieces[2].text, ".50");
  // The decimals take 0.72 of the base, here 14.4. The product is not exact in binary, hence the
  // comparison with a small tolerance.
  EXPECT_DOUBLE_EQ(*span.pieces[2].fontSize, 20 * 0.72);
  EXPECT_EQ(span.pieces[2].fontWeight, 600);

  // Without a size the base is 24; without decimals there is no third piece.
  const PriceSpan whole = membershipPriceSpan(QStringLiteral("¥-30"));
  ASSERT_EQ(whole.pieces.size(), 2u);
  EXPECT_EQ(whole.pieces[0].fontSize, 12.0);
  // The minus belongs to the integer piece, after the sign.
  EXPECT_EQ(whole.pieces[1].text, "-30");

  // Text that is not a sign followed by an amount stays whole. "18.00" is an amount but has no
  // sign, and "¥1.2.3" has a sign but no amount; even an empty text gives one piece.
  for (const char* plain : {"—", "Free", "18.00", "¥1.2.3", ""}) {
    const PriceSpan one = membershipPriceSpan(QString::fromUtf8(plain));
    ASSERT_EQ(one.pieces.size(), 1u) << plain;
    EXPECT_EQ(one.pieces[0], (PricePiece{QString::fromUtf8(plain), {}, {}, {}, 1.0}));
    EXPECT_TRUE(one.style.tabularFigures);
  }
}

// Returns an unknown key unchanged, so a wrong key would show up in the compared line.
QString fakeTr(const QString& key) {
  if (key == QLatin1String("forever")) return QStringLiteral("Lifetime");
  if (key == QLatin1String("expires")) return QStringLiteral("Expires");
  return key;
}

TEST(MembershipText, DetailsLine) {
  const std::vector<Offer> offers = Offer::fromApi(parse(R"({"groups": [
      {"group_id": 1, "name": "Member", "packages": [{"id": 11}]},
      {"group_id": 2, "name": "  Super  ", "packages": [{"id": 21}]}]})"));
  // Built in local time; noon keeps the moment well away from both ends of the day, where a small
  // shift would change the date.
  const qint64 march7 = QDateTime(QDate(2025, 3, 7), QTime(12, 0)).toSecsSinceEpoch();
  struct Case {
    const char* name;
    Json entry;
    bool includeName;
    QString line;
  };
  // The name comes from vip_level, or else from the group name found among the offers, trimmed.
  // The expiry is taken in the order is_forever, expire_at_text, expire_at. Parts that come out
  // empty are left out along with their separator, so an unknown group without an expiry gives an
  // empty line.
  const std::vector<Case> cases = {
      {"level and phrased expiry",
       {{"vip_level", " Gold "}, {"expire_at_text", " soon "}},
       true,
       "Gold · Expires: soon"},
      {"lifetime wins over every expiry",
       {{"vip_level", "Gold"},
        {"is_forever", "1"},
        {"expire_at_text", "soon"},
        {"expire_at", march7}},
       true,
       "Gold · Expires: Lifetime"},
      {"date from seconds",
       {{"vip_level", "Gold"}, {"expire_at", std::to_string(march7)}},
       true,
       "Gold · Expires: 2025-03-07"},
      {"blank phrase falls back to the date",
       {{"expire_at_text", "  "}, {"expire_at", march7}},
       true,
       "Expires: 2025-03-07"},
      {"group name when no level",
       {{"vip_group", "2"}, {"expire_at_text", "soon"}},
       true,
       "Super · Expires: soon"},
      {"unknown group", {{"vip_group", 9}}, true, ""},
      {"zero seconds", {{"vip_level", "Gold"}, {"expire_at", 0}}, true, "Gold"},
      {"negative seconds", {{"vip_level", "Gold"}, {"expire_at", -5}}, true, "Gold"},
      {"beyond the last date", {{"vip_level", "Gold"}, {"expire_at", 8640000000001}}, true, "Gold"},
      {"name left out",
       {{"vip_level", "Gold"}, {"expire_at_text", "soon"}},
       false,
       "Expires: soon"},
      {"name left out and no expiry", {{"vip_level", "Gold"}}, false, ""},
      {"not an object", Json::array(), true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(membershipDetails(c.entry, offers, c.includeName, fakeTr), c.line) << c.name;
  }
  // The last second that still counts is a date, with the year as long as it gets.
  const QString last = membershipDetails(Json{{"expire_at", 8640000000000}}, offers, fakeTr);
  // Compares the year alone, because the month and day of such a moment can depend on the time
  // zone. One second more is the "beyond the last date" case above, which shows no expiry.
  EXPECT_TRUE(last.startsWith(QStringLiteral("Expires: 275760-"))) << last.toStdString();
  // Without the flag the name is included.
  EXPECT_EQ(membershipDetails(Json{{"vip_level", "Gold"}}, offers, fakeTr), "Gold");
}

TEST(MembershipText, SummaryKey) {
  // A null pointer leaves "info" out of the data altogether, which differs from passing "[]".
  auto account = [](const char* info) {
    Json data = Json{{"uid", "1"}};
    if (info) data["info"] = Json::parse(info);
    return std::optional<Account>(Account::fromJson(data));
  };
  struct Case {
    const char* name;
    std::optional<Account> account;
    const char* key;
  };
  // An empty list says that there is no membership, while an absent list says nothing and gets the
  // neutral key. An entry whose state cannot be read is treated like an inactive one. One active
  // entry is enough, wherever it stands in the list.
  const Case cases[] = {
      {"no account", std::nullopt, "membership"},
      {"one active", account(R"([{"is_active": 0}, {"is_active": 1}])"), "activeMembership"},
      {"none active", account(R"([{"is_active": 0}])"), "membership"},
      {"empty list", account("[]"), "noMembership"},
      {"list not told", account(nullptr), "membership"},
      {"state not readable", account(R"([{"is_active": "maybe"}])"), "membership"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(membershipSummaryKey(c.account), QString::fromLatin1(c.key)) << c.name;
  }
}

TEST(MembershipText, SplitOfferName) {
  using Split = std::optional<std::pair<QString, QString>>;
  // The pair holds the plan first and the membership second, the reverse of their order in the
  // names with a separator.
  struct Case {
    const char* name;
    Split split;
  };
  // The first separator splits, so "A · B · C" gives "B · C" and "A"; an empty side gives nothing.
  // Without a separator the longer ending is tried first: "年卡超级会员" loses "超级会员", not just "会员".
  // For "超级会员" itself that would leave nothing in front, so the shorter ending applies and gives
  // "超级" and "会员".
  const Case cases[] = {
      {"超级会员 · 月卡", Split({"月卡", "超级会员"})},
      {"会员・季卡", Split({"季卡", "会员"})},
      {" Plus • Annual ", Split({"Annual", "Plus"})},
      {"A · B · C", Split({"B · C", "A"})},
      {"年卡超级会员", Split({"年卡", "超级会员"})},
      {"年卡超級會員", Split({"年卡", "超級會員"})},
      {"月卡会员", Split({"月卡", "会员"})},
      {"季卡會員", Split({"季卡", "會員"})},
      {"会员", std::nullopt},
      {"超级会员", Split({"超级", "会员"})},
      {"月卡", std::nullopt},
      {"· 月卡", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitOfferName(QString::fromUtf8(c.name)), c.split) << c.name;
  }
}

}  // namespace
}  // namespace velmora
