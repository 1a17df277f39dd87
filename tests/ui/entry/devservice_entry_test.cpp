// The entry screens against the real development service (a child process with a throw-away
// CA): the guest start from the welcome screen, and an e-mail sign-in with the code the service
// "mailed" to its log.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>

#include "dev_service_app.h"

namespace velmora::testing {
namespace {

// Hands a fixed key and secret to the base fixture, whose startApp() has to run before a test
// touches the screen through h_.
class DevServiceEntry : public DevServiceApp {
 protected:
  DevServiceEntry()
      : DevServiceApp(QStringLiteral("entry-e2e-key-01"), QStringLiteral("entry-e2e-secret")) {}
};

TEST_F(DevServiceEntry, ConsentAndStartReachTheShellAsAGuest) {
  startApp();
  // The long limit leaves room for a start-up that talks to a real service process.
  ASSERT_TRUE(h_->waitForShown(QStringLiteral("welcome-start"), 20000));
  ASSERT_TRUE(h_->click(QStringLiteral("welcome-consent")));
  ASSERT_TRUE(h_->click(QStringLiteral("welcome-start")));
  ASSERT_TRUE(waitForLocation(QStringLiteral("/")));
  EXPECT_TRUE(h_->waitForShown(QStringLiteral("app-shell")));
  // Stops the test here when there is no account, since the next line dereferences it.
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
  // Consent has to come before the send button, which without it only shows a message and requests
  // no code.
  ASSERT_TRUE(h_->click(QStringLiteral("auth-consent")));
  ASSERT_TRUE(h_->click(QStringLiteral("auth-send-code")));
  QString code;
  // Each poll stores what codeFor() returns and ends the wait once it is not empty, so code holds
  // the mailed digits for the next step.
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
