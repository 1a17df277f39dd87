// The payment flow against the real development service: a bound account buys a plan through
// the graph's payment entry, the test confirms the order on the service's own payment page (as
// a person would in the browser the launcher opened), and a resume sees the purchase confirmed
// and the membership on the account.

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

#include "../network/test_support.h"
#include "../network/test_tls.h"
#include "core/app_providers.h"
#include "core/membership/membership_text.h"
#include "core/membership_providers.h"
#include "core/session_providers.h"
#include "core/storage/preferences.h"
#include "core/storage/token_store.h"
#include "dev_service_process.h"

using namespace velmora;
using namespace velmora::testing;

namespace {

// What the browser got back. A request that ended without an HTTP answer leaves the status at 0,
// so a comparison with 200 or 403 fails clearly.
struct Page {
  int status = 0;
  QString body;
};

// One request of the browser the payment link was opened in.
Page browse(QNetworkAccessManager& web, const QUrl& url, const QByteArray& form = {}) {
  QNetworkRequest request(url);
  QNetworkReply* reply = nullptr;
  // Null, not merely empty, selects a GET: the default argument is a null QByteArray, while a form
  // given as text is sent as a POST.
  if (form.isNull()) {
    reply = web.get(request);
  } else {
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QStringLiteral("application/x-www-form-urlencoded"));
    reply = web.post(request, form);
  }
  pumpUntil([&] { return reply->isFinished(); }, 10000);
  Page page{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
            QString::fromUtf8(reply->readAll())};
  // The reply belongs to the manager, which would otherwise keep it until the manager itself is
  // destroyed.
  reply->deleteLater();
  return page;
}

template <class T>
AsyncValue<T> settled(Graph& g, const Async<T>& e) {
  // Waits on the event loop until the entry has a value or an error. If the wait runs out, the
  // value returned is still loading and the caller's check on it fails.
  pumpUntil([&] { return !g.read(e).isLoading(); });
  return g.read(e);
}

// Translates the one word the last check needs and returns other keys as they are.
QString english(const QString& key) {
  return key == QLatin1String("expires") ? QStringLiteral("Expires") : key;
}

}  // namespace

TEST(MembershipPaymentWithDevService, APaidOrderConfirmsThePurchaseAndTheMembership) {
  ASSERT_FALSE(qgetenv("VELMORA_DEVSERVICE").isEmpty());
  const TestCa ca = TestCa::create();
  // Done before the first request, since the service presents a certificate from this test
  // authority and the connection would be rejected without it.
  ca.trust();
  const QString appKey = QStringLiteral("membership-key1");
  const QString secret = QStringLiteral("mbr-secret-12345");
  // Declared before the service that works in it, so the directory is removed after the service
  // object has been destroyed.
  QTemporaryDir work;
  ASSERT_TRUE(work.isValid());
  DevServiceProcess service(QString::fromUtf8(qgetenv("VELMORA_DEVSERVICE")), ca.certPath,
                            ca.keyPath, work.path(), appKey, secret);
  ASSERT_TRUE(service.started());

  BuildSettings settings;
  settings.appEnv = QStringLiteral("dev");
  settings.apiDomains = service.origin();
  settings.appKey = appKey;
  settings.apiSecret = secret;
  settings.backendProfile = QStringLiteral("membership");
  const AppConfig config = AppConfig::fromSettings(settings, QStringLiteral("1.2.3"));
  auto prefs = std::make_shared<MemoryPreferences>();
  // Consent is stored ahead of time under the configuration's own namespace, as if the person had
  // already agreed.
  prefs->setBool(config.storageNamespace() + ".consent.v1", true);
  auto tokens = std::make_shared<MemoryTokenStore>();

  Graph g;
  g.overrideValue(configProvider, config);
  g.overrideValue(preferencesProvider, std::shared_ptr<Preferences>(prefs));
  // A fixed id in place of one read from the machine, so the service sees the same device
  // throughout the test.
  g.overrideValue(deviceIdProvider, QStringLiteral("7c9e6679-7425-40de-944b-e07fc1f90ae7"));
  g.overrideValue(tokenStoreProvider, std::shared_ptr<TokenStore>(tokens));
  std::vector<QUrl> launched;
  g.overrideValue(paymentLauncherProvider, PaymentLauncher([&launched](QUrl url) {
                    launched.push_back(url);
                    return []() -> QCoro::Task<bool> { co_return true; }();
                  }));

  // The service needs a moment to listen.
  auto api = g.read(apiProvider);
  // Each round of the wait starts a new initialize() and looks at its error, so connections
  // refused while the service starts up are simply tried again, for up to 15 seconds.
  ASSERT_TRUE(pumpUntil([&] { return !finish(api->initialize())->error; }, 15000));
  auto session = g.controller(sessionProvider);
  ASSERT_TRUE(pumpUntil([&] { return !g.read(sessionProvider).isLoading(); }));

  // Guests cannot buy: bind the guest to an e-mail address first.
  complete(session->authenticate(QStringLiteral("yk_login"), Json::object()));
  auto gateway = g.controller(paymentProvider);
  // Checked while the session is still a guest's: the purchase has to fail with its own key, which
  // tells the screen to ask for binding.
  auto refused = finish(gateway->purchase(Offer{.id = QStringLiteral("11")}, QStringLiteral("1")));
  EXPECT_EQ(refused->failure().key, "bindBeforePurchase");
  auto repo = g.read(repositoryProvider);
  // The process id keeps the addresses of separate test processes apart.
  const QString email =
      QStringLiteral("buyer-%1@velmora.test").arg(QCoreApplication::applicationPid());
  value(repo->action(QStringLiteral("send_code"), Json{{"account", email.toStdString()}}));
  QString code;
  // The assignment inside the condition is meant: it asks the service for the code again in each
  // round and keeps the first one that is not empty.
  ASSERT_TRUE(pumpUntil([&] { return !(code = service.codeFor(email)).isEmpty(); }, 5000));
  complete(session->bind(Json{
      {"account", email.toStdString()}, {"pwd", "Buyer-pass-42"}, {"code", code.toStdString()}}));
  ASSERT_FALSE(session->account()->isGuest);
  // The bound account has an empty membership list, the starting point for the change checked at
  // the end.
  EXPECT_EQ(membershipSummaryKey(session->account()), "noMembership");

  // What the membership screen shows: offers, the notice, the channels it may pick.
  Subscription watching = g.listen(offersProvider, [](const auto&) {});
  const auto offers = settled(g, offersProvider);
  ASSERT_TRUE(offers.hasData());
  ASSERT_GE(offers.value().size(), 2u);
  const Offer month = offers.value()[0];
  EXPECT_EQ(month.id, "11");
  // The plan comes first in the pair and the membership second.
  EXPECT_EQ(splitOfferName(month.name), std::pair(QStringLiteral("月卡"), QStringLiteral("会员")));
  EXPECT_EQ(yuanPrice(month.price), "¥18.00");
  EXPECT_FALSE(settled(g, membershipCatalogProvider).value().paymentNotice().isEmpty());
  const auto channels = value(repo->paymentChannels());
  ASSERT_EQ(channels.size(), 2u);  // the seed's third channel is of a type not offered
  EXPECT_EQ(channels[0].id, "1");

  auto bought = finish(gateway->purchase(month, channels[0].id));
  ASSERT_FALSE(bought->error) << bought->failure().what();
  // The purchase itself has ended without an error, but the order is unpaid, so the state is
  // pending and no longer busy.
  EXPECT_EQ(g.read(paymentProvider), (PaymentViewState{false, QStringLiteral("paymentPending")}));
  ASSERT_EQ(launched.size(), 1u);
  const QUrl link = launched[0];
  EXPECT_TRUE(link.toString().startsWith(service.origin() + QStringLiteral("/dev/pay/DEV")))
      << link.toString().toStdString();
  // The order is kept, which is what lets resume() ask about it later.
  ASSERT_EQ(gateway->pendingOrders().size(), 1u);

  // In the browser: a request that is not the page's own form pays nothing.
  QNetworkAccessManager web;
  // The form lacks the token, so the service refuses it and the order stays unpaid.
  EXPECT_EQ(browse(web, link, "action=confirm").status, 403);
  const Page page = browse(web, link);
  ASSERT_EQ(page.status, 200);
  // The token is read from the page's own form, as a browser would send it back.
  const auto token =
      QRegularExpression(QStringLiteral("name=\"token\" value=\"([0-9a-f]+)\"")).match(page.body);
  ASSERT_TRUE(token.hasMatch()) << page.body.toStdString();
  // A resume before the payment must change nothing; without this check, a flow that reported
  // success too early would pass.
  complete(gateway->resume());
  EXPECT_EQ(g.read(paymentProvider).message, "paymentPending");
  const Page paid = browse(web, link, "action=confirm&token=" + token.captured(1).toLatin1());
  EXPECT_TRUE(paid.body.contains(QStringLiteral("Status: paid"))) << paid.body.toStdString();

  // Back in the application.
  complete(gateway->resume());
  EXPECT_EQ(g.read(paymentProvider), (PaymentViewState{false, QStringLiteral("purchaseSuccess")}));
  EXPECT_TRUE(gateway->pendingOrders().empty());
  // Read again from the session, because the membership arrives with the account that was loaded
  // after the payment.
  const auto account = session->account();
  ASSERT_TRUE(account);
  EXPECT_EQ(membershipSummaryKey(account), "activeMembership");
  ASSERT_EQ(account->memberships.size(), 1u);
  // Compares just the beginning, since the expiry date depends on the day the test runs.
  EXPECT_TRUE(membershipDetails(account->memberships[0], offers.value(), english)
                  .startsWith(QStringLiteral("会员 · Expires: ")));
}

// A main of its own, because the event loop and the network classes need a QCoreApplication that
// outlives the tests.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
