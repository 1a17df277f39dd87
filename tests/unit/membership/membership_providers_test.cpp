// The membership entries of the state graph: the catalogue follows the session, the offers
// follow the catalogue, and the payment flow follows the session epoch and its launcher entry.

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>

#include "../network/test_support.h"
#include "core/app_providers.h"
#include "core/membership_providers.h"
#include "core/session_providers.h"
#include "core/util/clock.h"
#include "payment_fakes.h"

namespace velmora {
namespace {

using testing::member;
using testing::ScriptedPayments;

// Lets a test set the session's account directly, without a sign-in. It publishes through
// setState, so whatever watches the session sees the change as it would a real one.
class FakeSession final : public SessionController {
 public:
  explicit FakeSession(SessionDeps deps) : SessionController(std::move(deps)) {}
  void put(std::optional<Account> a) { setState(SessionState::ofData(std::move(a))); }
};

// Reads an entry until it stops loading. Events are processed between reads because the load
// finishes on this thread's event loop. After five seconds the value is returned still loading, so
// a stuck load fails the caller's hasData check instead of hanging the test.
template <class T>
AsyncValue<T> settled(Graph& g, const Async<T>& e) {
  QElapsedTimer t;
  t.start();
  auto v = g.read(e);
  while (v.isLoading() && t.elapsed() < 5000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    v = g.read(e);
  }
  return v;
}

// Unpacks the stored exception. Any other type leaves the function and fails the test.
ApiFailure failureOf(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const ApiFailure& f) {
    return f;
  }
}

// A graph whose configuration, preferences, clock, repository and session are replaced, with
// ScriptedPayments answering the requests behind a real BusinessRepository.
class MembershipProvidersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BuildSettings s;
    s.appKey = QStringLiteral("k");
    s.backendProfile = QStringLiteral("p");
    graph.overrideValue(configProvider, AppConfig::fromSettings(s));
    graph.overrideValue(preferencesProvider, std::shared_ptr<Preferences>(prefs));
    graph.overrideValue(clockProvider, std::shared_ptr<Clock>(clock));
    graph.overrideValue(repositoryProvider, repository);
    SessionDeps d;
    d.repository = repository;
    session = std::make_shared<FakeSession>(std::move(d));
    // A replaced factory rather than a replaced value, so the graph follows the session's state.
    graph.overrideFactory(sessionProvider,
                          [s = session](Ref&) { return std::shared_ptr<SessionController>(s); });
    api->catalogue = Json::parse(R"({"groups": [
        {"group_id": 1, "name": "Member", "packages": [{"id": 11}, {"id": 12}]},
        {"group_id": 2, "name": "Super", "packages": [{"id": 21}]}],
      "payment_notice": "Simulated"})");
  }

  int catalogueRequests() { return api->count(QStringLiteral("/api/vip_types")); }
  // Changes the epoch while the account stays the same, to separate what follows the one from what
  // follows the other.
  void bumpEpoch() { graph.set(sessionEpochProvider, graph.read(sessionEpochProvider) + 1); }

  std::shared_ptr<MemoryPreferences> prefs = std::make_shared<MemoryPreferences>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<ScriptedPayments> api = std::make_shared<ScriptedPayments>();
  // Built from api, so it has to be declared after it: members are initialised in the order of
  // declaration.
  std::shared_ptr<BusinessRepository> repository = std::make_shared<BusinessRepository>(api);
  std::shared_ptr<FakeSession> session;
  // Declared last and therefore destroyed first, while the objects its entries refer to still
  // exist.
  Graph graph;
};

TEST_F(MembershipProvidersTest, CatalogueAndOffersFollowTheSession) {
  session->put(std::nullopt);
  // Held to the end of the test, so the offers entry has a listener throughout the session changes
  // below.
  Subscription watching = graph.listen(offersProvider, [](const auto&) {});
  auto offers = settled(graph, offersProvider);
  ASSERT_TRUE(offers.hasData());
  EXPECT_TRUE(offers.value().empty());
  EXPECT_TRUE(settled(graph, membershipCatalogProvider).value().groups().empty());
  // Signed out, both entries are empty without a request.
  EXPECT_EQ(catalogueRequests(), 0);

  session->put(member("100"));
  offers = settled(graph, offersProvider);
  ASSERT_TRUE(offers.hasData());
  ASSERT_EQ(offers.value().size(), 3u);
  EXPECT_EQ(offers.value()[2].id, "21");
  EXPECT_EQ(settled(graph, membershipCatalogProvider).value().paymentNotice(), "Simulated");
  // One request serves both entries, since the offers are drawn from the catalogue.
  EXPECT_EQ(catalogueRequests(), 1);

  // The same account told again loads nothing; a new epoch does.
  session->put(member("100"));
  settled(graph, offersProvider);
  EXPECT_EQ(catalogueRequests(), 1);
  bumpEpoch();
  ASSERT_TRUE(settled(graph, offersProvider).hasData());
  EXPECT_EQ(catalogueRequests(), 2);

  // A failure reaches both entries; a refresh of the catalogue loads both again.
  api->catalogueFailure = ApiFailure(-1, QStringLiteral("networkUnavailable"));
  graph.refresh(membershipCatalogProvider);
  offers = settled(graph, offersProvider);
  ASSERT_TRUE(offers.hasError());
  // The error seen through the offers is the catalogue's own, with its key intact.
  EXPECT_EQ(failureOf(offers.error).key, "networkUnavailable");
  EXPECT_TRUE(settled(graph, membershipCatalogProvider).hasError());
  // Cleared before the refresh, because the scripted service would otherwise fail the new load as
  // well.
  api->catalogueFailure.reset();
  graph.refresh(membershipCatalogProvider);
  offers = settled(graph, offersProvider);
  ASSERT_TRUE(offers.hasData());
  EXPECT_EQ(offers.value().size(), 3u);
}

TEST_F(MembershipProvidersTest, TheRepositoryReadsOffersAndUsableChannels) {
  EXPECT_EQ(testing::value(repository->offers()).size(), 3u);
  // An answer that is an array instead of an object gives an empty list, not an error.
  api->catalogue = Json::array();
  EXPECT_TRUE(testing::value(repository->offers()).empty());

  const Json channels = Json::parse(R"([
      {"id": "1", "type": 1, "name": "Card"},
      {"id": 9, "type": "2", "name": "Wallet"},
      {"id": "3", "type": 3, "name": "Other type"},
      {"id": "", "type": 1, "name": "No id"},
      {"type": 2, "name": "Absent id"},
      "not an object",
      {"id": "4", "type": "one", "name": "Type not a number"}])");
  // A channel needs an id that is not empty and a type of 1 or 2. The number 9 becomes the id "9"
  // and the text "2" the type 2; the other five elements are dropped without an error.
  EXPECT_EQ(paymentChannelsFrom(channels),
            (std::vector<PaymentChannel>{{"1", 1, "Card"}, {"9", 2, "Wallet"}}));
  EXPECT_TRUE(paymentChannelsFrom(Json::object()).empty());
}

TEST_F(MembershipProvidersTest, PaymentFlowFollowsTheSessionAndUsesTheInstalledLauncher) {
  std::vector<QUrl> opened;
  graph.overrideValue(paymentLauncherProvider, PaymentLauncher([&opened](QUrl url) {
                        opened.push_back(url);
                        // The inner coroutine captures nothing, and must not: its lambda is a
                        // temporary that is gone once the return statement ends, while the task
                        // may still run. The link is recorded before it starts.
                        return []() -> QCoro::Task<bool> { co_return true; }();
                      }));
  // The account as the service tells it, so that reading it again changes no session state and
  // only the paid order reloads the orders list.
  session->put(Account::fromJson(api->userInfo));
  Subscription watchingOrders =
      graph.listen(resourceProvider(QStringLiteral("order_list")), [](const auto&) {});
  // Waits for the first load of the orders, so that the second one counted below can come from the
  // purchase alone.
  ASSERT_TRUE(
      testing::pumpUntil([&] { return api->count(QStringLiteral("/api/order_list")) == 1; }));
  auto gateway = graph.controller(paymentProvider);
  // Set before the purchase, so the order already counts as paid when the flow asks for its state.
  api->orderStatus[QStringLiteral("DEV1")] = 1;
  auto bought =
      testing::spawn(gateway->purchase(Offer{.id = QStringLiteral("11")}, QStringLiteral("1")));
  ASSERT_TRUE(testing::pumpUntil([&] { return bought->done; }));
  EXPECT_FALSE(bought->error);
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(graph.read(paymentProvider),
            (PaymentViewState{false, QStringLiteral("purchaseSuccess")}));
  // The paid order loaded the orders list and the account again.
  EXPECT_GE(api->count(QStringLiteral("/api/get_userinfo")), 1);
  EXPECT_EQ(api->count(QStringLiteral("/api/order_list")), 2);
  // Pending orders live under the configuration's storage namespace.
  EXPECT_EQ(prefs->getString(graph.read(configProvider).storageNamespace() +
                             QStringLiteral(".100.payments")),
            QStringLiteral("[]"));

  bumpEpoch();
  // A new epoch puts the view back to its initial state, so the success message does not pass into
  // the next session.
  EXPECT_EQ(graph.read(paymentProvider), PaymentViewState{});
}

// The launcher entry is not replaced here, so its default is in use. The failure shows twice: as
// the error of the purchase and as the message in the payment state.
TEST_F(MembershipProvidersTest, WithoutAnInstalledLauncherNoLinkOpens) {
  session->put(member("100"));
  auto bought =
      testing::spawn(graph.controller(paymentProvider)
                         ->purchase(Offer{.id = QStringLiteral("11")}, QStringLiteral("1")));
  ASSERT_TRUE(testing::pumpUntil([&] { return bought->done; }));
  EXPECT_EQ(bought->failure().key, "cannotOpenLink");
  EXPECT_EQ(graph.read(paymentProvider).message, "cannotOpenLink");
}

}  // namespace
}  // namespace velmora
