/*
 * Drives the sign-in forms through the whole root screen, with a fake service and a fake clock
 * behind it. A test builds its own EntryApp, gets to the welcome screen or a guest session first,
 * and only then opens a form by its mode. Typing and clicks go in by item name, and the outcome is
 * read from the requests the service recorded, the message key and the router's location. Those
 * follow a click with a delay, so tests wait for a visible sign of the outcome before they count
 * requests or read a body.
 */
#include <gtest/gtest.h>

#include <QtQuick/QQuickItem>

#include "entry_fixture.h"

using namespace velmora;
using namespace velmora::testing;

// A one-character password is enough to sign in, never to register.
TEST(AuthScreen, PasswordLengthDependsOnTheMode) {
  // With accepted set, the request must go out exactly once; otherwise the form must show its
  // password error and the request count must stay at 0.
  struct Case {
    const char* mode;
    const char* request;
    bool accepted;
  };
  const Case cases[] = {{"login", "/api/login_pwd", true},
                        {"register", "/api/register_code", false}};
  for (const auto& c : cases) {
    EntryApp app;
    ASSERT_TRUE(app.reachWelcome());
    ASSERT_TRUE(app.openAuth(c.mode)) << c.mode;
    ASSERT_TRUE(app.typeInto("auth-email", "pal@velmora.test"));
    ASSERT_TRUE(app.typeInto("auth-password", "x"));
    // The register form also asks for a code. Filling it in leaves the one-character password as
    // the only thing to refuse.
    if (app.h->isShown("auth-code-input")) {
      ASSERT_TRUE(app.typeInto("auth-code", "123456"));
    }
    ASSERT_TRUE(app.h->click("auth-consent"));
    ASSERT_TRUE(app.h->click("auth-submit"));
    if (c.accepted) {
      // The wait comes before last(), whose result is dereferenced at once and so needs a recorded
      // request.
      ASSERT_TRUE(app.h->waitFor([&] { return app.service->count(c.request) == 1; })) << c.mode;
      EXPECT_EQ(app.service->last(c.request)->body,
                (Json{{"account", "pal@velmora.test"}, {"pwd", "x"}}));
      EXPECT_TRUE(app.waitForLocation("/"));
    } else {
      ASSERT_TRUE(app.h->waitForShown("auth-password-error")) << c.mode;
      EXPECT_EQ(app.h->text("auth-password-error"), "Use at least 8 characters");
      EXPECT_EQ(app.service->count(c.request), 0);
      // Ticking the box does not by itself record consent in the session; a submit that fails
      // validation leaves it unset.
      EXPECT_FALSE(app.session()->consented()) << "validation stops before the consent";
    }
  }
}

TEST(AuthScreen, WithoutConsentNeitherSubmitNorSendCodeContactsTheService) {
  EntryApp app;
  ASSERT_TRUE(app.reachWelcome());
  ASSERT_TRUE(app.openAuth("register"));
  ASSERT_TRUE(app.typeInto("auth-email", "pal@velmora.test"));
  ASSERT_TRUE(app.typeInto("auth-password", "long-enough"));
  ASSERT_TRUE(app.typeInto("auth-code", "123456"));
  ASSERT_TRUE(app.h->click("auth-send-code"));
  ASSERT_TRUE(app.h->waitFor([&] { return app.messageKey() == "consentRequired"; }));
  ASSERT_TRUE(app.h->click("auth-submit"));
  // The condition is never true, so this simply lets 200 ms pass, time for a wrongly sent request
  // to be recorded. The message cannot serve as the signal here, because the send button has
  // already set it to consentRequired.
  app.h->waitFor([] { return false; }, 200);
  EXPECT_TRUE(app.service->sent.empty());
}

TEST(AuthScreen, CodeButtonSendsOnceAndCountsDownFromSixty) {
  EntryApp app;
  ASSERT_TRUE(app.reachWelcome());
  ASSERT_TRUE(app.openAuth("register"));
  // The spaces are deliberate: the body checked below must hold the address without them.
  ASSERT_TRUE(app.typeInto("auth-email", "  pal@velmora.test "));
  ASSERT_TRUE(app.h->click("auth-consent"));
  ASSERT_TRUE(app.h->click("auth-send-code"));
  QQuickItem* button = app.h->find("auth-send-code");
  // Reads the property afresh on each call, so the waits below see the label change.
  auto label = [&] { return button->property("label").toString(); };
  ASSERT_TRUE(app.h->waitFor([&] { return label() == "60s"; }));
  EXPECT_EQ(app.messageKey(), "codeSent");
  ASSERT_EQ(app.service->count("/api/send_code"), 1);
  EXPECT_EQ(app.service->last("/api/send_code")->body, (Json{{"account", "pal@velmora.test"}}));
  EXPECT_FALSE(button->isEnabled());

  app.h->click("auth-send-code");  // a second press during the cool-down
  // The fake clock moves one second at a time so that no label is skipped: the first step turns
  // 60s into 59s, the 59th gives 1s. The 1000 ms limit on the wait is separate from the clock
  // being advanced.
  for (int left = 59; left >= 1; --left) {
    app.clock->advance(1000);
    ASSERT_TRUE(app.h->waitFor([&] { return label() == QString::number(left) + "s"; }, 1000))
        << "expected " << left << "s, got " << label().toStdString();
  }
  // The 60th second ends the cool-down. The label property then holds the key sendCode, and the
  // count still being 1 shows that the press during the cool-down sent nothing.
  app.clock->advance(1000);
  ASSERT_TRUE(app.h->waitFor([&] { return label() == "sendCode"; }, 1000));
  EXPECT_TRUE(button->isEnabled());
  EXPECT_EQ(app.service->count("/api/send_code"), 1);
}

TEST(AuthScreen, ForgotLandsOnLoginAndBindOnTheShell) {
  {
    EntryApp app;
    ASSERT_TRUE(app.reachWelcome());
    ASSERT_TRUE(app.openAuth("forgot"));
    ASSERT_TRUE(app.typeInto("auth-email", "pal@velmora.test"));
    ASSERT_TRUE(app.typeInto("auth-password", "new-password"));
    // The code is trimmed too: " 123456 " must arrive as "123456".
    ASSERT_TRUE(app.typeInto("auth-code", " 123456 "));
    ASSERT_TRUE(app.h->click("auth-consent"));
    ASSERT_TRUE(app.h->click("auth-submit"));
    ASSERT_TRUE(app.waitForLocation("/auth/login"));
    EXPECT_EQ(app.messageKey(), "success");
    ASSERT_EQ(app.service->count("/api/forget_pwd"), 1);
    EXPECT_EQ(app.service->last("/api/forget_pwd")->body,
              (Json{{"account", "pal@velmora.test"}, {"pwd", "new-password"}, {"code", "123456"}}));
  }
  {
    EntryApp app;
    // Binding upgrades a guest, so this half starts signed in, unlike the forgotten-password half.
    ASSERT_TRUE(app.signInAsGuest());
    ASSERT_TRUE(app.openAuth("bind"));
    EXPECT_FALSE(app.h->isShown("auth-consent")) << "consent was given at the welcome screen";
    ASSERT_TRUE(app.typeInto("auth-email", "pal@velmora.test"));
    ASSERT_TRUE(app.typeInto("auth-password", "new-password"));
    ASSERT_TRUE(app.typeInto("auth-code", "123456"));
    // The fake answers with the account as it stands when asked, so this has to be set before the
    // submit: a later read then gets an e-mail address and no guest flag.
    app.service->account = Json{{"uid", "u-1"}, {"email", "pal@velmora.test"}};
    ASSERT_TRUE(app.h->click("auth-submit"));
    ASSERT_TRUE(app.waitForLocation("/"));
    EXPECT_EQ(app.service->count("/api/yk_bind"), 1);
    EXPECT_EQ(app.messageKey(), "success");
  }
}

TEST(AuthScreen, SwitchingMethodsKeepsTheEmailAndSwapsPasswordForCode) {
  EntryApp app;
  ASSERT_TRUE(app.reachWelcome());
  ASSERT_TRUE(app.openAuth("login"));
  ASSERT_TRUE(app.typeInto("auth-email", "pal@velmora.test"));
  EXPECT_TRUE(app.h->isShown("auth-password-input"));
  EXPECT_FALSE(app.h->isShown("auth-code-input"));
  ASSERT_TRUE(app.h->click("auth-method-true"));
  ASSERT_TRUE(app.h->waitForShown("auth-code-input"));
  // Checked only after the code field has appeared, when the swap has taken place.
  EXPECT_FALSE(app.h->isShown("auth-password-input"));
  EXPECT_EQ(app.h->text("auth-email-input"), "pal@velmora.test");
  ASSERT_TRUE(app.typeInto("auth-code", "654321"));
  ASSERT_TRUE(app.h->click("auth-consent"));
  ASSERT_TRUE(app.h->click("auth-submit"));
  ASSERT_TRUE(app.h->waitFor([&] { return app.service->count("/api/login_code") == 1; }));
  // The whole body is compared, so a password sent along with the code would fail here.
  EXPECT_EQ(app.service->last("/api/login_code")->body,
            (Json{{"account", "pal@velmora.test"}, {"code", "654321"}}));
}
