/*
 * Covers the path of a server line: read from the region answer, grouped by level for display,
 * chosen, stored as JSON and read back. Reading the region answer is lenient, while reading the
 * stored form is strict. The two helpers below build catalogue lines and reduce results to ids,
 * which keeps the expected tables short.
 */
#include <gtest/gtest.h>

#include "core/storage/preferences.h"
#include "core/util/clock.h"
#include "core/vpn/connection_preferences.h"
#include "core/vpn/line_selection.h"

namespace velmora {
namespace {

// Leaves iso at its default, since the grouping cases do not look at it.
Line line(const char* id, qint64 group, const char* name, const char* country = "Japan") {
  Line l;
  l.id = QString::fromLatin1(id);
  l.group = group;
  l.name = QString::fromLatin1(name);
  l.country = QString::fromLatin1(country);
  return l;
}

std::vector<QString> ids(const std::vector<Line>& lines) {
  std::vector<QString> out;
  for (const auto& l : lines) out.push_back(l.id);
  return out;
}

TEST(GroupLinesByLevel, LevelsAscendTitlesComeFromAnyLineAndEmptyLevelsDrop) {
  // In level 100 the first name is empty, so the title comes from the next line, " Member ", with
  // its spaces kept. Level 200 has only an empty and a blank name, so its title is empty.
  const std::vector<Line> catalogue = {
      line("a", 100, "", "Japan"),         line("b", 50, "Free", "Japan"),
      line("c", 100, " Member ", "Korea"), line("d", 100, "Other", "Japan"),
      line("e", 200, "  ", "Japan"),       line("f", 200, "", "Korea"),
  };
  struct Case {
    const char* name;
    std::function<bool(const Line&)> predicate;
    std::vector<std::tuple<qint64, QString, std::vector<QString>>> expected;
  };
  const Case cases[] = {
      {"everything",
       [](const Line&) { return true; },
       {{50, "Free", {"b"}}, {100, " Member ", {"a", "c", "d"}}, {200, "", {"e", "f"}}}},
      {"title from a line the filter hides; level 50 has no match",
       [](const Line& l) { return l.country == QLatin1String("Japan") && l.group != 50; },
       {{100, " Member ", {"a", "d"}}, {200, "", {"e"}}}},
      {"nothing matches", [](const Line&) { return false; }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole catalogue goes in with the filter, not a filtered list, because hidden lines still
    // give titles. In the second case "c" is Korean and filtered out, yet "a" and "d" appear under
    // its " Member ".
    const auto groups = groupLinesByLevel(catalogue, c.predicate);
    // Must be an ASSERT, as the loop uses the index of groups on the expected list as well.
    ASSERT_EQ(groups.size(), c.expected.size());
    for (std::size_t i = 0; i < groups.size(); ++i) {
      EXPECT_EQ(groups[i].level, std::get<0>(c.expected[i]));
      EXPECT_EQ(groups[i].title, std::get<1>(c.expected[i]));
      EXPECT_EQ(ids(groups[i].lines), std::get<2>(c.expected[i]));
    }
  }
}

TEST(LineFromRegions, ReadsLooseAnswers) {
  const Json data = Json::parse(R"([
    {"country_name":"Japan","isocode":"jp","lines":[
      {"line_id":11,"name":"Member","group":100,"iso_code":"  "},
      {"line_id":"12","name":null,"group":"50"}]},
    "not a region",
    {"lines":[{"group":"gold","isocode":" kr "},{"line_id":13,"iso_code":"us","isocode":"ca"}]},
    {"country_name":"None","lines":"none"}
  ])");
  const auto lines = Line::fromRegions(data);
  // The first and third regions give two lines each. The bare string and the region whose lines
  // value is text add nothing and do not spoil the rest.
  ASSERT_EQ(lines.size(), 4u);
  // The line's own iso_code is blank, so the region's "jp" is used, in upper case.
  EXPECT_EQ(lines[0], (Line{"11", "Member", "Japan", "JP", 100}));
  // The id and group may be numbers or numeric text; a null name reads as empty.
  EXPECT_EQ(lines[1], (Line{"12", "", "Japan", "JP", 50}));
  // Without a line_id the id is the text "null". A group that is no number becomes 0, and " kr "
  // is trimmed and put in upper case.
  EXPECT_EQ(lines[2], (Line{"null", "", "", "KR", 0}));
  // When a line has both spellings, iso_code wins over isocode.
  EXPECT_EQ(lines[3], (Line{"13", "", "", "US", 0}));
  // An object at the top level, where a list of regions belongs, gives no lines.
  EXPECT_TRUE(Line::fromRegions(Json::parse(R"({"lines":[]})")).empty());
}

TEST(StoredLine, OnlyTheExactStoredFormIsAccepted) {
  struct Case {
    const char* name;
    const char* stored;
    std::optional<Line> expected;
  };
  // The spaces around the id are deliberate: an id must not be blank, but an accepted one is
  // returned untrimmed.
  const Line gold{" 3 ", "Gold", "Japan", "JP", 100};
  // Unlike the region reader, nothing is converted here: group "100" as text is refused, although
  // the test above reads "50" as 50.
  const Case cases[] = {
      {"written form, kept unchanged",
       R"({"id":" 3 ","name":"Gold","country":"Japan","iso":"JP","group":100})", gold},
      {"group as text", R"({"id":"3","name":"Gold","country":"Japan","iso":"JP","group":"100"})",
       std::nullopt},
      {"group as fraction", R"({"id":"3","name":"Gold","country":"Japan","iso":"JP","group":1.5})",
       std::nullopt},
      {"blank id", R"({"id":"  ","name":"Gold","country":"Japan","iso":"JP","group":100})",
       std::nullopt},
      {"numeric id", R"({"id":3,"name":"Gold","country":"Japan","iso":"JP","group":100})",
       std::nullopt},
      {"missing iso", R"({"id":"3","name":"Gold","country":"Japan","group":100})", std::nullopt},
      {"null name", R"({"id":"3","name":null,"country":"Japan","iso":"JP","group":100})",
       std::nullopt},
      {"not JSON", "{id:3", std::nullopt},
      {"an array", "[1]", std::nullopt},
  };
  auto store = std::make_shared<MemoryPreferences>();
  ConnectionPreferences prefs(store, QStringLiteral("ns"), QStringLiteral("u"),
                              std::make_shared<FakeClock>());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store->setString(prefs.lineKey(), QString::fromUtf8(c.stored));
    EXPECT_EQ(prefs.readLine(), c.expected);
    // A controller started on the same entry must agree with readLine(), so a rejected entry means
    // no selection.
    LineSelectionController controller(std::make_shared<ConnectionPreferences>(prefs));
    EXPECT_EQ(controller.state(), c.expected);
    // A rejected entry stays until the next save replaces it.
    EXPECT_EQ(store->getString(prefs.lineKey()), QString::fromUtf8(c.stored));
  }
}

TEST(LineSelectionController, PublishesAndRemembersTheChoice) {
  auto store = std::make_shared<MemoryPreferences>();
  auto prefs = std::make_shared<ConnectionPreferences>(
      store, QStringLiteral("ns"), QStringLiteral("u"), std::make_shared<FakeClock>());
  LineSelectionController controller(prefs);
  EXPECT_EQ(controller.state(), std::nullopt);
  std::vector<std::optional<Line>> seen;
  // Subscribed before the first change; the list checked at the end holds just the two changes,
  // without the initial empty state.
  auto sub = controller.subscribe([&](const std::optional<Line>& l) { seen.push_back(l); });

  const Line gold{"3", "Gold \"VIP\"", "日本", "JP", 100};
  controller.set(gold);
  EXPECT_EQ(store->getString(QStringLiteral("ns.vpn.u.line")),
            QString::fromUtf8(
                R"({"id":"3","name":"Gold \"VIP\"","country":"日本","iso":"JP","group":100})"));
  EXPECT_EQ(LineSelectionController(prefs).state(), gold);  // read back as written

  // Clearing the choice removes the entry, and subscribers are told with an empty value.
  controller.set(std::nullopt);
  EXPECT_FALSE(store->getString(QStringLiteral("ns.vpn.u.line")).has_value());
  EXPECT_EQ(seen, (std::vector<std::optional<Line>>{gold, std::nullopt}));

  // With no preferences to write to, the choice still lives in the controller.
  LineSelectionController signedOut(nullptr);
  signedOut.set(gold);
  EXPECT_EQ(signedOut.state(), gold);
}

}  // namespace
}  // namespace velmora
