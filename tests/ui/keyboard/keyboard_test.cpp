// The client by keyboard alone: a guest start and a connect with key presses only, Tab through
// the four tabs in reading order with a ring on every stop, Enter and Space on the drawn
// controls, Escape back from every sub-page and out of sheets and dialogs without leaving the
// page, and Ctrl+1..4 between the tabs.
#include <gtest/gtest.h>

#include "connection_fixture.h"
#include "core/vpn/connection_providers.h"
#include "core/vpn/vpn_providers.h"
#include "keyboard_kit.h"
#include "lines_fixture.h"
#include "signed_out_app.h"

namespace velmora::testing {
namespace {

// The ids and their order carry into the tests: the walks expect select-line-a before
// select-line-b, and the press test checks that the chosen line has the id "b".
const std::vector<CatalogueLine> kLines{{"a", "Tokyo 1", "Japan", "JP", 1},
                                        {"b", "Osaka 2", "Japan", "JP", 1}};

// The package ids 11 and 12 return in the control names membership-offer-11 and
// membership-offer-12, so changing them here means changing the expected stops and the press case
// too.
Json membershipCatalogue() {
  return Json::parse(R"({"groups":[{"group_id":1,"name":"Member","badge_text":"","packages":[
      {"id":11,"name":"Monthly","price":"30","badge_text":"","desc":"Plan Monthly"},
      {"id":12,"name":"Yearly","price":"298","badge_text":"","desc":"Plan Yearly"}]}],
      "payment_notice":"Payments are handled by the channel you choose."})");
}

// Tab from wherever the focus is until it comes back to the first stop, recording each stop's
// key; every stop must show its ring and lie in view.
QStringList tabCycle(ScreenHarness& h) {
  // Tab is pressed before the first stop is recorded, so the list begins one stop after the
  // starting focus. With the focus on A in a cycle A B C, it records B, C, A and ends when B comes
  // round again.
  QStringList stops;
  // The bound ends a walk that never returns to its first stop, for example when the focus sticks
  // on a later control. The repeated names then stay in the list, and the caller's comparison
  // fails.
  for (int i = 0; i < 80; ++i) {
    key(h, Qt::Key_Tab);
    const QString at = focusKey(h);
    if (!stops.isEmpty() && at == stops.first()) break;
    stops << at;
    QQuickItem* focused = windowOf(h).activeFocusItem();
    EXPECT_NE(focusRing(h), nullptr) << "no focus ring on " << at.toStdString();
    // The wait gives a page up to half a second to scroll the focused control into view. The null
    // check comes first because inView reads the item's geometry.
    EXPECT_TRUE(focused && h.waitFor([&] { return inView(h, focused); }, 500))
        << at.toStdString() << " is focused out of view";
  }
  return stops;
}

// Climbs the visual parents from the item. A null item gives false, so a window that has lost its
// focus counts as outside the popup.
bool insidePopup(QQuickItem* item) {
  for (QQuickItem* i = item; i; i = i->parentItem()) {
    if (i->inherits("QQuickPopupItem")) return true;
  }
  return false;
}

// Reads a grouped property such as border.color in two steps: the group is itself an object, and
// the colour is a property of that object. Without such a group the result is an invalid colour.
QColor colorOf(QObject* item, const char* group, const char* name) {
  QObject* g = item->property(group).value<QObject*>();
  return g ? g->property(name).value<QColor>() : QColor();
}

// One continuous walk in which each step needs the state left by the one before, so the steps that
// reach the next page use ASSERT and stop the test there.
TEST(KeyboardWalk, GuestStartAndConnectWithKeysOnly) {
  // The size the window takes on a 1280x800 screen at scale factor 2: the home page scrolls.
  SignedOutApp app({400, 396});
  ScreenHarness& h = *app.h;
  ASSERT_TRUE(h.waitForShown(QStringLiteral("welcome-start"), 15000));
  // Once signed in, this shortcut opens the lines tab; here the location has to stay as it was.
  key(h, Qt::Key_2, Qt::ControlModifier);
  EXPECT_EQ(app.location(), "/welcome") << "no tabs before signing in";

  ASSERT_TRUE(tabTo(h, QStringLiteral("welcome-consent")));
  EXPECT_NE(focusRing(h), nullptr);
  key(h, Qt::Key_Space);
  EXPECT_TRUE(h.find(QStringLiteral("welcome-consent"))->property("checked").toBool());

  ASSERT_TRUE(tabTo(h, QStringLiteral("welcome-start")));
  EXPECT_TRUE(inView(h, windowOf(h).activeFocusItem()));
  key(h, Qt::Key_Return);
  ASSERT_TRUE(h.waitFor([&] { return app.location() == "/"; }, 10000));
  ASSERT_TRUE(h.waitForShown(QStringLiteral("connection-main-button"), 10000));

  ASSERT_TRUE(tabTo(h, QStringLiteral("connection-main-button")));
  // Unlike the check on the welcome page, this one waits, since the small window makes the home
  // page scroll to reach the button.
  EXPECT_TRUE(h.waitFor([&] { return inView(h, windowOf(h).activeFocusItem()); }, 500));
  EXPECT_NE(focusRing(h), nullptr);
  key(h, Qt::Key_Return);
  // The size must be exactly one, so a key press that started two connects would not pass.
  ASSERT_TRUE(h.waitFor([&] { return app.engine->connects.size() == 1; }));
  // The test publishes the connected phase itself, then waits until connectionProvider reports it.
  app.engine->publish(TunnelState{TunnelPhase::connected});
  EXPECT_TRUE(h.waitFor(
      [&] { return h.graph().read(connectionProvider).phase == TunnelPhase::connected; }));
}

TEST(KeyboardWalk, PasswordEyeIsATabStopWithARingAndTogglesByKey) {
  SignedOutApp app({400, 740});
  ScreenHarness& h = *app.h;
  ASSERT_TRUE(h.waitForShown(QStringLiteral("welcome-start"), 15000));
  ASSERT_TRUE(tabTo(h, QStringLiteral("login")));
  key(h, Qt::Key_Return);
  ASSERT_TRUE(h.waitForShown(QStringLiteral("auth-password-visibility")));
  // Looks the field up again on each call and returns its raw echo mode, so the test compares
  // modes with each other and names none.
  auto echo = [&] { return h.find(QStringLiteral("auth-password-input"))->property("echoMode"); };
  const QVariant hidden = echo();
  ASSERT_TRUE(tabTo(h, QStringLiteral("auth-password-visibility")));
  EXPECT_NE(focusRing(h), nullptr);
  key(h, Qt::Key_Space);
  EXPECT_NE(echo(), hidden) << "Space shows the password";
  // The focus has not moved since Space, so this second toggle must bring back the mode saved at
  // the start: hidden, shown, hidden.
  key(h, Qt::Key_Return);
  EXPECT_EQ(echo(), hidden) << "Enter hides it again";
  key(h, Qt::Key_Escape);
  EXPECT_TRUE(h.waitFor([&] { return app.location() == "/welcome"; }));
}

// Each case starts its own app, opens the route, walks one full Tab cycle and compares the whole
// list, so a missing, extra or swapped stop fails. Afterwards it measures the ring's colour
// against the page.
TEST(KeyboardTabs, TabVisitsEveryControlInReadingOrderWithARing) {
  struct Case {
    const char* theme;
    const char* route;
    QStringList wanted;
    QSize window{400, 740};
  };
  // The development build's banner comes first, the tab bar last.
  const QStringList tabs{"orvik-tab-0", "orvik-tab-1", "orvik-tab-2", "orvik-tab-3"};
  const QStringList home{"development-banner",       "notices-button",     "connection-main-button",
                         "connection-location-card", "routing-mode-smart", "routing-mode-global"};
  // Each list needs the banner first and at least two entries: entry 0 is where the cycle is
  // turned to begin, while entry 1 and the last one show that the page is ready. A case without a
  // window size gets 400 by 740.
  const std::vector<Case> cases{
      {"light", "/", home + tabs},
      {"dark", "/", home + tabs},
      {"light", "/lines",
       QStringList{"development-banner", "line-layout-menu", "line-auto-select", "line-search",
                   "line-region-menu", "line-latency-help", "select-line-a", "select-line-b"} +
           tabs},
      {"dark", "/membership",
       QStringList{"development-banner", "membership-orders", "membership-offer-11",
                   "membership-offer-12", "membership-purchase", "membership-payment-notice-toggle",
                   "membership-legal-terms", "membership-legal-privacy",
                   "membership-legal-membershipAgreement"} +
           tabs},
      {"light", "/account",
       QStringList{"development-banner", "login", "account-membership", "bindAccount", "invite",
                   "welfare", "account-row-orders", "account-row-devices", "account-row-notices",
                   "account-row-feedback", "account-row-support", "account-row-securityCheck",
                   "account-row-quickStart", "account-row-settings"} +
           tabs},
      // Wide: the rail on the left comes first, then the home page and the lines beside it.
      {"light",
       "/",
       QStringList{"development-banner"} + tabs +
           QStringList{"notices-button", "connection-main-button", "connection-location-card",
                       "routing-mode-smart", "routing-mode-global", "line-layout-menu",
                       "line-auto-select", "line-search", "line-region-menu", "line-latency-help",
                       "select-line-a", "select-line-b"},
       {1100, 700}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.theme) + " " + c.route);
    LinesApp app(kLines, c.window, [&](MemoryPreferences& p) {
      p.setString(QStringLiteral("theme"), QString::fromLatin1(c.theme));
    });
    // Set before the route opens, so that the membership page finds its offers when it asks for
    // them.
    app.service->reply(QStringLiteral("/api/vip_types"), membershipCatalogue());
    ASSERT_TRUE(app.openLines());
    app.router()->replace(QString::fromLatin1(c.route));
    // Waiting for a late and an early control before the first Tab keeps the walk from recording a
    // page that is only partly built.
    ASSERT_TRUE(app.h->waitForShown(c.wanted.last(), 10000));
    ASSERT_TRUE(app.h->waitForShown(c.wanted.at(1), 10000));
    QStringList stops = tabCycle(*app.h);
    // The cycle may start anywhere: turn it to begin where the page does.
    if (const qsizetype first = stops.indexOf(c.wanted.first()); first > 0) {
      // With stops C D A B and A wanted first, the index is 2 and the result is A B followed by C
      // D. A missing first stop gives -1, the list stays unturned and the comparison below fails.
      stops = stops.mid(first) + stops.mid(0, first);
    }
    EXPECT_EQ(stops, c.wanted) << stops.join(' ').toStdString();

    // The ring stands out from the page in this theme.
    ASSERT_TRUE(tabTo(*app.h, c.wanted.at(1)));
    QQuickItem* ring = focusRing(*app.h);
    ASSERT_NE(ring, nullptr);
    QColor background;
    // Takes the first rectangle directly under the root as the page's background; without the
    // break, a later rectangle would replace it.
    for (QQuickItem* child : app.h->root()->childItems()) {
      if (child->inherits("QQuickRectangle")) {
        background = child->property("color").value<QColor>();
        break;
      }
    }
    // On a white page, luminance 1, a ratio of 3 allows the ring a luminance of at most 0.30,
    // since 1.05 / 0.35 is 3. On black it needs at least 0.10.
    EXPECT_GE(contrast(colorOf(ring, "border", "color"), background), 3.0);
  }
}

TEST(KeyboardPress, EnterAndSpacePressTheFocusedControl) {
  struct Case {
    const char* route;
    const char* control;
    Qt::Key key;
    Qt::KeyboardModifiers mods;
    std::function<bool(LinesApp&)> pressed;
  };
  // Builds a check for a location. The lambda keeps only the pointer, which is enough because the
  // paths passed in are string literals.
  auto at = [](const char* path) {
    return [path](LinesApp& a) { return a.router()->state().location == QLatin1String(path); };
  };
  // The main button gets the keypad's Enter, which Qt reports as a different key from Return, so
  // both are covered.
  const std::vector<Case> cases{
      {"/", "connection-location-card", Qt::Key_Return, Qt::NoModifier, at("/lines")},
      {"/", "routing-mode-global", Qt::Key_Space, Qt::NoModifier,
       [](LinesApp& a) { return a.graph().read(globalModeProvider); }},
      {"/", "connection-main-button", Qt::Key_Enter, Qt::KeypadModifier,
       [](LinesApp& a) { return a.engine->connects.size() == 1; }},
      {"/", "notices-button", Qt::Key_Return, Qt::NoModifier, at("/business/notices")},
      {"/", "orvik-tab-2", Qt::Key_Space, Qt::NoModifier, at("/membership")},
      {"/lines", "select-line-b", Qt::Key_Return, Qt::NoModifier,
       [](LinesApp& a) { return a.selectedLine() && a.selectedLine()->id == "b"; }},
      {"/membership", "membership-offer-12", Qt::Key_Return, Qt::NoModifier,
       [](LinesApp& a) {
         // The tile is looked up at each check, and one that is not there counts as not selected.
         QQuickItem* tile = a.h->find(QStringLiteral("membership-offer-12"));
         return tile && tile->property("selected").toBool();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    // A new app for each case keeps a connect, a mode or a selection from leaking into the next
    // one.
    LinesApp app(kLines);
    app.service->reply(QStringLiteral("/api/vip_types"), membershipCatalogue());
    ASSERT_TRUE(app.openLines());
    app.router()->replace(QString::fromLatin1(c.route));
    ASSERT_TRUE(app.h->waitForShown(QString::fromLatin1(c.control), 10000));
    ASSERT_TRUE(tabTo(*app.h, QString::fromLatin1(c.control)));
    // The outcome must be false before the key and true after it. A case whose result already
    // holds at the start would prove nothing, so new cases need a control that changes something.
    EXPECT_FALSE(c.pressed(app)) << "pressed before the key";
    key(*app.h, c.key, c.mods);
    EXPECT_TRUE(app.h->waitFor([&] { return c.pressed(app); }));
  }
}

TEST(KeyboardEscape, GoesBackFromEverySubPage) {
  const char* pages[] = {"/security-check",
                         "/business/orders",
                         "/auth/change",
                         "/auth/bind",
                         "/settings",
                         "/settings/auto-connect",
                         "/settings/privacy-center",
                         "/agreements",
                         "/legal/privacy",
                         "/business/notices",
                         "/business/devices",
                         "/business/support"};
  // One app serves all the passes, twelve pages twice each, so every pass has to leave the router
  // on /account.
  LinesApp app(kLines);
  ScreenHarness& h = *app.h;
  ASSERT_TRUE(h.waitForShown(QStringLiteral("connection-main-button"), 15000));
  app.router()->replace(QStringLiteral("/account"));
  for (const char* page : pages) {
    // Once as it opens, once with a control of the page focused first.
    for (const bool focusFirst : {false, true}) {
      SCOPED_TRACE(std::string(page) + (focusFirst ? " (a control focused)" : ""));
      // Pushed, not replaced, so that /account stays beneath the page and Escape has somewhere to
      // return to.
      app.router()->push(QString::fromLatin1(page));
      ASSERT_TRUE(h.waitFor([&] { return app.router()->state().location == page; }));
      // The condition is never true, so this simply lets events run for 100 ms before the next
      // key.
      h.waitFor([] { return false; }, 100);
      if (focusFirst) key(h, Qt::Key_Tab);
      key(h, Qt::Key_Escape);
      EXPECT_TRUE(h.waitFor([&] { return app.router()->state().location == "/account"; }))
          << "still on " << app.router()->state().location.toStdString();
      // If Escape failed, this puts /account in place of the page left open, and the next pass
      // still starts from the right location.
      app.router()->replace(QStringLiteral("/account"));
    }
  }
}

TEST(KeyboardEscape, ClosesSheetsAndDialogsAndStaysOnThePage) {
  struct Case {
    const char* route;
    const char* opener;
    // The name of something inside the sheet, such as an option or its close button; its being
    // shown stands for the sheet being open.
    const char* sheet;
  };
  const std::vector<Case> cases{
      {"/lines", "line-region-menu", "region-option-all"},
      {"/lines", "line-layout-menu", "line-picker-close"},
      // A line the account may not use: the membership prompt.
      {"/", "connection-main-button", "membership-access-text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sheet);
    LinesApp app(kLines);
    // Registered for all the cases, though only the one that presses the main button expects the
    // membership prompt.
    app.service->fail(QStringLiteral("/api/auto_node_list"), 40041, QStringLiteral("vipOnly"));
    ASSERT_TRUE(app.openLines());
    app.router()->replace(QString::fromLatin1(c.route));
    ASSERT_TRUE(tabTo(*app.h, QString::fromLatin1(c.opener)));
    key(*app.h, Qt::Key_Space);
    ASSERT_TRUE(app.h->waitForShown(QString::fromLatin1(c.sheet)));
    // While it is open, Tab stays inside it.
    for (int i = 0; i < 8; ++i) {
      // The focus is checked after each press, so a single step out of the popup fails even if a
      // later Tab would lead back in.
      key(*app.h, Qt::Key_Tab);
      EXPECT_TRUE(insidePopup(windowOf(*app.h).activeFocusItem()))
          << focusKey(*app.h).toStdString();
    }
    key(*app.h, Qt::Key_Escape);
    EXPECT_TRUE(app.h->waitFor([&] { return !app.h->isShown(QString::fromLatin1(c.sheet)); }));
    // Escape must be used up by the sheet: had it also reached the page, the location could have
    // changed.
    EXPECT_EQ(app.router()->state().location, c.route);
  }
}

TEST(KeyboardEscape, ClosesTheHomeNoticesText) {
  // The notice is set up in the constructor's callback, so the reply is in place before the home
  // page is reached.
  ConnectionApp app({400, 740}, [](FakeService& s) {
    s.reply("/api/home_notice",
            Json{{"title", "Maintenance"}, {"h5_url", ""}, {"content_html", "<p>Tonight</p>"}});
  });
  ASSERT_TRUE(app.reachPage());
  ASSERT_TRUE(app.h->waitForShown(QStringLiteral("home-notice")));
  ASSERT_TRUE(tabTo(*app.h, QStringLiteral("home-notice")));
  EXPECT_NE(focusRing(*app.h), nullptr);
  key(*app.h, Qt::Key_Return);
  ASSERT_TRUE(app.h->waitForShown(QStringLiteral("notice-detail")));
  key(*app.h, Qt::Key_Escape);
  EXPECT_TRUE(app.h->waitFor([&] { return !app.h->isShown(QStringLiteral("notice-detail")); }));
  EXPECT_EQ(app.location(), "/");
}

// The key numbers count from 1 and the branches from 0, so Ctrl+3 must give branch 2.
TEST(KeyboardTabs, CtrlNumberChoosesTheTab) {
  LinesApp app(kLines);
  ScreenHarness& h = *app.h;
  ASSERT_TRUE(h.waitForShown(QStringLiteral("connection-main-button"), 15000));
  const struct {
    Qt::Key key;
    int branch;
    // The app starts on the home tab, so Ctrl+1 comes last: pressed first, it would pass without
    // changing anything.
    const char* location;
  } cases[] = {{Qt::Key_3, 2, "/membership"},
               {Qt::Key_2, 1, "/lines"},
               {Qt::Key_4, 3, "/account"},
               {Qt::Key_1, 0, "/"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    key(h, c.key, Qt::ControlModifier);
    EXPECT_TRUE(h.waitFor([&] { return app.router()->state().location == c.location; }));
    // Read without a wait, because the location just waited for comes from the same router state.
    EXPECT_EQ(app.router()->state().branch, c.branch);
  }
  // With the search field focused the keys still choose tabs, and type nothing.
  key(h, Qt::Key_2, Qt::ControlModifier);
  ASSERT_TRUE(h.waitForShown(QStringLiteral("line-search")));
  ASSERT_TRUE(tabTo(h, QStringLiteral("line-search")));
  key(h, Qt::Key_4, Qt::ControlModifier);
  EXPECT_TRUE(h.waitFor([&] { return app.router()->state().location == "/account"; }));
  // A digit that reached the field would show here as "4", even though the tab has already
  // changed.
  EXPECT_EQ(h.text(QStringLiteral("line-search")), "");
}

}  // namespace
}  // namespace velmora::testing
