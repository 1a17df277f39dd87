/*
 * Runs the VPN providers in a real dependency graph whose configuration, storage, clock, session
 * and API client are replaced by test objects. A test pushes a session state, reads the providers
 * that depend on it, and compares the result with the calls kept by FakeApi and the keys kept by
 * the memory store. The line list comes from a coroutine, so it is read through a helper that runs
 * the Qt event loop until the value settles.
 */
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>

#include "core/app_providers.h"
#include "core/network/business_repository.h"
#include "core/session_providers.h"
#include "core/storage/preferences.h"
#include "core/util/clock.h"
#include "core/vpn/vpn_providers.h"

namespace velmora {
namespace {

class FakeSession final : public SessionController {
 public:
  FakeSession() : SessionController(SessionDeps{}) {}
  void put(SessionState s) { setState(std::move(s)); }
  void signIn(const char* id, const char* email = "a@example.test") {
    Account a;
    a.id = QString::fromUtf8(id);
    a.email = QString::fromLatin1(email);
    put(SessionState::ofData(a));
  }
  // Signed out is a settled state holding no account; it is neither loading nor an error.
  void signOut() { put(SessionState::ofData(std::nullopt)); }
};

// Answers "/api/region_list" with canned regions, or fails when told.
class FakeApi final : public ApiClient {
 public:
  QCoro::Task<void> initialize() override { co_return; }
  std::optional<QString> activeOrigin() const override { return std::nullopt; }
  QCoro::Task<ApiResult> requestResult(QString path, QString method, Query query,
                                       std::optional<Json>) override {
    // Recorded before the failure check, so a request that is about to fail is counted too.
    calls.push_back(method + QLatin1Char(' ') + path);
    queries.push_back(query);
    // Thrown inside a coroutine, so the failure reaches the caller when it awaits the task, not at
    // the call itself.
    if (failure) throw *failure;
    co_return ApiResult{regions, QString()};
  }
  void resetTransport() override {}
  void close() override {}

  // The ids are numbers and the country code is lower case here, while the tests expect the text
  // "2" and "JP", so the conversion is covered as well.
  Json regions = Json::parse(R"([{"country_name":"Japan","iso_code":"jp","lines":[
      {"line_id":1,"name":"Free","group":50},{"line_id":2,"name":"Member","group":100}]}])");
  std::optional<ApiFailure> failure;
  std::vector<QString> calls;
  std::vector<Query> queries;
};

struct GraphFixture {
  // The key "k" and the profile "p" come back as the last two parts of kNs, the prefix under which
  // the tests look for stored choices.
  GraphFixture() {
    BuildSettings s;
    s.appKey = QStringLiteral("k");
    s.backendProfile = QStringLiteral("p");
    graph.overrideValue(configProvider, AppConfig::fromSettings(s));
    graph.overrideValue(preferencesProvider, std::shared_ptr<Preferences>(store));
    graph.overrideValue(clockProvider, std::shared_ptr<Clock>(std::make_shared<FakeClock>()));
    // A replaced factory rather than a replaced value, so the graph still follows its state.
    graph.overrideFactory(sessionProvider,
                          [s = session](Ref&) { return std::shared_ptr<SessionController>(s); });
    graph.overrideValue(repositoryProvider, std::make_shared<BusinessRepository>(api));
  }

  // The first read starts the load and the loop lets it progress. After five seconds the value is
  // returned as it stands, so a stuck load ends in a failed check instead of a hang.
  AsyncValue<std::vector<Line>> lines() {
    QElapsedTimer t;
    t.start();
    auto v = graph.read(linesProvider);
    while (v.isLoading() && t.elapsed() < 5000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      v = graph.read(linesProvider);
    }
    return v;
  }

  // The three test objects are declared before the graph because its overrides are built from
  // them; they are also destroyed after it.
  std::shared_ptr<MemoryPreferences> store = std::make_shared<MemoryPreferences>();
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>();
  Graph graph;
};

const char* kNs = "velmora.prod.k.p";

TEST(VpnProviders, SignedOutHasNoPreferencesAndAsksNoService) {
  GraphFixture f;
  f.session->signOut();
  const auto lines = f.lines();
  ASSERT_TRUE(lines.hasData());
  EXPECT_TRUE(lines.value().empty());
  EXPECT_TRUE(f.api->calls.empty());
  EXPECT_EQ(f.graph.read(connectionPreferencesProvider), nullptr);
  EXPECT_EQ(f.graph.read(lineProvider), std::nullopt);
  EXPECT_FALSE(f.graph.read(globalModeProvider));
  // With nobody signed in there is no account to store a choice under, so both calls must leave
  // the store without a single key.
  f.graph.controller(globalModeProvider)->set(true);
  f.graph.controller(lineProvider)->set(Line{"1", "Free", "Japan", "JP", 50});
  EXPECT_TRUE(f.store->keys().isEmpty());

  // An account without an id counts as signed out for the preferences.
  f.session->signIn("");
  EXPECT_EQ(f.graph.read(connectionPreferencesProvider), nullptr);
}

TEST(VpnProviders, EachAccountGetsItsOwnLineAndModeAndTheCatalogue) {
  GraphFixture f;
  const Line gold{"7", "Gold", "Japan", "JP", 200};
  // The account id is percent-encoded inside the key: "u 1" becomes "u%201", where %20 is the
  // space and the final 1 belongs to the id.
  const QString u1 = QString::fromLatin1(kNs) + QStringLiteral(".vpn.u%201");
  f.store->setString(
      u1 + QStringLiteral(".line"),
      QStringLiteral(R"({"id":"7","name":"Gold","country":"Japan","iso":"JP","group":200})"));
  f.store->setBool(u1 + QStringLiteral(".global"), true);

  f.session->signIn("u 1");
  EXPECT_EQ(f.graph.read(lineProvider), gold);
  EXPECT_TRUE(f.graph.read(globalModeProvider));
  const auto lines = f.lines();
  ASSERT_TRUE(lines.hasData());
  ASSERT_EQ(lines.value().size(), 2u);
  EXPECT_EQ(lines.value()[1], (Line{"2", "Member", "Japan", "JP", 100}));
  EXPECT_EQ(f.api->calls, std::vector<QString>{QStringLiteral("GET /api/region_list")});
  // The groups travel as JSON text in one query value, not as repeated parameters.
  EXPECT_EQ(f.api->queries.front(),
            (Query{{QStringLiteral("groups"), QStringLiteral("[50,100,200]")}}));

  // The same account reloaded: the choices are not rebuilt, the catalogue is asked again.
  auto lineController = f.graph.controller(lineProvider);
  // A reload is played as a loading state that still carries the account, then the same id with
  // another email. Only a different id may replace the controllers.
  f.session->put(SessionState::loading(f.session->state().data));
  f.session->signIn("u 1", "new@example.test");
  EXPECT_EQ(f.graph.controller(lineProvider), lineController);
  ASSERT_TRUE(f.lines().hasData());
  // One request was made earlier, so a count of two proves a new one; the exact number of reloads
  // is left open.
  EXPECT_GE(f.api->calls.size(), 2u);

  // Another account: nothing remembered yet; its choices are stored under its own id.
  f.session->signIn("u2");
  EXPECT_EQ(f.graph.read(lineProvider), std::nullopt);
  EXPECT_FALSE(f.graph.read(globalModeProvider));
  f.graph.controller(lineProvider)->set(Line{"1", "Free", "Japan", "JP", 50});
  f.graph.controller(globalModeProvider)->set(true);
  const QString u2 = QString::fromLatin1(kNs) + QStringLiteral(".vpn.u2");
  EXPECT_TRUE(f.store->getString(u2 + QStringLiteral(".line")).has_value());
  EXPECT_EQ(f.store->getBool(u2 + QStringLiteral(".global")), true);

  // Back to the first account: its own choices again.
  f.session->signIn("u 1");
  // The line set for u2 went to another key, so the stored Gold line is read back unchanged.
  EXPECT_EQ(f.graph.read(lineProvider), gold);

  f.session->signOut();
  EXPECT_EQ(f.graph.read(lineProvider), std::nullopt);
  EXPECT_TRUE(f.lines().value().empty());
}

TEST(VpnProviders, CatalogueFailureIsAnErrorValueAndKeepsTheSelection) {
  GraphFixture f;
  f.api->failure = ApiFailure(-1, QStringLiteral("requestFailed"));
  f.session->signIn("u");
  f.graph.controller(lineProvider)->set(Line{"1", "Free", "Japan", "JP", 50});
  const auto lines = f.lines();
  ASSERT_TRUE(lines.hasError());
  try {
    // The error is held as an exception pointer, so throwing it again is how its type is examined.
    // Another type would pass the handler and fail the test.
    std::rethrow_exception(lines.error);
  } catch (const ApiFailure& e) {
    EXPECT_EQ(e.key, QStringLiteral("requestFailed"));
  }
  // The selection does not depend on the catalogue having loaded, so a failed request must not
  // clear it.
  EXPECT_EQ(f.graph.read(lineProvider)->id, QStringLiteral("1"));
}

}  // namespace
}  // namespace velmora
