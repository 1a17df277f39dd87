#include <gtest/gtest.h>

#include <QtQuick/QQuickItem>

#include "entry_fixture.h"

using namespace velmora;
using namespace velmora::testing;

namespace {

QRectF sceneRect(const QQuickItem* item) {
  return item ? QRectF(item->mapToScene(QPointF(0, 0)), QSizeF(item->width(), item->height()))
              : QRectF();
}

std::string describe(const QRectF& r) {
  return QStringLiteral("(%1,%2 %3x%4)")
      .arg(r.x())
      .arg(r.y())
      .arg(r.width())
      .arg(r.height())
      .toStdString();
}

// Opens a form; the bound and changed forms are only for a signed-in (guest) session.
bool openForm(EntryApp& app, const QString& mode) {
  if (mode == QStringLiteral("bind")) return app.signInAsGuest() && app.openAuth(mode);
  if (!app.reachWelcome()) return false;
  return app.openAuth(mode);
}

}  // namespace

// Every form that asks for an e-mail code shows the field and the send button side by side, the
// button lined up with the box and showing its whole text, from the narrowest window up.
TEST(AuthLayout, CodeFieldAndSendButtonShareOneLineOnEveryForm) {
  const char* const modes[] = {"register", "code", "forgot", "bind"};
  const int widths[] = {360, 1100};
  for (const char* mode : modes) {
    for (int width : widths) {
      SCOPED_TRACE(std::string(mode) + " at " + std::to_string(width));
      EntryApp app({width, 740});
      ASSERT_TRUE(openForm(app, mode));
      ASSERT_TRUE(app.h->waitForShown("auth-code-input"));
      QQuickItem* box = app.h->find("auth-code-box");
      QQuickItem* send = app.h->find("auth-send-code");
      QQuickItem* label = app.h->find("auth-send-code-label");
      QQuickItem* caption = app.h->find("auth-code-label");
      ASSERT_TRUE(box && send && label && caption);
      // Let the column stack the label above the line when it does not fit inside the field.
      app.h->waitFor(
          [&] {
            return !caption->isVisible() ||
                   sceneRect(caption).bottom() <= sceneRect(box).top() + 0.5;
          },
          2000);
      const QRectF b = sceneRect(box);
      const QRectF s = sceneRect(send);
      EXPECT_NEAR(b.top(), s.top(), 1.0) << describe(b) << " " << describe(s);
      EXPECT_NEAR(b.height(), s.height(), 1.0) << describe(b) << " " << describe(s);
      EXPECT_LE(b.right(), s.left()) << describe(b) << " " << describe(s);
      EXPECT_LE(s.right(), width) << describe(s);
      EXPECT_GE(b.width(), 96) << "the field takes the rest of the line";
      EXPECT_FALSE(label->property("truncated").toBool());
      EXPECT_EQ(label->property("text").toString(), "Send code");
      // Where the field's label does not fit inside, it stands above the whole line.
      if (caption->isVisible()) {
        EXPECT_LE(sceneRect(caption).bottom(), b.top() + 0.5) << describe(sceneRect(caption));
        EXPECT_GT(caption->height(), 0);
      }
    }
  }
}

// "Password sign in" and its Chinese texts stay whole in the narrow window: the two method
// buttons sit side by side when both fit, else one above the other.
TEST(AuthLayout, SignInMethodsAreNotCutShortAtFourHundredPixels) {
  const char* const locales[] = {"en", "zh_CN", "zh_TW"};
  for (const char* locale : locales) {
    SCOPED_TRACE(locale);
    EntryApp app({400, 740}, QString::fromLatin1(locale));
    ASSERT_TRUE(app.reachWelcome());
    ASSERT_TRUE(app.openAuth("login"));
    for (const char* name : {"auth-method-false", "auth-method-true"}) {
      QQuickItem* button = app.h->find(name);
      QQuickItem* label = app.h->find(QString::fromLatin1(name) + "-label");
      ASSERT_TRUE(button && label) << name;
      EXPECT_FALSE(label->property("truncated").toBool())
          << name << ": " << label->property("text").toString().toStdString();
      EXPECT_LE(label->property("contentWidth").toDouble(),
                label->width() - label->property("leftPadding").toDouble() -
                    label->property("rightPadding").toDouble() + 0.5)
          << name;
      EXPECT_LE(sceneRect(button).right(), 400) << name;
    }
  }
}

// The show-password control shows an eye, crossed out once the password is on display.
TEST(AuthLayout, PasswordVisibilityUsesEyeIcons) {
  EntryApp app;
  ASSERT_TRUE(app.reachWelcome());
  ASSERT_TRUE(app.openAuth("login"));
  QQuickItem* icon = app.h->find("auth-password-visibility-icon");
  QQuickItem* input = app.h->find("auth-password-input");
  ASSERT_TRUE(icon && input);
  auto drawn = [&] {
    const QVariantMap paths = icon->property("paths").toMap();
    return paths.value(icon->property("name").toString()).toString();
  };
  EXPECT_EQ(icon->property("name").toString(), "eye");
  EXPECT_FALSE(drawn().isEmpty());
  EXPECT_NE(input->property("echoMode").toInt(), 0) << "hidden to start with";
  ASSERT_TRUE(app.h->click("auth-password-visibility"));
  ASSERT_TRUE(app.h->waitFor([&] { return input->property("echoMode").toInt() == 0; }));
  EXPECT_EQ(icon->property("name").toString(), "eye-off");
  EXPECT_FALSE(drawn().isEmpty());
}
