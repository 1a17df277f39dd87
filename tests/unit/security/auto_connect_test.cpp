// Smart auto-connect: reading and writing the settings map, the trusted names, the channel's
// answers and the page's save with its undo.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/models/api_failure.h"
#include "core/security/auto_connect.h"
#include "core/util/async.h"
#include "sync_await.h"

namespace velmora {
namespace {

using testing::syncAwait;
using V = ChannelValue;

// These three helpers only shorten the case tables. A channel map is a sequence of entries, so the
// order written here is the order a reader of the map sees.
V map(std::vector<desktop::ChannelEntry> entries) { return V::fromMap(std::move(entries)); }
V list(std::vector<V> values) { return V::fromList(std::move(values)); }
V str(const char* s) { return V::fromString(s); }

// Reading a settings map does not throw on bad input: a value that is no map, or a field of the
// wrong type, leaves the default in place.
TEST(AutoConnectSettings, ReadsTheMapByItsRules) {
  struct Case {
    const char* name;
    V value;
    AutoConnectSettings expected;
  };
  AutoConnectSettings defaults;
  AutoConnectSettings full;
  // Each field set below differs from its default, so a field that fromChannel skipped would show
  // up in the comparison. That is why wifi, which is on by default, is turned off here.
  full.enabled = true;
  full.wifi = false;
  full.cellular = true;
  // The six list entries in the case below come out as these three names: the empty string, the
  // null and the nested map are dropped, and the number 42 becomes text. Reading does not trim, so
  // the spaces around Office stay.
  full.trustedSsids = {QStringLiteral("Home"), QStringLiteral("42"), QStringLiteral(" Office ")};
  full.configured = true;
  const Case cases[] = {
      {"empty map", map({}), defaults},
      {"not a map", str("enabled"), defaults},
      {"null", V::null(), defaults},
      {"everything set",
       map({{"enabled", V::fromBool(true)},
            {"wifi", V::fromBool(false)},
            {"cellular", V::fromBool(true)},
            {"trustedSSIDs",
             list({str("Home"), str(""), V::fromInt(42), str(" Office "), V::null(), map({})})},
            {"configured", V::fromBool(true)}}),
       full},
      // Only a real true turns a flag on; only a real false turns wifi off.
      {"loose values",
       map({{"enabled", str("true")},
            {"wifi", V::fromInt(0)},
            {"cellular", V::fromInt(1)},
            {"trustedSSIDs", str("Home")},
            {"configured", str("yes")}}),
       defaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AutoConnectSettings::fromChannel(c.value), c.expected);
  }
}

TEST(AutoConnectSettings, SendsFourFieldsInOrderAndCopiesKeepConfigured) {
  AutoConnectSettings s;
  s.configured = true;
  // The with-methods return changed copies, so they chain and the result has to be assigned back.
  // Each copy must carry configured along, although no with-method here sets it.
  s = s.withEnabled(true).withCellular(true).withWifi(false).withTrustedSsids(
      {QStringLiteral("Home")});
  EXPECT_TRUE(s.configured);
  const V sent = s.toChannel();
  ASSERT_TRUE(sent.isMap());
  std::vector<std::string> keys;
  // The keys are collected in sending order, so the comparison below fails on a reordered field as
  // well as on an extra one such as configured.
  for (const auto& e : sent.map) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "wifi", "cellular", "trustedSSIDs"}));
  // What is sent reads back as it was, but for the flag only the native side sets.
  AutoConnectSettings back = AutoConnectSettings::fromChannel(sent);
  EXPECT_FALSE(back.configured);
  // Set by hand so that the comparison of whole objects covers the four fields that did travel.
  back.configured = true;
  EXPECT_EQ(back, s);
}

// withTrustedName gives the new list, or no value when there is nothing to add. It trims first and
// then compares exactly: " Home  " becomes "Home" and is already listed, while "home" is added as
// a further name.
TEST(AutoConnectSettings, TrustedNamesAreTrimmedAndListedOnce) {
  const QStringList listed{QStringLiteral("Home"), QStringLiteral("Café Wi-Fi")};
  struct Case {
    const char* name;
    QString added;
    std::optional<QStringList> expected;
  };
  const Case cases[] = {
      {"new name", QStringLiteral("  Office "),
       QStringList{QStringLiteral("Home"), QStringLiteral("Café Wi-Fi"), QStringLiteral("Office")}},
      {"same but for spaces", QStringLiteral(" Home  "), std::nullopt},
      {"same", QStringLiteral("Café Wi-Fi"), std::nullopt},
      {"other case is another network", QStringLiteral("home"),
       QStringList{QStringLiteral("Home"), QStringLiteral("Café Wi-Fi"), QStringLiteral("home")}},
      {"blank", QStringLiteral("   "), std::nullopt},
      {"empty", QString(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(withTrustedName(listed, c.added), c.expected);
  }
}

// The native side as the test scripts it: answers by method, records what it was sent.
struct NativeSide {
  // The default answer holds nothing but configured, so a load gives the default settings with
  // that one flag on.
  std::optional<V> getAnswer = map({{"configured", V::fromBool(true)}});
  std::optional<V> setAnswer = V::fromBool(true);
  // Makes on_demand_set throw instead of answering. It is looked at after the wait on holdSet, so
  // a held save can still be made to fail.
  bool failSet = false;
  // While this is set, a save hangs until the test completes it, which lets the test look at the
  // page in the middle of a save. When null, the save is answered without a wait.
  std::shared_ptr<Completer<bool>> holdSet;
  // Filled before any wait or throw, so saves that hang or fail are recorded too.
  std::vector<std::pair<std::string, V>> calls;

  // The lambda reads the fields when it is called, so a test can change the answers between calls.
  // It captures this, so the NativeSide must outlive the channel. A suspended call also reaches
  // its captures through the stored lambda, which therefore has to live until the call ends.
  ControlChannelCall call() {
    return [this](std::string method, V arg) -> QCoro::Task<std::optional<V>> {
      calls.emplace_back(method, arg);
      if (method == "on_demand_get") co_return getAnswer;
      if (method == "on_demand_set") {
        if (holdSet) co_await holdSet->wait();
        if (failSet) throw ApiFailure(-1, QStringLiteral("requestFailed"));
        co_return setAnswer;
      }
      if (method == "on_demand_clear") co_return V::fromBool(true);
      // No value stands for a method nobody handles. That differs from V::null(), which is an
      // answer with nothing in it.
      co_return std::nullopt;
    };
  }
};

TEST(AutoConnectChannel, CallsTheThreeMethods) {
  NativeSide native;
  native.getAnswer = V::null();  // no map: read as an empty one
  AutoConnectChannel channel(native.call());
  // A null answer still counts as an answer and reads as the default settings. The silent channel
  // at the end of this test gives no answer at all, and there get() throws.
  EXPECT_EQ(syncAwait(channel.get()), AutoConnectSettings{});
  EXPECT_TRUE(syncAwait(channel.set(AutoConnectSettings{}.withEnabled(true))));
  native.setAnswer = str("ok");
  // Only a real true confirms a save: the text "ok" gives false, without an exception.
  EXPECT_FALSE(syncAwait(channel.set(AutoConnectSettings{})));
  EXPECT_TRUE(syncAwait(channel.clear()));
  // One get, two sets and one clear. The refused set is counted as well, which puts clear at index
  // 3.
  ASSERT_EQ(native.calls.size(), 4u);
  EXPECT_EQ(native.calls[0].first, "on_demand_get");
  EXPECT_EQ(native.calls[1].first, "on_demand_set");
  EXPECT_TRUE(native.calls[1].second.find("enabled")->boolean);
  EXPECT_EQ(native.calls[3].first, "on_demand_clear");

  // A channel nobody answers, as in the desktop programs.
  AutoConnectChannel silent(
      [](std::string, V) -> QCoro::Task<std::optional<V>> { co_return std::nullopt; });
  EXPECT_THROW(syncAwait(silent.get()), ApiFailure);
}

// Follows one page through a save that is held open, then a refused one and a failed one. change()
// shows the new settings before the answer arrives, so it has to be able to restore the earlier
// ones.
TEST(AutoConnectPage, ShowsAChangeAtOnceAndUndoesAFailedSave) {
  NativeSide native;
  auto page =
      std::make_shared<AutoConnectPage>(std::make_shared<AutoConnectChannel>(native.call()));
  // The load has to finish first, since change() builds on loaded settings.
  syncAwait(page->load());
  ASSERT_EQ(page->state().phase, AutoConnectPageState::Phase::ready);
  // A copy, because the page's state is replaced as changes come in.
  const AutoConnectSettings loaded = *page->state().settings;
  EXPECT_TRUE(loaded.configured);

  // Saved: shown at once and busy until the answer, then kept.
  native.holdSet = std::make_shared<Completer<bool>>();
  // The task is kept and not awaited yet. QCoro tasks start running when called, so change() has
  // already gone as far as the held answer when the next line looks at the state.
  auto change = page->change(loaded.withCellular(true));
  EXPECT_TRUE(page->state().busy);
  EXPECT_TRUE(page->state().settings->cellular);
  // A change while busy is ignored.
  EXPECT_FALSE(syncAwait(page->change(loaded.withWifi(false))));
  // This only ends the wait. What the page gets as its answer is setAnswer, which is still true
  // here.
  native.holdSet->complete(true);
  EXPECT_TRUE(syncAwait(std::move(change)));
  EXPECT_FALSE(page->state().busy);
  EXPECT_TRUE(page->state().settings->cellular);
  // Wi-Fi still being on shows that the change ignored above was not queued and applied later.
  EXPECT_TRUE(page->state().settings->wifi);
  native.holdSet.reset();

  // Refused or failed: back to what was there, with the save error.
  const AutoConnectSettings saved = *page->state().settings;
  // Both ways to fail must look the same from outside. The first pass answers false, the second
  // throws requestFailed, and in both cases change() throws autoConnectSaveFailed.
  for (bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "failed" : "refused");
    native.setAnswer = V::fromBool(false);
    native.failSet = throws;
    try {
      syncAwait(page->change(saved.withEnabled(true)));
      // Reached only if change() returned normally. Without this line a save that wrongly
      // succeeded would skip the catch and its key check unnoticed.
      ADD_FAILURE() << "the save did not fail";
    } catch (const ApiFailure& f) {
      EXPECT_EQ(f.key, QStringLiteral("autoConnectSaveFailed"));
    }
    EXPECT_EQ(*page->state().settings, saved);
    EXPECT_FALSE(page->state().busy);
  }
}

// With no answer, get() throws, but load() turns that into the failed phase and itself ends
// normally. No settings are held then, so a change is turned down with false and not with an
// exception.
TEST(AutoConnectPage, AFailedLoadShowsAsFailed) {
  auto page = std::make_shared<AutoConnectPage>(std::make_shared<AutoConnectChannel>(
      [](std::string, V) -> QCoro::Task<std::optional<V>> { co_return std::nullopt; }));
  syncAwait(page->load());
  EXPECT_EQ(page->state().phase, AutoConnectPageState::Phase::failed);
  EXPECT_FALSE(page->state().settings);
  EXPECT_FALSE(syncAwait(page->change(AutoConnectSettings{}.withEnabled(true))));
}

}  // namespace
}  // namespace velmora
