/*
 * Checks that the layout of the line list is read from the stored preference when it starts, and
 * that a change is published and stored by name. The first test goes through the graph with its
 * preferences replaced, the second drives a LineLayoutController directly.
 */
#include <gtest/gtest.h>

#include "core/app_providers.h"
#include "core/lines/line_layout.h"
#include "core/storage/preferences.h"

namespace velmora {
namespace {

TEST(LineLayout, InitialValueComesFromTheStoredName) {
  struct Case {
    std::optional<const char*> stored;
    LineLayout expected;
  };
  // Names match exactly: "Cards" with a capital is as unknown as "grid", and both fall back to
  // comfortable, like an absent entry.
  const Case cases[] = {{std::nullopt, LineLayout::comfortable},
                        {"comfortable", LineLayout::comfortable},
                        {"compact", LineLayout::compact},
                        {"cards", LineLayout::cards},
                        {"Cards", LineLayout::comfortable},
                        {"grid", LineLayout::comfortable},
                        {"", LineLayout::comfortable}};
  for (const auto& c : cases) {
    auto prefs = std::make_shared<MemoryPreferences>();
    // An absent entry is left unwritten, which is a different case from storing an empty text.
    if (c.stored) prefs->setString(QStringLiteral("lines.layout"), QString::fromUtf8(*c.stored));
    Graph graph;
    graph.overrideValue(preferencesProvider, std::shared_ptr<Preferences>(prefs));
    EXPECT_EQ(graph.read(lineLayoutProvider), c.expected) << c.stored.value_or("(absent)");
  }
}

TEST(LineLayout, SettingPublishesAndStoresTheName) {
  auto prefs = std::make_shared<MemoryPreferences>();
  LineLayoutController c(prefs);
  int published = 0;
  auto sub = c.subscribe([&](LineLayout) { ++published; });

  c.set(LineLayout::comfortable);  // unchanged: nothing stored
  EXPECT_EQ(published, 0);
  EXPECT_FALSE(prefs->getString(QStringLiteral("lines.layout")).has_value());

  c.set(LineLayout::cards);
  EXPECT_EQ(published, 1);
  EXPECT_EQ(c.state(), LineLayout::cards);
  EXPECT_EQ(prefs->getString(QStringLiteral("lines.layout")), QStringLiteral("cards"));
  // A second controller on the same preferences stands in for the next launch.
  EXPECT_EQ(LineLayoutController(prefs).state(), LineLayout::cards) << "kept across launches";

  EXPECT_EQ(lineLayoutLabelKey(LineLayout::compact), QStringLiteral("lineLayoutCompact"));
  EXPECT_EQ(lineLayoutHintKey(LineLayout::cards), QStringLiteral("lineLayoutCardsHint"));
}

}  // namespace
}  // namespace velmora
