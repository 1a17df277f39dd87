// The membership tab of a signed-in account against a service stand-in: which group chips show,
// a requested group the catalogue lacks, swipes between groups, the purchase steps (binding for
// a guest, one sheet for a double press, the payment link handed to the launcher), and the dock
// floating while its slot is out of view.
#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QScopeGuard>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickView>
#include <QtTest/QTest>

#include "core/membership_providers.h"
#include "core/vpn/connection_providers.h"
#include "features/membership/membership_view_model.h"
#include "fixed_session.h"
#include "screen/router.h"
#include "scripted_engine.h"
#include "scripted_service.h"

namespace velmora::testing {
namespace {

// Builds one entry of a group's "packages" list. The price travels as text, so a test can look for
// the same digits on screen. The badge key is written even when its text is empty, and desc is
// made from the name, so "Monthly" gives "Plan Monthly".
Json package(int id, const char* name, const char* price, const char* badge = "") {
  Json p = Json::object();
  p["id"] = id;
  p["name"] = name;
  p["price"] = price;
  p["badge_text"] = badge;
  p["desc"] = std::string("Plan ") + name;
  return p;
}

// The packages are taken by value and moved into the JSON array, so callers can write them inline.
// A badge here belongs to the group as a whole and is separate from the badges of its packages; it
// alone can make the chips of a single group appear.
Json group(int id, const char* name, std::vector<Json> packages, const char* badge = "") {
  Json g = Json::object();
  g["group_id"] = id;
  g["name"] = name;
  g["badge_text"] = badge;
  g["packages"] = Json(std::move(packages));
  return g;
}

Json catalogue(std::vector<Json> groups) {
  Json c = Json::object();
  c["groups"] = Json(std::move(groups));
  c["payment_notice"] = "Payments are handled by the channel you choose.";
  return c;
}

// Package ids start with the number of their group (11 and 12 in group 1, 21 in group 2), so a
// visible "membership-offer-21" proves that group 2 is on display. Both groups have a "Monthly",
// and only the prices 30 and 60 tell the two apart.
Json twoGroups() {
  return catalogue(
      {group(1, "Member", {package(11, "Monthly", "30"), package(12, "Yearly", "298")}),
       group(2, "Premium", {package(21, "Monthly", "60")})});
}

// A guest differs in two ways: the flag is set and the e-mail is null. The id stays "u-7" in both
// forms, which lets the binding test answer with the same uid for the account once it is bound.
Account member(bool guest = false) {
  Account a;
  a.id = QStringLiteral("u-7");
  a.isGuest = guest;
  a.email = guest ? QString() : QStringLiteral("m@velmora.test");
  a.membershipsProvided = true;
  return a;
}

struct MembershipApp {
  std::shared_ptr<ScriptedService> service = std::make_shared<ScriptedService>();
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<MemoryPreferences> prefs = std::make_shared<MemoryPreferences>();
  std::shared_ptr<std::vector<QUrl>> opened = std::make_shared<std::vector<QUrl>>();
  std::unique_ptr<ScreenHarness> h;

  // Everything the app may ask for is scripted before the harness is built, so requests made
  // during start-up already find their replies. A requestedLevel stands for arriving with a group
  // in mind; with nullopt the membership entry is left as the app sets it up.
  explicit MembershipApp(Json vipTypes, Account account = member(), QSize window = {400, 740},
                         std::optional<int> requestedLevel = std::nullopt) {
    // Review shots may ask for the dark theme (VELMORA_SHOTS_THEME=dark).
    if (qEnvironmentVariableIsSet("VELMORA_SHOTS_THEME")) {
      prefs->setString(QStringLiteral("theme"), qEnvironmentVariable("VELMORA_SHOTS_THEME"));
    }
    service->reply(QStringLiteral("/api/vip_types"), std::move(vipTypes));
    // Channels 1 and 2 are the ones the sheet is expected to list. Channel 9, of type 7, is there
    // to be left out, which the double press test checks.
    service->reply(QStringLiteral("/api/pay_channels"),
                   Json::parse(R"([{"id":"1","type":1,"name":"Card"},
                                   {"id":"2","type":2,"name":"Wallet"},
                                   {"id":"9","type":7,"name":"Other"}])"));
    service->reply(QStringLiteral("/api/pay_client"),
                   Json::parse(R"({"order_id":"o-1","pay_url":"https://pay.velmora.test/o-1"})"));
    service->reply(QStringLiteral("/api/order_query"), Json::parse(R"({"status":0})"));
    // A local copy of the pointer lets the closures share the list without capturing this.
    auto recorded = opened;
    h = std::make_unique<ScreenHarness>(tabScreenOptions(
        window, service, clock, engine, prefs, QStringLiteral("membership"),
        [recorded, requestedLevel](Graph& g) {
          // Replaces the real launcher: the link is recorded and reported as opened, so no browser
          // starts and a test can compare the exact URL.
          g.overrideValue(paymentLauncherProvider,
                          PaymentLauncher([recorded](QUrl url) -> QCoro::Task<bool> {
                            recorded->push_back(url);
                            co_return true;
                          }));
          // Set while the graph is being configured, so the request is in place before the page is
          // opened.
          if (requestedLevel) {
            g.controller(membershipEntryProvider)->set(MembershipEntry{*requestedLevel});
          }
        },
        account));
  }

  Router& router() { return *h->graph().read(routerProvider); }
  // Waits for start-up to arrive at "/" before switching to the membership tab, so the switch
  // starts from a settled route. Either wait can time out and give false, which is why tests wrap
  // the call in ASSERT_TRUE before touching the page.
  bool open() {
    if (!h->waitFor([&] { return router().state().location == QLatin1String("/"); }, 15000)) {
      return false;
    }
    router().replace(QStringLiteral("/membership"));
    return h->waitForShown(QStringLiteral("membership-page"), 10000);
  }
  // Looked up anew on each call rather than cached, so it follows the page that is found at that
  // moment. Null when there is no page or the page has no such child.
  MembershipViewModel* model() {
    QQuickItem* page = h->find(QStringLiteral("membership-page"));
    return page ? page->findChild<MembershipViewModel*>() : nullptr;
  }
  // A chip that does not exist counts as not selected, so false alone does not prove that the chip
  // is on screen.
  bool selected(int groupId) {
    QQuickItem* chip = h->find(QStringLiteral("membership-group-%1").arg(groupId));
    return chip && chip->property("selected").toBool();
  }
};

TEST(MembershipScreen, ChipsShowForSeveralGroupsOrABadge) {
  struct Case {
    const char* name;
    Json vipTypes;
    bool chips;
    bool badge;
  };
  // The second case separates the two reasons for showing chips: it has one group like the first,
  // and only the badge "Hot" brings the chips up. The third has chips through its number of
  // groups, with no badge.
  const Case cases[] = {
      {"one group, no badges", catalogue({group(1, "Member", {package(11, "Monthly", "30")})}),
       false, false},
      {"one group with a badge",
       catalogue({group(1, "Member", {package(11, "Monthly", "30")}, "Hot")}), true, true},
      {"two groups", twoGroups(), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts its own app with a copy of its catalogue, so no selection or loaded data
    // carries over to the next.
    MembershipApp app(c.vipTypes);
    ASSERT_TRUE(app.open());
    // Package 11 is in all three catalogues. Waiting for it first gives the checks for absent
    // items meaning, since before the catalogue arrives chips would be missing in every case.
    ASSERT_TRUE(app.h->waitForShown(QStringLiteral("membership-offer-11")));
    EXPECT_EQ(app.h->isShown(QStringLiteral("membership-sticky-groups")), c.chips);
    EXPECT_EQ(app.h->isShown(QStringLiteral("group-badge-1")), c.badge);
    EXPECT_TRUE(app.h->isShown(QStringLiteral("membership-purchase")));
  }
}

TEST(MembershipScreen, ARequestedGroupTheCatalogueLacksStaysUntilTheUserPicks) {
  // 300 matches neither group 1 nor group 2, so the page has to show that the group is
  // unavailable, with no plans and no purchase button, instead of falling back to group 1.
  MembershipApp app(twoGroups(), member(), {400, 740}, 300);
  ASSERT_TRUE(app.open());
  ASSERT_TRUE(app.h->waitForShown(QStringLiteral("membership-group-unavailable")));
  EXPECT_FALSE(app.h->isShown(QStringLiteral("membership-offer-11")));
  EXPECT_FALSE(app.h->isShown(QStringLiteral("membership-purchase")));
  // A new catalogue does not drop the request.
  app.h->graph().refresh(membershipCatalogProvider);
  ASSERT_TRUE(app.h->waitForShown(QStringLiteral("membership-group-unavailable")));
  // Choosing a chip is what ends the request: group 2's plan appears and the unavailable notice
  // goes.
  ASSERT_TRUE(app.h->click(QStringLiteral("membership-group-2")));
  EXPECT_TRUE(app.h->waitForShown(QStringLiteral("membership-offer-21")));
  EXPECT_FALSE(app.h->isShown(QStringLiteral("membership-group-unavailable")));
}

// Drives finishSwipe directly, without pointer events; it returns whether the group changed. A
// negative distance leads to the next group and a positive one to the previous.
TEST(MembershipScreen, SwipesMoveOneGroupAndStopAtTheEnds) {
  MembershipApp app(twoGroups());
  ASSERT_TRUE(app.open());
  ASSERT_TRUE(app.h->waitForShown(QStringLiteral("membership-offer-11")));
  MembershipViewModel* m = app.model();
  ASSERT_TRUE(m);
  // 40 is short of the 56 that suffices without speed, and 100 is below the 450 a short drag
  // needs, so the step is 0.
  EXPECT_FALSE(m->finishSwipe(-40, -100)) << "a slow short swipe moved";
  EXPECT_TRUE(app.selected(1));
  // This drag is fast enough and gives step -1, but group 1 has nothing before it, so the result
  // is false for a different reason than above.
  EXPECT_FALSE(m->finishSwipe(40, 500)) << "moved before the first group";
  EXPECT_TRUE(m->finishSwipe(-40, -500));
  EXPECT_TRUE(app.h->waitForShown(QStringLiteral("membership-offer-21")));
  EXPECT_TRUE(app.selected(2));
  // 80 suffices without any speed and gives step 1, yet group 2 is the last, so the selection must
  // neither move nor wrap round to group 1.
  EXPECT_FALSE(m->finishSwipe(-80, 0)) << "moved beyond the last group";
  EXPECT_TRUE(m->finishSwipe(80, 0));
  EXPECT_TRUE(app.h->waitFor([&] { return app.selected(1); }));
}

// A guest is told on the binding page why an e-mail is needed, and once bound is back at the
// purchase of the same plan, asked for a channel; coming back without binding asks nothing.
TEST(MembershipScreen, AGuestBindsFirstAndThenContinuesTheSamePurchase) {
  MembershipApp app(twoGroups(), member(true));
  ASSERT_TRUE(app.open());
  // Premium is chosen first because group 1 is the default: ending on group 2 later shows that the
  // choice survived the trip to the binding page.
  ASSERT_TRUE(app.h->press(QStringLiteral("membership-group-2")));
  ASSERT_TRUE(app.h->waitFor([&] { return app.selected(2); }));
  auto location = [&] { return app.router().state().location; };

  // Back without binding: nothing resumes later.
  ASSERT_TRUE(app.h->press(QStringLiteral("membership-purchase")));
  ASSERT_TRUE(app.h->waitFor([&] { return location() == QLatin1String("/auth/bind"); }));
  ASSERT_TRUE(app.h->press(QStringLiteral("back")));
  ASSERT_TRUE(app.h->waitFor([&] { return location() == QLatin1String("/membership"); }));
  // Going back must leave no purchase waiting, otherwise the page would later ask for a channel
  // the guest had given up on.
  EXPECT_FALSE(app.model()->takeResumedPurchase());

  ASSERT_TRUE(app.h->press(QStringLiteral("membership-purchase")));
  ASSERT_TRUE(app.h->waitFor([&] { return location() == QLatin1String("/auth/bind"); }));
  EXPECT_FALSE(app.h->isShown(QStringLiteral("payment-channels-sheet")));
  // A guest is sent away before any channels are requested, so the count is still 0 and not merely
  // the sheet hidden.
  EXPECT_EQ(app.service->count(QStringLiteral("/api/pay_channels")), 0);
  ASSERT_TRUE(app.h->waitForShown(QStringLiteral("auth-bind-reason")));
  EXPECT_TRUE(
      app.h->text(QStringLiteral("auth-bind-reason"))
          .startsWith(QLatin1String("Memberships belong to an account with an e-mail address")));

  // The profile as it reads after binding: same uid, now with an e-mail and no longer a guest. It
  // is scripted before the form is submitted, so that a profile request following the bind gets
  // the new state.
  Json bound = Json::object();
  bound["uid"] = "u-7";
  bound["email"] = "m@velmora.test";
  bound["is_guest"] = 0;
  bound["info"] = Json::array();
  app.service->reply(QStringLiteral("/api/get_userinfo"), bound);
  ASSERT_TRUE(app.h->type(QStringLiteral("auth-email-input"), QStringLiteral("m@velmora.test")));
  ASSERT_TRUE(app.h->type(QStringLiteral("auth-password-input"), QStringLiteral("long-enough")));
  ASSERT_TRUE(app.h->type(QStringLiteral("auth-code-input"), QStringLiteral("123456")));
  // The consent box is ticked only when the page shows one, so the test holds for both forms of
  // the page.
  if (app.h->isShown(QStringLiteral("auth-consent"))) app.h->click(QStringLiteral("auth-consent"));
  ASSERT_TRUE(app.h->click(QStringLiteral("auth-submit")));

  // Back at the purchase, not on the Connect tab: the sheet asks for the Premium plan's channel.
  ASSERT_TRUE(app.h->waitForShown(QStringLiteral("payment-channel-1"), 10000))
      << location().toStdString();
  EXPECT_EQ(location(), QLatin1String("/membership"));
  EXPECT_EQ(app.service->count(QStringLiteral("/api/yk_bind")), 1);
  // Of the prices 30, 298 and 60 only Premium's Monthly contains "60", so this text proves that
  // the resumed purchase is for the plan chosen before binding.
  EXPECT_TRUE(app.h->text(QStringLiteral("payment-sheet-plan")).contains(QLatin1String("60")))
      << app.h->text(QStringLiteral("payment-sheet-plan")).toStdString();
  EXPECT_TRUE(app.selected(2));
  ASSERT_TRUE(app.h->click(QStringLiteral("payment-channel-1")));
  EXPECT_TRUE(app.h->waitFor([&] { return !app.opened->empty(); }, 10000));
}

TEST(MembershipScreen, ADoublePressOpensOneSheetAndTheChosenChannelPays) {
  MembershipApp app(twoGroups());
  ASSERT_TRUE(app.open());
  ASSERT_TRUE(app.h->press(QStringLiteral("membership-offer-12")));
  // Two presses before the sheet is up (a pointer press would land on its backdrop instead).
  QQuickItem* button = app.h->find(QStringLiteral("membership-purchase"));
  ASSERT_TRUE(button);
  // Both signals are emitted back to back with no return to the event loop, so the second arrives
  // while the first purchase is still starting. It has to be ignored by the purchase state itself,
  // not by a sheet covering the button.
  QMetaObject::invokeMethod(button, "clicked");
  QMetaObject::invokeMethod(button, "clicked");
  ASSERT_TRUE(app.h->waitForShown(QStringLiteral("payment-channel-2")));
  // One channel request for two presses shows that the second did not start a purchase of its own.
  EXPECT_EQ(app.service->count(QStringLiteral("/api/pay_channels")), 1);
  // Only the channels the client offers.
  EXPECT_FALSE(app.h->find(QStringLiteral("payment-channel-9")));
  ASSERT_TRUE(app.h->click(QStringLiteral("payment-channel-2")));
  ASSERT_TRUE(app.h->waitFor([&] { return !app.opened->empty(); }, 10000));
  EXPECT_EQ(app.opened->front(), QUrl(QStringLiteral("https://pay.velmora.test/o-1")));
  const SentRequest* order = app.service->last(QStringLiteral("/api/pay_client"));
  ASSERT_TRUE(order);
  EXPECT_EQ(app.service->count(QStringLiteral("/api/pay_client")), 1);
}

// Every real user runs with full motion: the sheet slides in while its channels are still
// loading and grows when they arrive; it must still rest on the bottom edge with every row
// inside the window the first time it opens.
TEST(MembershipScreen, WithFullMotionTheFirstSheetShowsItsChannelsInTheWindow) {
  // The variable is cleared before the app is built so that it starts with full motion. The guard
  // puts the saved value back on every way out, including an ASSERT that returns early, because
  // the environment is shared with the tests that follow.
  const QByteArray reduced = qgetenv("VELMORA_REDUCED_MOTION");
  qunsetenv("VELMORA_REDUCED_MOTION");
  const auto restore = qScopeGuard([&] { qputenv("VELMORA_REDUCED_MOTION", reduced); });
  MembershipApp app(twoGroups());
  ASSERT_TRUE(app.open());
  ASSERT_TRUE(app.h->press(QStringLiteral("membership-purchase")));
  // The window as a rectangle in scene coordinates. An item passes only if its whole bounds lie
  // inside: in a window 740 high, a row ending at 741 fails.
  const QRectF window(QPointF(0, 0), app.h->application().window().size());
  auto inWindow = [&](const char* name) {
    QQuickItem* item = app.h->shown(QString::fromLatin1(name));
    return item && window.contains(item->mapRectToScene(item->boundingRect()));
  };
  // Sought as a plain QObject beneath the page, since its "opened" property is needed and h->find
  // deals in QQuickItem pointers.
  QObject* sheet = app.h->find(QStringLiteral("membership-page"))
                       ->findChild<QObject*>(QStringLiteral("payment-channels-sheet"));
  ASSERT_TRUE(sheet);
  // All three conditions are tested in the same poll, so it passes only at a moment when the sheet
  // is fully open and both rows fit. Rows seen in passing during the slide are not enough.
  EXPECT_TRUE(app.h->waitFor([&] {
    return sheet->property("opened").toBool() && inWindow("payment-channel-1") &&
           inWindow("payment-channel-2");
  }));
  EXPECT_EQ(app.service->count(QStringLiteral("/api/pay_channels")), 1);
}

TEST(MembershipScreen, ADismissedSheetBuysNothingAndFreesTheButton) {
  MembershipApp app(twoGroups());
  ASSERT_TRUE(app.open());
  ASSERT_TRUE(app.h->press(QStringLiteral("membership-purchase")));
  ASSERT_TRUE(app.h->waitForShown(QStringLiteral("payment-channel-1")));
  QTest::keyClick(&app.h->application().window(), Qt::Key_Escape);
  // Waits for the purchase to end before counting orders; checked at once, a count of 0 would say
  // nothing about what the dismissal leads to.
  ASSERT_TRUE(app.h->waitFor([&] { return !app.model()->purchasing(); }));
  EXPECT_EQ(app.service->count(QStringLiteral("/api/pay_client")), 0);
  EXPECT_TRUE(app.h->find(QStringLiteral("membership-purchase"))->isEnabled());
}

TEST(MembershipScreen, TheDockFloatsWhileItsSlotIsOutOfViewAndSettlesBack) {
  // The window is 520 high instead of the usual 740, so that the page is long enough to scroll the
  // slot out of view.
  MembershipApp app(twoGroups(), member(), {400, 520});
  ASSERT_TRUE(app.open());
  ASSERT_TRUE(app.h->waitForShown(QStringLiteral("membership-offer-11")));
  ASSERT_TRUE(app.h->waitForShown(QStringLiteral("membership-purchase")));
  // Both from the page on display.
  QQuickItem* page = app.h->shown(QStringLiteral("membership-page"));
  ASSERT_TRUE(page);
  auto* scroll = page->findChild<QQuickItem*>(QStringLiteral("membership-scroll"));
  auto* slot = page->findChild<QQuickItem*>(QStringLiteral("membership-dock-slot"));
  ASSERT_TRUE(scroll && slot);
  // Positions are measured against the content item, which moves with the scrolling, so slotY
  // stays the same wherever the page is scrolled.
  auto* content = scroll->property("contentItem").value<QQuickItem*>();
  // Laid out: the plans stand above the slot.
  ASSERT_TRUE(app.h->waitFor([&] { return slot->mapToItem(content, QPointF(0, 0)).y() > 200; }));
  const double slotY = slot->mapToItem(content, QPointF(0, 0)).y();
  // The furthest scroll position: content 900 high in a view of 400 ends at 500. A contentY set
  // from code is not held to that range by the Flickable, hence the clamp in scrollTo.
  const double end = scroll->property("contentHeight").toDouble() - scroll->height();
  auto scrollTo = [&](double y) { scroll->setProperty("contentY", std::clamp(y, 0.0, end)); };
  // In view: the dock sits in its slot.
  scrollTo(slotY - scroll->height() / 2);
  // The slot's top was brought to the middle of the view: with slotY 600 and a view of 400,
  // contentY is 400 and the slot shows at 200.
  EXPECT_TRUE(app.h->waitForShown(QStringLiteral("membership-purchase-dock")));
  // The slot passes under the pinned chips: the dock floats at the bottom.
  scrollTo(slotY - 20);
  // Had the clamp cut the scroll short, the slot would lie lower than 20 below the view's top and
  // might still be visible, so the checks that follow would test nothing.
  ASSERT_LT(slotY - 20, end) << "the page is too short to scroll the slot away";
  EXPECT_TRUE(app.h->waitForShown(QStringLiteral("membership-floating-purchase")));
  // The button is in one place at a time: the dock in the slot is hidden while the floating one
  // shows, and the other way round below.
  EXPECT_FALSE(app.h->isShown(QStringLiteral("membership-purchase-dock")));
  // Back in view, it settles into its slot.
  scrollTo(slotY - scroll->height() / 2);
  EXPECT_TRUE(app.h->waitForShown(QStringLiteral("membership-purchase-dock")));
  EXPECT_FALSE(app.h->isShown(QStringLiteral("membership-floating-purchase")));
}

// Review shots, taken only with VELMORA_SHOTS_DIR set (window VELMORA_SHOTS_WINDOW, e.g.
// 1100x700; language VELMORA_SHOTS_LOCALE; theme VELMORA_SHOTS_THEME).
TEST(MembershipScreen, ReviewShots) {
  const QString dir = qEnvironmentVariable("VELMORA_SHOTS_DIR");
  if (dir.isEmpty()) GTEST_SKIP() << "VELMORA_SHOTS_DIR is not set";
  QDir().mkpath(dir);
  const QStringList size = qEnvironmentVariable("VELMORA_SHOTS_WINDOW", QStringLiteral("400x740"))
                               .split(QLatin1Char('x'));
  const QSize window(size.value(0).toInt(), size.value(1).toInt());
  // Window, theme and language go into the name, so runs with different settings can share a
  // folder. With the defaults a shot is called "membership-one-group_400x740_light_en.png".
  const QString suffix =
      QStringLiteral("_%1_%2_%3.png")
          .arg(qEnvironmentVariable("VELMORA_SHOTS_WINDOW", QStringLiteral("400x740")),
               qEnvironmentVariable("VELMORA_SHOTS_THEME", QStringLiteral("light")),
               qEnvironmentVariable("VELMORA_SHOTS_LOCALE", QStringLiteral("en")));
  // The condition is never true, so this always runs its full 400 and gives animations time to
  // finish before a grab. Its false result is expected and ignored.
  auto settle = [](MembershipApp& app) { app.h->waitFor([] { return false; }, 400); };
  {
    // The first app lives in its own block and is gone before the second one starts.
    MembershipApp app(
        catalogue({group(100, "Member",
                         {package(11, "Monthly", "30"), package(12, "Member · Yearly", "298")})}),
        member(), window);
    ASSERT_TRUE(app.open());
    ASSERT_TRUE(app.h->waitForShown(QStringLiteral("membership-offer-11")));
    settle(app);
    app.h->grab().save(dir + QStringLiteral("/membership-one-group") + suffix);
  }
  Json several = catalogue(
      {group(100, "Member",
             {package(11, "Monthly", "30", ""), package(12, "Member · Yearly", "298", "Popular"),
              package(13, "Quarterly", "84")},
             "Hot"),
       group(200, "Premium",
             {package(21, "Monthly", "60"), package(22, "Lifetime", "1280.50", "Best")})});
  // These two prices have no parameter in package(), so they are added afterwards. Indexes 0 and 1
  // lead to package 12, the plan selected for the next shots.
  several["groups"][0]["packages"][1]["break_price"] = "360";
  several["groups"][0]["packages"][1]["avg_price"] = "0.82";
  MembershipApp app(several, member(), window);
  ASSERT_TRUE(app.open());
  ASSERT_TRUE(app.h->waitForShown(QStringLiteral("membership-offer-12")));
  app.h->click(QStringLiteral("membership-offer-12"));
  settle(app);
  app.h->grab().save(dir + QStringLiteral("/membership-groups-dock-inline") + suffix);
  auto* scroll = app.h->find(QStringLiteral("membership-scroll"));
  const double end = scroll->property("contentHeight").toDouble() - scroll->height();
  // In a window tall enough for the whole page there is nothing to scroll, and the floating shot
  // is left out.
  if (end > 0) {
    scroll->setProperty("contentY", end);
    app.h->waitForShown(QStringLiteral("membership-floating-purchase"));
    settle(app);
    app.h->grab().save(dir + QStringLiteral("/membership-dock-floating") + suffix);
    // Back to the top, so that the sheet's shot is taken over the page with the dock in its slot.
    scroll->setProperty("contentY", 0);
    app.h->waitForShown(QStringLiteral("membership-purchase-dock"));
  }
  ASSERT_TRUE(app.h->press(QStringLiteral("membership-purchase")));
  ASSERT_TRUE(app.h->waitForShown(QStringLiteral("payment-channel-1")));
  settle(app);
  app.h->grab().save(dir + QStringLiteral("/membership-channel-sheet") + suffix);
}

}  // namespace
}  // namespace velmora::testing
