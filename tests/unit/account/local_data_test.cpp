/*
 * Runs clearLocalData against recorded steps and in-memory preferences, and checks how
 * ThemeController reads a stored theme. The callbacks note their names in a Recorded and can be
 * told to throw, so a test can compare both the order of calls and the keys left afterwards. A
 * failed sign-out ends the run with everything kept, while a failed profile removal does not stop
 * the rest.
 */
#include "core/account/local_data.h"

#include <gtest/gtest.h>

#include <QtCore/QStringList>

#include "core/app_providers.h"
#include "core/models/api_failure.h"
#include "core/storage/preferences.h"
#include "sync_await.h"

namespace velmora {
namespace {

using testing::syncAwait;

struct Recorded {
  QStringList steps;
  bool logoutFails = false;
  bool profileFails = false;
};

// The callbacks refer to r, so the Recorded must outlive the run; the tests ensure this by
// declaring it first and waiting in syncAwait.
LocalDataSteps stepsFor(Recorded& r, std::shared_ptr<Preferences> prefs) {
  LocalDataSteps s;
  s.logout = [&r]() -> QCoro::Task<void> {
    // The name is noted before a possible throw, so a failing step still appears in the list.
    r.steps << "logout";
    if (r.logoutFails) throw ApiFailure(-1, QStringLiteral("networkUnavailable"));
    co_return;
  };
  s.clearProfile = [&r]() -> QCoro::Task<void> {
    r.steps << "clearProfile";
    if (r.profileFails) throw ApiFailure(-1, QStringLiteral("requestFailed"));
    co_return;
  };
  s.prefs = std::move(prefs);
  s.beforeRemoval = [&r] { r.steps << "beforeRemoval"; };
  return s;
}

// Of these six keys only installation.device is expected to survive a full clearing.
std::shared_ptr<MemoryPreferences> storedPreferences() {
  auto prefs = std::make_shared<MemoryPreferences>();
  prefs->setString("installation.device", "9b1f");
  prefs->setString("theme", "dark");
  prefs->setString("locale", "zh-TW");
  prefs->setString("desktop.closeBehavior", "quit");
  prefs->setBool("desktop.killSwitch", false);
  prefs->setString("velmora.dev.key.p.connection.last", "{}");
  return prefs;
}

TEST(ClearLocalData, SignsOutForgetsTheProfileAndKeepsOnlyTheInstallation) {
  for (bool profileFails : {false, true}) {
    SCOPED_TRACE(profileFails ? "the engine fails to forget" : "the engine forgets");
    Recorded r;
    r.profileFails = profileFails;
    auto prefs = storedPreferences();
    syncAwait(clearLocalData(stepsFor(r, prefs)));
    EXPECT_EQ(r.steps, (QStringList{"logout", "clearProfile", "beforeRemoval"}));
    EXPECT_EQ(prefs->keys(), QStringList{"installation.device"});
    EXPECT_EQ(prefs->getString("installation.device"), "9b1f");
  }
}

TEST(ClearLocalData, AFailedSignOutKeepsEverything) {
  Recorded r;
  r.logoutFails = true;
  auto prefs = storedPreferences();
  const QStringList before = prefs->keys();
  try {
    syncAwait(clearLocalData(stepsFor(r, prefs)));
    // Reached only if no exception came, which would otherwise let the test pass unnoticed.
    ADD_FAILURE() << "the sign-out's failure ends it";
  } catch (const ApiFailure& f) {
    EXPECT_EQ(f.key, "networkUnavailable");
  }
  EXPECT_EQ(r.steps, QStringList{"logout"});
  EXPECT_EQ(prefs->keys(), before);
}

// Values the theme controller may find stored; only the three names count.
TEST(StoredTheme, OnlyTheModeNamesAreRead) {
  struct Case {
    const char* stored;
    ThemeMode mode;
  };
  // The match is exact: "Dark" differs from "dark" in case alone and still falls back to system,
  // as do an unknown name and an empty text.
  const Case cases[] = {{"dark", ThemeMode::dark},     {"light", ThemeMode::light},
                        {"system", ThemeMode::system}, {"night", ThemeMode::system},
                        {"Dark", ThemeMode::system},   {"", ThemeMode::system}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    auto prefs = std::make_shared<MemoryPreferences>();
    prefs->setString("theme", QString::fromUtf8(c.stored));
    EXPECT_EQ(ThemeController(prefs).state(), c.mode);
  }
}

}  // namespace
}  // namespace velmora
