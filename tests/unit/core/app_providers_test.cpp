/*
 * Checks how the app decides it is offline and what its providers yield by default, from stored
 * preferences, or after being set. The provider tests build a fresh Graph each time, install any
 * replacement before the first read, then read or set through that graph. No state passes between
 * graphs, so a theme stored for one case can't affect the next.
 */
#include <gtest/gtest.h>

#include "core/app_providers.h"
#include "core/platform/connectivity.h"
#include "core/storage/preferences.h"

using namespace velmora;

TEST(Connectivity, OfflineRule) {
  struct Case {
    std::optional<bool> system;
    bool reachable;
    bool offline;
  } cases[] = {
      {false, true, true},  // no network even though the service answered
      {true, false, true},  // online but the last request went unanswered
      {true, true, false},
      {std::nullopt, true, false},  // unknown system state: only the service decides
      {std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(computeOffline(c.system, c.reachable), c.offline);
  }
}

TEST(AppProviders, ThemeFromStoredNameAndPersistence) {
  struct Case {
    std::optional<QString> stored;
    ThemeMode mode;
  } cases[] = {{"dark", ThemeMode::dark},
               {"light", ThemeMode::light},
               {"Dark", ThemeMode::system},
               {"sepia", ThemeMode::system},
               {std::nullopt, ThemeMode::system}};
  for (const auto& c : cases) {
    auto prefs = std::make_shared<MemoryPreferences>();
    // No stored name means the key is left out, not written empty. "Dark" ends up as system
    // because names match case-sensitively.
    if (c.stored) prefs->setString("theme", *c.stored);
    Graph g;
    // Has to precede the first read: without a replacement preferencesProvider throws StateError.
    g.overrideValue(preferencesProvider, std::shared_ptr<Preferences>(prefs));
    EXPECT_EQ(g.read(themeProvider), c.mode);
  }
  auto prefs = std::make_shared<MemoryPreferences>();
  Graph g;
  g.overrideValue(preferencesProvider, std::shared_ptr<Preferences>(prefs));
  g.controller(themeProvider)->set(ThemeMode::dark);
  EXPECT_EQ(prefs->getString("theme"), "dark");
  EXPECT_EQ(g.read(themeProvider), ThemeMode::dark);
}

TEST(AppProviders, StartUpReplacementsAndDefaults) {
  Graph g;
  EXPECT_THROW(g.read(preferencesProvider), StateError);
  EXPECT_TRUE(g.read(launchIntroCompleteProvider));
  EXPECT_TRUE(g.read(apiReachableProvider));
  EXPECT_EQ(g.read(sessionEpochProvider), 0);
  EXPECT_FALSE(g.read(installationIdProvider).has_value());
  EXPECT_FALSE(g.read(widgetSyncSupportedProvider));

  g.set(apiReachableProvider, false);
  EXPECT_TRUE(g.read(offlineProvider));
  g.set(apiReachableProvider, true);
  // The system state depends on the machine running the test, so the expected value is worked out
  // from it. With the API reachable, only a known "not online" means offline.
  EXPECT_EQ(g.read(offlineProvider),
            g.read(systemOnlineProvider).hasData() && !*g.read(systemOnlineProvider).data);
}
