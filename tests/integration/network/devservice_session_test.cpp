// The service client and the session against the real development service, started here as a
// child process with a throw-away CA: guest sign-in, account, binding with an e-mail code read
// from the service's log, sign-out, and sign-in with the password. Every log line of the run is
// captured and must not contain a token, the secret, the password or the code.

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QLoggingCategory>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>
#include <mutex>

#include "../../unit/network/test_support.h"
#include "../../unit/network/test_tls.h"
#include "dev_service_process.h"
#include "core/app_providers.h"
#include "core/session_providers.h"
#include "core/storage/preferences.h"
#include "core/util/clock.h"

using namespace velmora;
using namespace velmora::testing;

namespace {

QStringList capturedLog;
// Qt calls the message handler on whichever thread logs, so the list needs a lock.
std::mutex logMutex;
QtMessageHandler previousHandler = nullptr;

// The inner block releases the lock before the message is passed on, so a previous handler that
// logs something itself does not deadlock.
void captureMessage(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
  {
    std::lock_guard lock(logMutex);
    // Giving both values to one arg call fills them in a single pass, so a "%2" inside the
    // category is not replaced by the message.
    capturedLog << QStringLiteral("%1: %2").arg(
        QString::fromLatin1(ctx.category ? ctx.category : ""), msg);
  }
  if (previousHandler) previousHandler(type, ctx, msg);
}

// Remembers every token ever stored, to look for them in the log afterwards.
class RecordingTokenStore final : public TokenStore {
 public:
  QCoro::Task<std::optional<QString>> read() override { co_return std::optional<QString>(token); }
  QCoro::Task<void> write(QString t) override {
    // Recorded before the move below, which may leave t empty.
    seen << t;
    token = std::move(t);
    co_return;
  }
  // Leaves seen alone, so a token dropped at sign-out is still searched for at the end.
  QCoro::Task<void> clear() override {
    token.reset();
    co_return;
  }
  std::optional<QString> token;
  QStringList seen;
};

}  // namespace

// The steps build on one another: the guest of the first sign-in is bound to an e-mail address,
// signed out and signed in again, and its id must stay the same throughout.
TEST(DevServiceSession, GuestBindSignOutAndPasswordSignIn) {
  ASSERT_FALSE(qgetenv("VELMORA_DEVSERVICE").isEmpty());
  // Installed before the service and the session exist, so their first log lines are captured too.
  previousHandler = qInstallMessageHandler(captureMessage);
  // Debug output is switched on so that the search for secrets covers the most detailed lines as
  // well.
  QLoggingCategory::setFilterRules(QStringLiteral("velmora.*.debug=true"));

  const TestCa ca = TestCa::create();
  ca.trust();
  const QString appKey = QStringLiteral("integration-key1");
  const QString secret = QStringLiteral("int-secret-98765");
  QTemporaryDir work;
  ASSERT_TRUE(work.isValid());
  // Declared after work and so destroyed before it, while the directory it was given still exists.
  DevServiceProcess service(QString::fromUtf8(qgetenv("VELMORA_DEVSERVICE")), ca.certPath,
                            ca.keyPath, work.path(), appKey, secret);
  ASSERT_TRUE(service.started());

  BuildSettings settings;
  settings.appEnv = QStringLiteral("dev");
  settings.apiDomains = service.origin();
  settings.appKey = appKey;
  settings.apiSecret = secret;
  settings.backendProfile = QStringLiteral("integration");
  const AppConfig config = AppConfig::fromSettings(settings, QStringLiteral("1.2.3"));
  ASSERT_TRUE(config.missingConfiguration().isEmpty());

  auto prefs = std::make_shared<MemoryPreferences>();
  auto tokens = std::make_shared<RecordingTokenStore>();
  prefs->setBool(config.storageNamespace() + ".consent.v1", true);

  // The service needs a moment to listen: wait for its ping before starting the session.
  {
    // A graph of its own keeps what these attempts create out of the session's graph. The token
    // store is shared, so a token written here would be recorded too.
    Graph probeGraph;
    probeGraph.overrideValue(configProvider, config);
    probeGraph.overrideValue(deviceIdProvider, QStringLiteral("probe"));
    probeGraph.overrideValue(tokenStoreProvider, std::shared_ptr<TokenStore>(tokens));
    auto api = probeGraph.read(apiProvider);
    // Each attempt calls initialize afresh; an error only means another try until the limit runs
    // out.
    ASSERT_TRUE(pumpUntil(
        [&] {
          auto o = finish(api->initialize());
          return !o->error;
        },
        15000));
  }

  Graph g;
  g.overrideValue(configProvider, config);
  g.overrideValue(preferencesProvider, std::shared_ptr<Preferences>(prefs));
  g.overrideValue(deviceIdProvider, QStringLiteral("2b1b7a4e-6a38-4b1c-9e0e-1f5b2e9c7d11"));
  g.overrideValue(tokenStoreProvider, std::shared_ptr<TokenStore>(tokens));
  auto session = g.controller(sessionProvider);
  ASSERT_TRUE(pumpUntil([&] { return !g.read(sessionProvider).isLoading(); }));
  // The token store is still empty, so the session has to settle without an account.
  ASSERT_FALSE(session->account());

  complete(session->authenticate(QStringLiteral("yk_login"), Json::object()));
  const auto guest = session->account();
  ASSERT_TRUE(guest);
  EXPECT_TRUE(guest->isGuest);
  EXPECT_FALSE(guest->id.isEmpty());
  ASSERT_TRUE(tokens->token);

  // Reading the account again gives the same guest.
  complete(session->refresh());
  EXPECT_EQ(session->account()->id, guest->id);

  auto repo = g.read(repositoryProvider);
  // The process id makes the address and the password differ between runs.
  const QString email =
      QStringLiteral("bind-%1@velmora.test").arg(QCoreApplication::applicationPid());
  const QString password = QStringLiteral("Pw-%1-x9").arg(QCoreApplication::applicationPid());
  value(repo->action(QStringLiteral("send_code"), Json{{"account", email.toStdString()}}));
  QString code;
  // The assignment inside the condition keeps the code from the last poll; an empty one means it
  // is not in the service's log yet.
  ASSERT_TRUE(pumpUntil([&] { return !(code = service.codeFor(email)).isEmpty(); }, 5000));

  complete(session->bind(Json{{"account", email.toStdString()},
                              {"pwd", password.toStdString()},
                              {"code", code.toStdString()}}));
  const auto bound = session->account();
  ASSERT_TRUE(bound);
  // Binding has to upgrade the guest in place, not switch to another account.
  EXPECT_EQ(bound->id, guest->id);
  EXPECT_EQ(bound->email, email);
  EXPECT_FALSE(bound->isGuest);

  // Read before the sign-out, which must raise it.
  const int epoch = g.read(sessionEpochProvider);
  complete(session->logout());
  EXPECT_FALSE(session->account());
  EXPECT_FALSE(tokens->token);
  EXPECT_GT(g.read(sessionEpochProvider), epoch);

  complete(session->authenticate(
      QStringLiteral("login_pwd"),
      Json{{"account", email.toStdString()}, {"pwd", password.toStdString()}}));
  const auto again = session->account();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, guest->id);
  EXPECT_EQ(again->email, email);

  // The handler goes back before the lock is taken: captureMessage locks the same mutex, so a
  // message logged by this thread during the search would otherwise deadlock.
  qInstallMessageHandler(previousHandler);
  std::lock_guard lock(logMutex);
  ASSERT_FALSE(capturedLog.isEmpty());  // the run did log
  QStringList secrets = tokens->seen;
  secrets << secret << password << code;
  for (const QString& line : capturedLog) {
    for (const QString& s : secrets) {
      EXPECT_FALSE(line.contains(s)) << "a secret appears in the log line: " << line.toStdString();
    }
  }
}

int main(int argc, char** argv) {
  // Must exist before the tests run, since Qt's event loop depends on it.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
