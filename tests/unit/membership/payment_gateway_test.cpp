// The payment flow against a scripted service and a fake clock: purchases, the four rounds of
// order checks two seconds apart, joining and restarting checks, and session changes.

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>

#include "core/membership/mobile_payment_gateway.h"
#include "core/membership/payment_records.h"
#include "payment_fakes.h"

namespace velmora {
namespace {

using testing::ApiCall;
using testing::member;
using testing::ScriptedPayments;

const QString kNs = QStringLiteral("velmora.test");
// Written out in full instead of being built by PendingPayments, so a changed key layout makes the
// tests fail.
const QString kKey = QStringLiteral("velmora.test.100.payments");

// Result of a task run by start(). key() gives the key of an ApiFailure, "other" for a different
// exception and an empty string when nothing was thrown. An unfinished task also has an empty key,
// so check done first.
struct Outcome {
  bool done = false;
  std::exception_ptr error;
  QString key() const {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const ApiFailure& f) {
      return f.key;
    } catch (...) {
      return QStringLiteral("other");
    }
    return {};
  }
};

// Runs a task up to its first real suspension and returns an Outcome that is filled in when the
// task ends. QCoro tasks begin at once, so a task with nothing to wait for is done on return. The
// wrapper lambda captures nothing, because it is a temporary that is gone while the coroutine may
// still run; its parameters live on in the coroutine frame. The Outcome is shared by the coroutine
// and the test for the same reason.
std::shared_ptr<Outcome> start(QCoro::Task<void> task) {
  auto out = std::make_shared<Outcome>();
  [](QCoro::Task<void> t, std::shared_ptr<Outcome> o) -> QCoro::Task<> {
    try {
      co_await std::move(t);
    } catch (...) {
      o->error = std::current_exception();
    }
    o->done = true;
  }(std::move(task), out);
  return out;
}

Offer offer(const char* id) {
  Offer o;
  o.id = QString::fromLatin1(id);
  return o;
}

Json external(const char* id) { return Json{{"id", id}, {"kind", "external"}}; }

using State = PaymentViewState;
// The state expected when no purchase is under way and a message is showing. A running purchase
// has true as its first member and no message.
State shown(const char* key) { return State{false, QString::fromLatin1(key)}; }

// Wires a real gateway to the scripted service. Epoch, account and launcher behaviour are read
// through lambdas at the time of use, so a test can change these fields while the gateway is
// suspended and it will see the new values.
class PaymentGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PaymentGatewayDeps d;
    d.repository = [this] { return std::make_shared<BusinessRepository>(api); };
    d.prefs = prefs;
    d.storageNamespace = kNs;
    d.clock = clock;
    d.epoch = [this] { return epoch; };
    d.account = [this] { return account; };
    d.launcher = [this] {
      return PaymentLauncher([this](QUrl url) -> QCoro::Task<bool> {
        opened.push_back(url);
        // Thrown inside a coroutine, so the exception surfaces where the launcher's task is
        // awaited.
        if (launcherThrows) throw std::runtime_error("no handler");
        co_return launcherOpens;
      });
    };
    d.invalidateOrders = [this] { ++orderListRefreshes; };
    d.refreshAccount = [this]() -> QCoro::Task<void> {
      // Counted before the possible failure, so a refresh that fails still shows as an attempt.
      ++accountRefreshes;
      if (accountRefreshFails) throw failures::networkUnavailable();
      co_return;
    };
    // Calling SetUp() again replaces the gateway and its subscription but keeps api, prefs, clock
    // and states. A test that does so has to reset what it needs from those itself.
    gateway = std::make_shared<MobilePaymentGateway>(std::move(d));
    watch = gateway->subscribe([this](const State& s) { states.push_back(s); });
  }

  // Writes records straight into the preferences, as if an earlier run had left them. They belong
  // to account 100, whichever account is current.
  void store(std::vector<Json> records) {
    Json array = Json::array();
    for (auto& r : records) array.push_back(r);
    prefs->setString(kKey, QString::fromStdString(array.dump()));
  }
  // A missing key reads as JSON null, which differs from the empty array left behind when the last
  // order is removed.
  Json stored() { return Json::parse(prefs->getString(kKey).value_or("null").toStdString()); }
  int queries() { return api->count(QStringLiteral("/api/order_query")); }
  std::vector<QString> queried() {
    std::vector<QString> ids;
    for (const auto& c : api->calls) {
      if (c.path == QLatin1String("/api/order_query")) ids.push_back(text(*c.data, "oid"));
    }
    return ids;
  }
  // Account and epoch change before the gateway is told, so it already finds the new session when
  // sessionChanged() runs.
  void signOut() {
    account.reset();
    ++epoch;
    gateway->sessionChanged();
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<MemoryPreferences> prefs = std::make_shared<MemoryPreferences>();
  std::shared_ptr<ScriptedPayments> api = std::make_shared<ScriptedPayments>();
  int epoch = 1;
  std::optional<Account> account = member("100");
  std::vector<QUrl> opened;
  bool launcherOpens = true;
  bool launcherThrows = false;
  int orderListRefreshes = 0;
  int accountRefreshes = 0;
  bool accountRefreshFails = false;
  std::shared_ptr<MobilePaymentGateway> gateway;
  std::vector<State> states;
  Subscription watch;
};

TEST_F(PaymentGatewayTest, PurchaseOpensTheLinkAndALaterRoundConfirmsThePayment) {
  auto bought = start(gateway->purchase(offer("11"), QStringLiteral("2")));
  ASSERT_TRUE(bought->done);
  EXPECT_FALSE(bought->error);
  ASSERT_GE(api->calls.size(), 1u);
  const ApiCall& order = api->calls[0];
  EXPECT_EQ(order.method, "GET");
  EXPECT_EQ(order.path, "/api/pay_client");
  EXPECT_EQ(order.query, (Query{{"vip_id", "11"}, {"pay_channel_target_id", "2"}}));
  EXPECT_EQ(opened, std::vector<QUrl>{QUrl(QStringLiteral("https://pay.example.test/DEV1"))});
  EXPECT_EQ(stored(), Json::array({external("DEV1")}));
  // The purchase ran the first round of checks before it returned.
  EXPECT_EQ(queried(), std::vector<QString>{"DEV1"});
  EXPECT_EQ(api->calls[1].method, "POST");
  EXPECT_EQ(states, (std::vector<State>{State{true, std::nullopt}, shown("paymentPending")}));

  api->orderStatus[QStringLiteral("DEV1")] = 1;
  // Round 1 ran at 0 ms and saw status 0. At 1999 ms the gap is not over; the next millisecond
  // brings round 2, which sees status 1.
  clock->advance(1999);
  EXPECT_EQ(queries(), 1);
  clock->advance(1);
  EXPECT_EQ(queries(), 2);
  EXPECT_EQ(states.back(), shown("purchaseSuccess"));
  // A confirmed order is taken out of storage, and the array that held it stays behind empty.
  EXPECT_EQ(stored(), Json::array());
  EXPECT_EQ(orderListRefreshes, 1);
  EXPECT_EQ(accountRefreshes, 1);
  clock->advance(60'000);
  EXPECT_EQ(queries(), 2);  // nothing left to ask about
}

TEST_F(PaymentGatewayTest, RefusalsBeforeAPurchaseStartChangeNothing) {
  struct Case {
    const char* name;
    std::optional<Account> account;
    const char* offerId;
    const char* channel;
    int code;
    const char* key;
  };
  // Each row breaks one condition and keeps the others valid, so the expected code and key can
  // come from that condition alone.
  const Case cases[] = {
      {"signed out", std::nullopt, "11", "1", 3, "bindBeforePurchase"},
      {"guest", member("100", true), "11", "1", 3, "bindBeforePurchase"},
      {"offer without an id", member("100"), "null", "1", -20, "productUnavailable"},
      {"offer id zero", member("100"), "0", "1", -20, "productUnavailable"},
      {"offer id not a number", member("100"), "eleven", "1", -20, "productUnavailable"},
      {"no channel", member("100"), "11", "", -20, "selectPayment"},
      {"blank channel", member("100"), "11", "  ", -20, "selectPayment"},
  };
  for (const auto& c : cases) {
    account = c.account;
    auto result = start(gateway->purchase(offer(c.offerId), QString::fromLatin1(c.channel)));
    ASSERT_TRUE(result->done) << c.name;
    ASSERT_TRUE(result->error) << c.name;
    try {
      // An exception of another type is not caught here and fails the test.
      std::rethrow_exception(result->error);
    } catch (const ApiFailure& f) {
      EXPECT_EQ(f, ApiFailure(c.code, QString::fromLatin1(c.key))) << c.name;
    }
  }
  // Calls and states pile up over the loop, so these two checks cover all the rows together.
  EXPECT_TRUE(api->calls.empty());
  EXPECT_TRUE(states.empty());
}

TEST_F(PaymentGatewayTest, FailuresWhileStartingArePublishedAndPassedOn) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* key;
    bool orderKept;
    const char* thrown = nullptr;  // what the caller gets when it is not the published key
  };
  // orderKept marks the point of failure. The first three rows fail before there is a usable order
  // number, so nothing is stored; the others fail at the link or the launcher, when the order is
  // already recorded.
  const std::vector<Case> cases = {
      {"the service refuses",
       [this] { api->payClientFailure = ApiFailure(2009, QStringLiteral("guestsCannot")); },
       "guestsCannot", false},
      {"answer is not an object", [this] { api->payClient = Json::array({"DEV1"}); },
       "responseDecodeError", false},
      {"no order number",
       [this] {
         api->payClient = Json{{"pay_url", "https://p.test/"}};
       },
       "responseDecodeError", false},
      {"link with a refused scheme",
       [this] {
         api->payClient = Json{{"order_id", "DEV1"}, {"pay_url", "javascript:pay()"}};
       },
       "paymentLinkInvalid", true},
      {"the system cannot open it", [this] { launcherOpens = false; }, "cannotOpenLink", true},
      {"the launcher breaks", [this] { launcherThrows = true; }, "purchaseFailed", true, "other"},
  };
  for (const auto& c : cases) {
    // A fresh gateway for each row, so no state carries over from the row before. The script, the
    // storage and the call log outlive SetUp() and are reset by hand.
    SetUp();
    prefs->remove(kKey);
    api->calls.clear();
    api->payClient = Json{{"order_id", "DEV1"}, {"pay_url", "https://pay.example.test/DEV1"}};
    api->payClientFailure.reset();
    launcherOpens = true;
    launcherThrows = false;
    c.arrange();
    auto result = start(gateway->purchase(offer("11"), QStringLiteral("1")));
    ASSERT_TRUE(result->done) << c.name;
    // For a failure that is not an ApiFailure the two sides differ: the gateway publishes
    // purchaseFailed, while the caller gets the original exception, here read as "other".
    EXPECT_EQ(result->key(), QString::fromLatin1(c.thrown ? c.thrown : c.key)) << c.name;
    EXPECT_EQ(states.back(), shown(c.key)) << c.name;
    // The order stays pending when it was made; nothing is checked before a resume.
    EXPECT_EQ(stored() == Json::array({external("DEV1")}), c.orderKept) << c.name;
    EXPECT_EQ(queries(), 0) << c.name;
    // The purchase is over: another may start.
    const auto before = api->count(QStringLiteral("/api/pay_client"));
    // This purchase meets the same broken script and may fail as well. What counts is that its
    // order request goes out, which would not happen if the gateway still took the first purchase
    // as running.
    start(gateway->purchase(offer("11"), QStringLiteral("1")));
    EXPECT_EQ(api->count(QStringLiteral("/api/pay_client")), before + 1) << c.name;
  }
}

TEST_F(PaymentGatewayTest, OnePurchaseAtATime) {
  api->held.insert(QStringLiteral("/api/pay_client"));
  auto first = start(gateway->purchase(offer("11"), QStringLiteral("1")));
  EXPECT_EQ(states.back(), (State{true, std::nullopt}));
  // A second purchase during the first is ignored, not refused: it ends at once without an error
  // and without asking for an order.
  auto second = start(gateway->purchase(offer("12"), QStringLiteral("1")));
  EXPECT_TRUE(second->done);
  EXPECT_FALSE(second->error);
  EXPECT_EQ(api->count(QStringLiteral("/api/pay_client")), 1);
  // Only the order request is held, so after this release the first purchase runs through the
  // launcher and its first check without stopping.
  api->releaseOne();
  EXPECT_TRUE(first->done);
  EXPECT_EQ(opened.size(), 1u);
}

TEST_F(PaymentGatewayTest, PaymentLinks) {
  // Besides the refused schemes, the list covers links with no scheme and web links with no host.
  // "JavaScript:" shows that the scheme is compared without regard to case.
  const char* refusedLinks[] = {"",
                                "   ",
                                "no scheme at all",
                                "//pay.example.test/x",
                                "javascript:alert(1)",
                                "JavaScript:alert(1)",
                                "data:text/html,<b>x</b>",
                                "file:///etc/passwd",
                                "content://downloads/1",
                                "about:blank",
                                "https:///no-host",
                                "https:no-host",
                                "http://"};
  for (const char* link : refusedLinks) {
    EXPECT_FALSE(paymentLink(QString::fromLatin1(link))) << link;
  }
  // Surrounding blanks are trimmed and plain http is accepted. "weixin:pay" has no host, which is
  // allowed for an application's scheme although "https:no-host" is refused.
  const char* accepted[] = {"https://pay.example.test/order?id=1",
                            " http://127.0.0.1:8443/dev/pay/DEV1 ",
                            "alipays://platformapi/startapp?appId=1", "weixin:pay"};
  for (const char* link : accepted) {
    const auto url = paymentLink(QString::fromLatin1(link));
    ASSERT_TRUE(url) << link;
    EXPECT_EQ(*url, QUrl(QString::fromLatin1(link).trimmed())) << link;
  }

  // A payment application's own link is handed to the system as it is.
  api->payClient = Json{{"order_id", "DEV1"}, {"pay_url", "weixin:pay?o=1"}};
  start(gateway->purchase(offer("11"), QStringLiteral("1")));
  EXPECT_EQ(opened, std::vector<QUrl>{QUrl(QStringLiteral("weixin:pay?o=1"))});
  EXPECT_EQ(states.back(), shown("paymentPending"));
}

TEST_F(PaymentGatewayTest, ResumeJoinsARunningCheckAndRestartsBetweenRounds) {
  store({external("A")});
  api->held.insert(QStringLiteral("/api/order_query"));
  auto one = start(gateway->resume());
  // The second call finds round 1 waiting for its answer and attaches to it, so one query serves
  // both and one release finishes both.
  auto two = start(gateway->resume());
  EXPECT_EQ(queries(), 1);
  EXPECT_FALSE(one->done);
  EXPECT_FALSE(two->done);
  api->releaseOne();
  EXPECT_TRUE(one->done);
  EXPECT_TRUE(two->done);
  api->held.clear();

  // In the gap before round 2 a resume starts over at round 1; the old timer is gone.
  clock->advance(1000);
  // Time since the first resume: this one queries at 1000 ms, so its rounds 2, 3 and 4 fall at
  // 3000, 5000 and 7000 ms. A timer left over from the first check would add a query at 2000 ms.
  start(gateway->resume());
  EXPECT_EQ(queries(), 2);
  clock->advance(1000);  // when round 2 of the first check would have run
  EXPECT_EQ(queries(), 2);
  clock->advance(1000);
  EXPECT_EQ(queries(), 3);
  clock->advance(2000);
  EXPECT_EQ(queries(), 4);
  // Unpaid answers in rounds 1 to 3 publish nothing; only the last round gives a verdict.
  EXPECT_TRUE(states.empty());
  clock->advance(2000);
  EXPECT_EQ(queries(), 5);  // round 4 of the second check: the verdict
  EXPECT_EQ(states, std::vector<State>{shown("paymentNotConfirmed")});
  clock->advance(60'000);
  EXPECT_EQ(queries(), 5);

  // The order stays and is asked about again at the next resume.
  EXPECT_EQ(stored(), Json::array({external("A")}));
  // After the verdict a resume begins a new series, with its first query at once.
  start(gateway->resume());
  EXPECT_EQ(queries(), 6);
}

TEST_F(PaymentGatewayTest, QueriesThatKeepFailingEndInVerificationPending) {
  store({external("A")});
  api->failingOrders.insert(QStringLiteral("A"));
  start(gateway->resume());
  // A failed query is published in the first round already, unlike an unpaid answer, which waits
  // for round 4.
  EXPECT_EQ(states, std::vector<State>{shown("verificationPending")});
  for (int round = 2; round <= 4; ++round) {
    clock->advance(2000);
    EXPECT_EQ(queries(), round);
  }
  EXPECT_EQ(states.back(), shown("verificationPending"));
  // No timer is left after round 4, so the series has ended even though it never got an answer.
  EXPECT_EQ(clock->sleepers(), 0u);
  EXPECT_EQ(stored(), Json::array({external("A")}));

  // A failure in an earlier round only: round 4 saw the order unpaid.
  states.clear();
  api->failingOrders.clear();
  start(gateway->resume());
  EXPECT_TRUE(states.empty());  // unchanged state: nothing new to publish
  // One step covers rounds 2, 3 and 4, due after 2000, 4000 and 6000 ms.
  clock->advance(6000);
  EXPECT_EQ(states, std::vector<State>{shown("paymentNotConfirmed")});
}

TEST_F(PaymentGatewayTest, OfTwoPendingOrdersThePaidOneIsConfirmedAndTheOtherStays) {
  // C has another kind, so it is never asked about and must come through the removal of B
  // untouched.
  store({external("A"), external("B"), Json{{"id", "C"}, {"kind", "store"}}});
  api->orderStatus[QStringLiteral("B")] = 1;
  // The refresh that follows the payment throws, yet success is published and B is removed.
  accountRefreshFails = true;  // the payment counts all the same
  start(gateway->resume());
  EXPECT_EQ(queried(), (std::vector<QString>{"A", "B"}));
  EXPECT_EQ(states, std::vector<State>{shown("purchaseSuccess")});
  EXPECT_EQ(stored(), Json::array({external("A"), Json{{"id", "C"}, {"kind", "store"}}}));
  EXPECT_EQ(accountRefreshes, 1);
  clock->advance(6000);
  // Two queries in round 1, then A alone in rounds 2 to 4: 2 + 3 = 5.
  EXPECT_EQ(queried().size(), 5u);
  EXPECT_EQ(states.back(), shown("paymentNotConfirmed"));
}

TEST_F(PaymentGatewayTest, SigningOutDuringACheckPublishesNothingForTheOldAccount) {
  store({external("B")});
  api->held.insert(QStringLiteral("/api/order_query"));
  // The new order is stored behind B. The check goes through the list in order and parks at B, so
  // the purchase is still unfinished when the user signs out.
  auto bought = start(gateway->purchase(offer("11"), QStringLiteral("1")));
  EXPECT_EQ(states.back(), shown("paymentPending"));
  EXPECT_EQ(queried(), std::vector<QString>{"B"});
  signOut();
  EXPECT_EQ(states.back(), (State{false, std::nullopt}));
  const auto published = states.size();
  // Takes effect although the query is already out, because the script is read only after the
  // release. The late answer therefore says that B is paid.
  api->orderStatus[QStringLiteral("B")] = 1;
  api->releaseOne();
  ASSERT_TRUE(bought->done);
  EXPECT_FALSE(bought->error);
  // The answer came for an account that is gone: not recorded, not refreshed, not shown, and
  // the round asked about nothing else.
  EXPECT_EQ(states.size(), published);
  EXPECT_EQ(stored(), Json::array({external("B"), external("DEV1")}));
  EXPECT_EQ(orderListRefreshes + accountRefreshes, 0);
  // DEV1 was next in the list; asking about it would have made this 2.
  EXPECT_EQ(queries(), 1);
  clock->advance(60'000);
  EXPECT_EQ(queries(), 1);

  // Signed in again as another account: the first one's orders are not asked about.
  account = member("200");
  ++epoch;
  gateway->sessionChanged();
  start(gateway->resume());
  // The query path is still held, but a query would be counted before being parked, so 1 means
  // none was sent.
  EXPECT_EQ(queries(), 1);
}

TEST_F(PaymentGatewayTest, SigningOutDuringAPurchaseSwallowsItsOutcome) {
  api->held.insert(QStringLiteral("/api/pay_client"));
  // Thrown only after the release, so the failure arrives when the account is already gone. The
  // caller must then see a normal end instead of an error.
  api->payClientFailure = ApiFailure(-1, QStringLiteral("networkUnavailable"));
  auto bought = start(gateway->purchase(offer("11"), QStringLiteral("1")));
  signOut();
  api->releaseOne();
  ASSERT_TRUE(bought->done);
  EXPECT_FALSE(bought->error);
  EXPECT_EQ(states.back(), (State{false, std::nullopt}));
  EXPECT_TRUE(opened.empty());
}

TEST_F(PaymentGatewayTest, GuestsAndSignedOutSessionsAreNotChecked) {
  store({external("A")});
  // The guest has the same id as the stored orders, so it is the guest flag and not a lack of
  // records that prevents the query.
  account = member("100", true);
  start(gateway->resume());
  account.reset();
  start(gateway->resume());
  EXPECT_EQ(queries(), 0);
}

TEST_F(PaymentGatewayTest, DamagedStoredOrdersReadAsNone) {
  // The second and third texts are valid JSON but not arrays. A lone order object is not taken for
  // a list of one.
  for (const char* damaged : {"not json", "{\"id\":\"A\",\"kind\":\"external\"}", "42", ""}) {
    prefs->setString(kKey, QString::fromLatin1(damaged));
    EXPECT_TRUE(gateway->pendingOrders().empty()) << damaged;
    start(gateway->resume());
    EXPECT_EQ(queries(), 0) << damaged;
  }
  // Elements that are not objects read as empty ones, and are no orders to ask about.
  prefs->setString(kKey, QStringLiteral(R"([1, null, {"id": "A", "kind": "external"}])"));
  EXPECT_EQ(gateway->pendingOrders(),
            (std::vector<Json>{Json::object(), Json::object(), external("A")}));
  start(gateway->resume());
  EXPECT_EQ(queried(), std::vector<QString>{"A"});

  // A new order replaces damaged storage with a readable list.
  prefs->setString(kKey, QStringLiteral("{broken"));
  // Lets the time of A's remaining rounds pass while the storage is unreadable, so the purchase
  // below starts after them.
  clock->advance(60'000);
  start(gateway->purchase(offer("11"), QStringLiteral("1")));
  EXPECT_EQ(stored(), Json::array({external("DEV1")}));
}

TEST_F(PaymentGatewayTest, PendingOrdersAreKeptPerAccountUnderAnEncodedKey) {
  PendingPayments orders(prefs, kNs);
  EXPECT_EQ(orders.key(QStringLiteral("100")), kKey);
  // An id cannot reach into another key or a settings group.
  EXPECT_EQ(orders.key(QStringLiteral("1/2.x")), "velmora.test.1%2F2.x.payments");
  orders.save(QStringLiteral("100"), external("A"));
  orders.save(QStringLiteral("100"), Json{{"id", "B"}, {"kind", "store"}});
  // Saving an id that is already stored replaces the whole record and moves it to the end: A, B
  // becomes B, A with the new field.
  orders.save(QStringLiteral("100"), Json{{"id", "A"}, {"kind", "external"}, {"n", 2}});
  orders.save(QStringLiteral("200"), external("A"));
  EXPECT_EQ(orders.records(QStringLiteral("100")),
            (std::vector<Json>{Json{{"id", "B"}, {"kind", "store"}},
                               Json{{"id", "A"}, {"kind", "external"}, {"n", 2}}}));
  orders.remove(QStringLiteral("100"), QStringLiteral("A"));
  EXPECT_EQ(orders.records(QStringLiteral("100")).size(), 1u);
  // Account 200 has an order with the same id A, which the removal for account 100 must not touch.
  EXPECT_EQ(orders.records(QStringLiteral("200")).size(), 1u);
}

TEST_F(PaymentGatewayTest, NothingIsPublishedOnceDisposed) {
  store({external("A")});
  start(gateway->resume());
  // Round 1 is over and the check sleeps until round 2, so dispose() meets a pending timer.
  EXPECT_EQ(clock->sleepers(), 1u);
  gateway->dispose();
  clock->advance(60'000);
  EXPECT_EQ(queries(), 1);
  // A resume after dispose() still ends normally but sends nothing.
  start(gateway->resume());
  EXPECT_EQ(queries(), 1);
  gateway->sessionChanged();
  EXPECT_TRUE(states.empty());
}

}  // namespace
}  // namespace velmora
