// The entry screens against the real development service (a child process with a throw-away
// CA): the guest start from the welcome screen, and an e-mail sign-in with the code the service
// "mailed" to its log.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include "../../unit/network/test_tls.h"
#include "core/session/session_controller.h"
#include "core/session_providers.h"
#include "core/storage/token_store.h"
#include "dev_service_process.h"
#include "screen/router.h"
#include "screen_harness.h"

namespace velmora::testing {
namespace {

const QString kAppKey = QStringLiteral("entry-e2e-key-01");
const QString kSecret = QStringLiteral("entry-e2e-secret");

QString devServiceProgram() { return QString::fromUtf8(qgetenv("VELMORA_DEVSERVICE")); }

class DevServiceEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(devServiceProgram().isEmpty());
    ASSERT_TRUE(work_.isValid());
    ca_.trust();
    service_ = std::make_unique<DevServiceProcess>(devServiceProgram(), ca_.certPath, ca_.keyPath,
                                                   work_.path(), kAppKey, kSecret);
    ASSERT_TRUE(service_->started());
  }

  // The whole app pointed at the service; tokens stay in memory.
  void startApp() {
    ScreenHarness::Options options;
    options.window = {800, 1000};
    options.settings.apiDomains = service_->origin();
    options.settings.appKey = kAppKey;
    options.settings.apiSecret = kSecret;
    options.overrides = [tokens = tokens_](Graph& g) {
      g.overrideValue(tokenStoreProvider, std::static_pointer_cast<TokenStore>(tokens));
    };
    h_ = std::make_unique<ScreenHarness>(options);
  }

  QString location() { return h_->graph().read(routerProvider)->state().location; }
  bool waitForLocation(const QString& path, int ms = 15000) {
    return h_->waitFor([&] { return location() == path; }, ms);
  }
  std::optional<Account> account() { return h_->graph().controller(sessionProvider)->account(); }

  // An account made with the service's own admin command, as a developer would.
  void createAccount(const QString& email) {
    QProcess admin;
    admin.start(devServiceProgram(),
                {QStringLiteral("admin"), QStringLiteral("--db"),
                 work_.path() + QStringLiteral("/devservice.sqlite"),
                 QStringLiteral("create-account"), email, QStringLiteral("a-long-password")});
    ASSERT_TRUE(admin.waitForFinished(15000));
    ASSERT_EQ(admin.exitCode(), 0) << admin.readAllStandardError().toStdString();
  }

  TestCa ca_ = TestCa::create();
  QTemporaryDir work_;
  std::unique_ptr<DevServiceProcess> service_;
  std::shared_ptr<MemoryTokenStore> tokens_ = std::make_shared<MemoryTokenStore>();
  std::unique_ptr<ScreenHarness> h_;
};

TEST_F(DevServiceEntry, ConsentAndStartReachTheShellAsAGuest) {
  startApp();
  ASSERT_TRUE(h_->waitForShown(QStringLiteral("welcome-start"), 20000));
  ASSERT_TRUE(h_->click(QStringLiteral("welcome-consent")));
  ASSERT_TRUE(h_->click(QStringLiteral("welcome-start")));
  ASSERT_TRUE(waitForLocation(QStringLiteral("/")));
  EXPECT_TRUE(h_->waitForShown(QStringLiteral("app-shell")));
  ASSERT_TRUE(account());
  EXPECT_TRUE(account()->isGuest);
  EXPECT_TRUE(tokens_->current().has_value());
}

TEST_F(DevServiceEntry, EmailCodeSignInWithTheMailedCode) {
  const QString email =
      QStringLiteral("code-%1@velmora.test").arg(QCoreApplication::applicationPid());
  createAccount(email);
  startApp();
  ASSERT_TRUE(h_->waitForShown(QStringLiteral("welcome-start"), 20000));
  ASSERT_TRUE(h_->click(QStringLiteral("login")));
  ASSERT_TRUE(waitForLocation(QStringLiteral("/auth/login")));
  ASSERT_TRUE(h_->waitForShown(QStringLiteral("auth-method-true")));
  ASSERT_TRUE(h_->click(QStringLiteral("auth-method-true")));
  ASSERT_TRUE(h_->type(QStringLiteral("auth-email-input"), email));
  ASSERT_TRUE(h_->click(QStringLiteral("auth-consent")));
  ASSERT_TRUE(h_->click(QStringLiteral("auth-send-code")));
  QString code;
  ASSERT_TRUE(h_->waitFor([&] { return !(code = service_->codeFor(email)).isEmpty(); }, 15000));
  ASSERT_TRUE(h_->type(QStringLiteral("auth-code-input"), code));
  ASSERT_TRUE(h_->click(QStringLiteral("auth-submit")));
  ASSERT_TRUE(waitForLocation(QStringLiteral("/")));
  ASSERT_TRUE(account());
  EXPECT_FALSE(account()->isGuest);
  EXPECT_EQ(account()->email, email);
}

}  // namespace
}  // namespace velmora::testing
