// The extras and the prize draw through the graph against the real development service, started
// here as a child process with a throw-away CA. Faults, a new day and past rewards are set up
// with the service's admin operations on its database file.

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QTemporaryDir>

#include "../network/test_support.h"
#include "../network/test_tls.h"
#include "admin.h"
#include "core/app_providers.h"
#include "core/extras_providers.h"
#include "core/lottery_providers.h"
#include "core/session_providers.h"
#include "core/storage/preferences.h"
#include "core/storage/token_store.h"
#include "dev_service_process.h"
#include "seed.h"

namespace velmora {
namespace {

using namespace velmora::testing;
namespace admin = devservice::admin;
using Phase = BusinessActionPhase;

// Runs the extras and the prize draw through a real Graph against the service in a child process.
// SetUp trusts the test CA, starts the service, points the client's configuration at its origin,
// and waits until the client can initialize and the session has settled. A test then
// authenticates, acts through the controllers, and compares their state with fresh reads. Between
// steps it changes the service's side through admin calls on the SQLite file in the work
// directory, which the running service sees in its next answers.
class DevServiceExtras : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable has to name the service program. A fatal failure in SetUp keeps googletest from
    // running the test body, so the tests can rely on everything prepared here.
    ASSERT_FALSE(qgetenv("VELMORA_DEVSERVICE").isEmpty());
    ASSERT_TRUE(work_.isValid());
    ca_.trust();
    service_ = std::make_unique<DevServiceProcess>(QString::fromUtf8(qgetenv("VELMORA_DEVSERVICE")),
                                                   ca_.certPath, ca_.keyPath, work_.path(), kAppKey,
                                                   kSecret);
    ASSERT_TRUE(service_->started());

    BuildSettings settings;
    settings.appEnv = QStringLiteral("dev");
    // The origin is taken from the running process, so the settings can be filled in only after
    // the start. Key and secret must be the same pair the service was given.
    settings.apiDomains = service_->origin();
    settings.appKey = kAppKey;
    settings.apiSecret = kSecret;
    settings.backendProfile = QStringLiteral("extras");
    const AppConfig config = AppConfig::fromSettings(settings, QStringLiteral("1.2.3"));
    auto prefs = std::make_shared<MemoryPreferences>();
    // The key contains the storage namespace of the configuration, so the configuration has to
    // exist before consent can be stored.
    prefs->setBool(config.storageNamespace() + ".consent.v1", true);
    // The overrides come before the first read of apiProvider, so the client is built from them
    // and not from the defaults. Preferences and tokens stay in memory and end with the test.
    g_.overrideValue(configProvider, config);
    g_.overrideValue(preferencesProvider, std::shared_ptr<Preferences>(prefs));
    g_.overrideValue(deviceIdProvider, QStringLiteral("7d0c4f38-2f59-4a8e-9d55-6c1e3f0b9a21"));
    g_.overrideValue(tokenStoreProvider,
                     std::shared_ptr<TokenStore>(std::make_shared<MemoryTokenStore>()));
    // The service needs a moment to listen.
    auto api = g_.read(apiProvider);
    // Each poll runs a whole initialize and counts an error as not ready yet, for up to 15
    // seconds.
    ASSERT_TRUE(pumpUntil([&] { return !finish(api->initialize())->error; }, 15000));
    ASSERT_TRUE(pumpUntil([&] { return !g_.read(sessionProvider).isLoading(); }));
  }

  std::shared_ptr<SessionController> session() { return g_.controller(sessionProvider); }
  std::shared_ptr<BusinessActions> actions() { return g_.controller(businessActionsProvider); }
  Phase phase(const QString& key) { return actions()->status(key)->phase; }
  // Opens a connection of its own to the database file the service uses in the work directory.
  devservice::Db db() {
    return devservice::Db((work_.path() + QStringLiteral("/devservice.sqlite")).toStdString());
  }

  // A fresh read of the entry.
  template <class T>
  T read(const Async<T>& entry) {
    // Reloads instead of taking the value the graph already holds, because admin calls change the
    // data without the client knowing. An error is thrown again, so a failed read ends the test
    // instead of giving an empty value.
    auto o = finish(reloadEntry(g_, entry));
    if (o->error) std::rethrow_exception(o->error);
    return *o->value;
  }
  bool ran(QCoro::Task<bool> task) {
    auto o = finish(std::move(task));
    return !o->error && *o->value;
  }

  const QString kAppKey = QStringLiteral("extras-app-key01");
  const QString kSecret = QStringLiteral("extras-secret-01");
  // Members are destroyed in reverse order: the graph goes first, then the service process, and
  // only then the directory with its database.
  TestCa ca_ = TestCa::create();
  QTemporaryDir work_;
  std::unique_ptr<DevServiceProcess> service_;
  Graph g_;
};

TEST_F(DevServiceExtras, ReadsAndWritesOfTheExtras) {
  complete(session()->authenticate(QStringLiteral("yk_login"), Json::object()));
  // Kept for the admin call further down that starts a new day for this account.
  const QString uid = session()->account()->id;
  auto actions = this->actions();

  const auto bulletins = read(bulletinsProvider);
  ASSERT_EQ(bulletins.size(), 2u);
  EXPECT_EQ(read(unreadProvider), 2);
  EXPECT_TRUE(ran(actions->readBulletin(*bulletins[0].id)));
  EXPECT_EQ(phase(actionKeys::notice(*bulletins[0].id)), Phase::confirmed);
  // One of the two bulletins was read, so the service's own count drops from 2 to 1.
  EXPECT_EQ(read(unreadProvider), 1);

  EXPECT_FALSE(read(deviceRuleProvider).isEmpty());
  EXPECT_EQ(read(supportContactsProvider).customerEmail, "support@velmora.test");
  const auto devices = read(devicesProvider);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_TRUE(devices[0].isSelf);
  // The only device listed is this one, and an account cannot revoke the device it is used on.
  EXPECT_FALSE(ran(actions->revokeDevice(devices[0])));

  // Feedback, and a support reply that comes later.
  EXPECT_TRUE(ran(actions->sendFeedback(3, QStringLiteral("  The Tokyo line drops  "))));
  auto db = this->db();
  const auto entries = admin::listFeedback(db);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(read(feedbackHistoryProvider)[0].reply, "");
  // The admin calls checked this way return an error text, so an empty string means success.
  ASSERT_EQ(admin::replyFeedback(db, entries[0]["id"].get<std::int64_t>(), "Try Osaka.", 0), "");
  const auto history = read(feedbackHistoryProvider);
  // The service stored the text without the spaces typed around it.
  EXPECT_EQ(history[0].content, "The Tokyo line drops");
  EXPECT_EQ(history[0].reply, "Try Osaka.");

  // The benefit once a day, and the daily check-in.
  EXPECT_EQ(read(welfareProvider).canClaim, true);
  EXPECT_TRUE(ran(actions->claimWelfare()));
  const auto claimed = std::get<WelfareResult>(actions->status(actionKeys::welfare())->result);
  EXPECT_EQ(claimed.durationMinutes, 1440);
  EXPECT_TRUE(claimed.expireAt);
  // The reload after the claim also read the account, so the membership shows without a new
  // sign-in.
  EXPECT_TRUE(session()->account()->hasMembership());
  EXPECT_FALSE(ran(actions->claimWelfare()));  // confirmed: refused without a request

  EXPECT_TRUE(read(checkInStatusProvider).canCheckIn);
  EXPECT_TRUE(ran(actions->checkIn()));
  EXPECT_TRUE(std::get<CheckInResult>(actions->status(actionKeys::checkIn())->result)
                  .message.contains(QStringLiteral("minutes")));
  complete(actions->refreshWelfare());
  EXPECT_EQ(phase(actionKeys::checkIn()), Phase::idle);
  EXPECT_EQ(phase(actionKeys::welfare()), Phase::confirmed);
  // An idle phase only means that the button has no action behind it. Whether a check-in is
  // possible today is still the service's answer.
  EXPECT_FALSE(read(checkInStatusProvider).canCheckIn);

  // The claim stayed confirmed through the previous reload because the benefit was used up; a new
  // day makes it available, and the next reload sets it back to idle.
  ASSERT_EQ(admin::startNewDay(db, uid.toStdString(), QDateTime::currentSecsSinceEpoch()), "");
  complete(actions->refreshWelfare());
  EXPECT_EQ(phase(actionKeys::welfare()), Phase::idle);
  EXPECT_TRUE(read(checkInStatusProvider).canCheckIn);

  // A reload that fails after the write: the write is not sent again, a retry reloads.
  const QString key = actionKeys::notice(*bulletins[1].id);
  // Only the path of the reload is made to fail. The write has its own path and goes through,
  // which the final unread count of 0 confirms.
  ASSERT_EQ(admin::setFault(db, "/api/bulletin_unread_count", "fail", 3, 0), "");
  EXPECT_TRUE(ran(actions->readBulletin(*bulletins[1].id)));
  EXPECT_EQ(phase(key), Phase::refreshFailed);
  finish(actions->retryRefresh(key));
  EXPECT_EQ(phase(key), Phase::confirmed);
  EXPECT_EQ(read(unreadProvider), 0);
}

TEST_F(DevServiceExtras, PagedRewardsAndALostEntry) {
  complete(session()->authenticate(QStringLiteral("yk_login"), Json::object()));
  auto db = this->db();
  const auto seed = devservice::parseSeed(devservice::builtinSeedText(), "");
  // 25 wins fill one page of 20 and leave 5 for the second, so both the full and the last page are
  // covered.
  ASSERT_EQ(admin::addLotteryWins(db, seed, session()->account()->id.toStdString(), 25), "");

  // Listening starts the first load and keeps the entry in use, so the subscription has to live as
  // long as the test.
  Subscription watching = g_.listen(lotteryProvider, [](const LotteryState&) {});
  auto lottery = g_.controller(lotteryProvider);
  ASSERT_TRUE(pumpUntil([&] { return lottery->state().info && !lottery->state().loading; }));
  EXPECT_EQ(lottery->state().info->canClaim, true);
  EXPECT_EQ(lottery->state().records.size(), 20u);
  EXPECT_TRUE(lottery->state().hasMore);
  finish(lottery->loadMore());
  EXPECT_EQ(lottery->state().records.size(), 25u);
  EXPECT_EQ(lottery->state().page, 2);
  EXPECT_FALSE(lottery->state().hasMore);

  // The entry goes through but its answer is lost: locked and uncertain, never sent again.
  ASSERT_EQ(admin::setFault(db, "/api/lottery_claim", "lose", 1, 0), "");
  finish(lottery->claim());
  EXPECT_TRUE(lottery->state().locked);
  EXPECT_TRUE(lottery->state().uncertain);
  EXPECT_EQ(lottery->state().info->canClaim, false);  // the service has the entry
  // Returns without an entry: the lock from the lost answer is still in place.
  finish(lottery->claim());
  EXPECT_TRUE(lottery->state().locked);

  // Another account starts unlocked and its entry is answered.
  ASSERT_NO_THROW(admin::createAccount(db, "draw@velmora.test", "draw-password-1", 1000, 0));
  complete(session()->logout());
  complete(
      session()->authenticate(QStringLiteral("login_pwd"),
                              Json{{"account", "draw@velmora.test"}, {"pwd", "draw-password-1"}}));
  // The controller belongs to a session. The pointer from before the logout would still show the
  // first account's lock and records.
  lottery = g_.controller(lotteryProvider);
  EXPECT_FALSE(lottery->state().locked);
  ASSERT_TRUE(pumpUntil([&] { return lottery->state().info && !lottery->state().loading; }));
  // The 25 wins were added to the first account only.
  EXPECT_TRUE(lottery->state().records.empty());
  finish(lottery->claim());
  EXPECT_TRUE(lottery->state().result);
  EXPECT_TRUE(lottery->state().locked);
  EXPECT_FALSE(lottery->state().uncertain);
}

}  // namespace
}  // namespace velmora
