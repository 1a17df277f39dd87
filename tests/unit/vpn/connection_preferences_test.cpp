/*
 * Checks how ConnectionPreferences keeps an account's line, routing mode and connection start in a
 * key-value store, and how RoutingModeController works on top of it. Tests plant raw values in the
 * store, read them through the preferences, then save and look at what was written. Fixture ties
 * together a recording store, a fake clock and the preferences under test.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/storage/preferences.h"
#include "core/util/clock.h"
#include "core/vpn/connection_preferences.h"

namespace velmora {
namespace {

// Counts writes and can refuse them, as a failing platform store would.
class RecordingPreferences final : public Preferences {
 public:
  std::optional<QString> getString(const QString& k) const override { return mem.getString(k); }
  std::optional<bool> getBool(const QString& k) const override { return mem.getBool(k); }
  std::optional<qint64> getInt(const QString& k) const override { return mem.getInt(k); }
  void setString(const QString& k, const QString& v) override {
    // The check comes before the change, so a refused write leaves the stored value as it was.
    write();
    mem.setString(k, v);
  }
  void setBool(const QString& k, bool v) override {
    write();
    mem.setBool(k, v);
  }
  void setInt(const QString& k, qint64 v) override {
    write();
    mem.setInt(k, v);
  }
  void remove(const QString& k) override {
    write();
    mem.remove(k);
  }
  QStringList keys() const override { return mem.keys(); }

  // Public so that tests can plant and inspect values directly, without raising the count or
  // meeting the failure switch.
  MemoryPreferences mem;
  int writes = 0;
  bool failing = false;

 private:
  void write() {
    // Counted before the throw, so a refused attempt shows up in writes too.
    ++writes;
    if (failing) throw std::runtime_error("store unavailable");
  }
};

struct Fixture {
  // The store and clock stand before prefs because prefs is initialised from them. The pointer
  // keeps the concrete type, which gives tests access to mem, writes and failing.
  std::shared_ptr<RecordingPreferences> store = std::make_shared<RecordingPreferences>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  ConnectionPreferences prefs{store, QStringLiteral("velmora.prod.k.p"), QStringLiteral("42"),
                              clock};
};

TEST(ConnectionPreferences, AccountIdIsUriComponentEncodedInTheKeys) {
  struct Case {
    const char* id;
    const char* prefix;
  };
  // Letters, digits and -_.!~*'() stay as they are; other characters become their UTF-8 bytes as
  // upper-case %XX. So "/" turns into %2F and "é", two bytes long, into %C3%A9.
  const Case cases[] = {
      {"42", "ns.vpn.42"},
      {"a/b c", "ns.vpn.a%2Fb%20c"},
      {"x!*'()~._-", "ns.vpn.x!*'()~._-"},
      {"é?&=#+", "ns.vpn.%C3%A9%3F%26%3D%23%2B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ConnectionPreferences p(std::make_shared<MemoryPreferences>(), QStringLiteral("ns"),
                            QString::fromUtf8(c.id), std::make_shared<FakeClock>());
    EXPECT_EQ(p.keyPrefix(), QString::fromLatin1(c.prefix));
    EXPECT_EQ(p.lineKey(), p.keyPrefix() + QStringLiteral(".line"));
    EXPECT_EQ(p.globalKey(), p.keyPrefix() + QStringLiteral(".global"));
    EXPECT_EQ(p.connectedAtKey(), p.keyPrefix() + QStringLiteral(".connectedAt"));
  }
}

TEST(ConnectionPreferences, ConnectedAtReadsOnlyPastPositiveTimes) {
  Fixture f;
  // The limit is exact to the millisecond: now is accepted and now + 1 is not, so the clock must
  // stand still during the loop.
  const qint64 now = f.clock->nowMs();
  struct Case {
    const char* name;
    std::optional<QVariant> stored;
    std::optional<qint64> expected;
  };
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"an hour ago", QVariant(now - 3'600'000), now - 3'600'000},
      {"exactly now", QVariant(now), now},
      {"in the future", QVariant(now + 1), std::nullopt},
      {"zero", QVariant(qint64(0)), std::nullopt},
      {"negative", QVariant(qint64(-5)), std::nullopt},
      {"not a number", QVariant(QStringLiteral("yesterday")), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store, so the key is cleared before each; an absent case then writes
    // nothing.
    f.store->mem.remove(f.prefs.connectedAtKey());
    // Text is stored as text so that the reader really meets a value that is not a number.
    if (c.stored && c.stored->typeId() == QMetaType::QString) {
      f.store->mem.setString(f.prefs.connectedAtKey(), c.stored->toString());
    } else if (c.stored) {
      f.store->mem.setInt(f.prefs.connectedAtKey(), c.stored->toLongLong());
    }
    const auto read = f.prefs.readConnectedAt();
    EXPECT_EQ(read ? std::optional<qint64>(read->toMSecsSinceEpoch()) : std::nullopt, c.expected);
  }
}

TEST(ConnectionPreferences, ConnectedAtIsWrittenOnlyWhenItChanges) {
  Fixture f;
  const QDateTime start = QDateTime::fromMSecsSinceEpoch(f.clock->nowMs() - 1000);
  f.prefs.saveConnectedAt(start);
  // The same start reads back from the first save, so this one writes nothing and the count stays
  // at 1.
  f.prefs.saveConnectedAt(start);
  EXPECT_EQ(f.store->writes, 1);
  EXPECT_EQ(f.store->mem.getInt(f.prefs.connectedAtKey()), start.toMSecsSinceEpoch());

  // A stored time that does not read back (in the future) is replaced.
  f.store->mem.setInt(f.prefs.connectedAtKey(), f.clock->nowMs() + 60'000);
  f.prefs.saveConnectedAt(start);
  EXPECT_EQ(f.store->writes, 2);
  EXPECT_EQ(f.prefs.readConnectedAt(), start);

  // Saving no time removes the key instead of storing a placeholder.
  f.prefs.saveConnectedAt(std::nullopt);
  EXPECT_FALSE(f.store->mem.getInt(f.prefs.connectedAtKey()).has_value());
}

TEST(ConnectionPreferences, WritesToAFailingStoreAreIgnored) {
  Fixture f;
  f.store->failing = true;
  EXPECT_NO_THROW(f.prefs.saveGlobal(true));
  EXPECT_NO_THROW(f.prefs.saveLine(Line{"1", "n", "c", "JP", 50}));
  EXPECT_NO_THROW(f.prefs.saveLine(std::nullopt));
  EXPECT_NO_THROW(f.prefs.saveConnectedAt(QDateTime::fromMSecsSinceEpoch(1)));
  RoutingModeController mode(std::make_shared<ConnectionPreferences>(f.prefs));
  EXPECT_NO_THROW(mode.set(true));
  // The mode changes in memory even though the store refused it.
  EXPECT_TRUE(mode.state());
  // One attempt for each of the five calls above, which shows that they reached the store and that
  // the exception was swallowed after that.
  EXPECT_EQ(f.store->writes, 5);
}

TEST(RoutingModeController, StartsFromTheStoredModeAndStoresChanges) {
  struct Case {
    const char* name;
    std::optional<QString> stored;  // written as text, as an INI file gives it back
    bool initial;
  };
  const Case cases[] = {
      {"absent: smart routing", std::nullopt, false},
      {"stored true", QStringLiteral("true"), true},
      {"stored false", QStringLiteral("false"), false},
      {"unreadable", QStringLiteral("maybe"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.stored) f.store->mem.setString(f.prefs.globalKey(), *c.stored);
    auto prefs = std::make_shared<ConnectionPreferences>(f.prefs);
    RoutingModeController mode(prefs);
    EXPECT_EQ(mode.state(), c.initial);
    std::vector<bool> seen;
    auto sub = mode.subscribe([&](const bool& v) { seen.push_back(v); });
    // Setting the opposite of the initial mode makes every case a real change. The subscriber sees
    // that one value and not the mode it started with.
    mode.set(!c.initial);
    EXPECT_EQ(seen, std::vector<bool>{!c.initial});
    // A new controller on the same preferences proves the change was stored, not just held by the
    // first one.
    EXPECT_EQ(RoutingModeController(prefs).state(), !c.initial);
  }
  // Without preferences the controller starts at false and still holds a new mode in memory.
  RoutingModeController signedOut(nullptr);
  EXPECT_FALSE(signedOut.state());
  signedOut.set(true);
  EXPECT_TRUE(signedOut.state());
}

}  // namespace
}  // namespace velmora
