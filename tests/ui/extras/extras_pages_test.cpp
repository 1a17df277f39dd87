// Every extras page driven against the real development service: announcements marked read,
// feedback sent once and found in the history, another device removed, the daily check-in, the
// prize draw entered once with its records paged, the day's benefit claimed, and the campaign
// card over the connection page dragged, docked, opened and closed.
#include <gtest/gtest.h>

#include <QtCore/QProcess>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickItemGrabResult>
#include <QtQuick/QQuickView>
#include <QtQuick/QQuickWindow>
#include <QtTest/QTest>
#include <cmath>
#include <functional>
#include <optional>

#include "browser_spy.h"
#include "core/app_providers.h"
#include "core/business_actions.h"
#include "core/campaign/campaign_providers.h"
#include "core/extras_providers.h"
#include "core/network/nebrin_api_client.h"
#include "core/storage/token_store.h"
#include "core/util/clock.h"
#include "core/web/public_pages.h"
#include "dev_service_app.h"

namespace velmora::testing {
namespace {

// The float_ball data the campaign tests serve, in place of the service's.
const Mutable<Json> testFloatBall("testFloatBall", [](Ref&) { return Json(); });

// Fixture for the page tests. A test starts the app, enters as a guest or signs in, pushes a route
// and then works the real window through object names. Answers from the service arrive while the
// event loop runs, so a test waits for a state with h_->waitFor or one of the helpers built on it
// and reads related values after that.
class ExtrasPages : public DevServiceApp {
 protected:
  ExtrasPages()
      : DevServiceApp(QStringLiteral("xp-e2e-key-00001"), QStringLiteral("xp-e2e-secret-16")) {}

  // The admin command is pointed at this file, so what it adds or lists is meant to be the data
  // the running service works on.
  QString dbPath() const { return work_.path() + QStringLiteral("/devservice.sqlite"); }

  // The service's admin command line; its standard output.
  QString admin(const QStringList& args) {
    // Runs as a separate process and blocks for up to 15 seconds. A timeout or a non-zero exit is
    // recorded with EXPECT, so the test is marked failed but the helper still returns whatever was
    // printed.
    QProcess p;
    p.start(devServiceProgram(),
            QStringList{QStringLiteral("admin"), QStringLiteral("--db"), dbPath()} + args);
    EXPECT_TRUE(p.waitForFinished(15000));
    // The error output is read only if the comparison fails, since gtest evaluates the streamed
    // message in that case alone.
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return QString::fromUtf8(p.readAllStandardOutput());
  }

  // Runs a task to its end while the app keeps running.
  bool finish(QCoro::Task<void> task, int ms = 15000) {
    // The wait below can time out while the task is still running. The flag is shared with the
    // runner so that a late finish writes to live memory and not to a stack variable of a function
    // that has returned.
    auto done = std::make_shared<bool>(false);
    // The lambda captures nothing and takes both values as parameters. Parameters move into the
    // coroutine's own frame, whereas captures would live in the temporary lambda, which is
    // destroyed at the end of this statement while the coroutine may still be suspended.
    auto runner = [](QCoro::Task<void> t, std::shared_ptr<bool> d) -> QCoro::Task<void> {
      // An exception ends the task like a normal return, so true from finish() means "ended", not
      // "succeeded". Callers check the outcome by another sign, as signIn() does with the
      // location.
      try {
        co_await std::move(t);
      } catch (...) {
      }
      *d = true;
    }(std::move(task), done);
    // The runner is kept in a local until the wait is over; nothing else reads it.
    Q_UNUSED(runner);
    return h_->waitFor([&] { return *done; }, ms);
  }

  // Needs a started app and an account that already exists. The ASSERTs leave only this helper, so
  // after a failure the calling test carries on with its next line.
  void signIn(const QString& email, const QString& password) {
    ASSERT_TRUE(h_->waitForShown(QStringLiteral("welcome-start"), 20000));
    auto session = h_->graph().controller(sessionProvider);
    // Consent is given before the login, in the order the welcome page would ask for it.
    session->acceptConsent();
    ASSERT_TRUE(finish(session->authenticate(
        QStringLiteral("login_pwd"),
        Json{{"account", email.toStdString()}, {"pwd", password.toStdString()}})));
    // finish() hides a refused login, so arriving at the main page is the proof that it worked.
    ASSERT_TRUE(waitForLocation(QStringLiteral("/")));
  }

  // Pushes on top of the current page, which is why the tests can return with router().pop().
  void open(const QString& path, const QVariant& extra = {}) { router().push(path, extra); }

  // Items on display with this key, in tree order.
  QList<QQuickItem*> shownAll(const QString& name) {
    QList<QQuickItem*> out;
    // Opacity is not inherited by a child's own property, so every ancestor is checked: an item
    // with opacity 1 inside a parent with opacity 0 does not count. Position is not looked at, so
    // an item scrolled out of view still counts.
    std::function<bool(QQuickItem*)> visible = [](QQuickItem* i) {
      for (; i; i = i->parentItem()) {
        if (!i->isVisible() || i->opacity() <= 0) return false;
      }
      return true;
    };
    // Visits an item before its children and the children in their stored order, which lets a test
    // use positions such as cards[0]. It is a std::function because it has to call itself.
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
      if (item->objectName() == name && visible(item)) out << item;
      for (QQuickItem* child : item->childItems()) walk(child);
    };
    walk(h_->application().window().contentItem());
    return out;
  }
  // A missing item and an item with an empty text both give an empty string. Where the difference
  // matters, wait for the item to be shown first.
  QString textOf(QQuickItem* item) { return item ? item->property("text").toString() : QString(); }
  QString shownText(const QString& name) { return textOf(h_->shown(name)); }
  // Looks the item up again at each poll, so it also works when the page replaces the item during
  // the wait.
  bool textIs(const QString& name, const QString& text, int ms = 15000) {
    return h_->waitFor([&] { return shownText(name) == text; }, ms);
  }
  // Scrolls the page so that item is inside the window, then waits for it to stop moving.
  QPoint settledCentre(QQuickItem* item) {
    // Climbs to the nearest ancestor that has both contentY and flickableDirection, which is how a
    // Flickable is recognised here without its private C++ type. Outer scroll areas are left
    // alone.
    for (QQuickItem* p = item->parentItem(); p; p = p->parentItem()) {
      if (p->property("contentY").isValid() && p->property("flickableDirection").isValid()) {
        auto* content = p->property("contentItem").value<QQuickItem*>();
        // Measured against the scrolled content and not the window, so the value does not depend
        // on how far the page is scrolled now.
        const double top = item->mapToItem(content, QPointF(0, 0)).y();
        const double height = p->height();
        const double y = p->property("contentY").toDouble();
        // Scrolls only if the item sticks out above or below the viewport, and then puts its top a
        // third of the way down. With a height of 600, contentY 0 and a 40 high item at 900, 940
        // is past 600, so contentY becomes 900 - 200 = 700. Near the top of the page the result
        // would be negative and is held at 0.
        if (top < y || top + item->height() > y + height) {
          p->setProperty("contentY", std::max(0.0, top - height / 3));
        }
        break;
      }
    }
    QPoint at;
    // Samples the centre every 25 ms until two samples in a row agree, for about a second at most.
    // The first sample has nothing to be compared with, hence i > 0. If the item never rests, the
    // last position is returned anyway.
    for (int i = 0; i < 40; ++i) {
      QTest::qWait(25);
      const QPoint now = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
      if (i > 0 && now == at) break;
      at = now;
    }
    return at;
  }
  // Sends a real mouse click to the window, so whatever lies on top at that point receives it.
  // That is why the position must have settled. The item must not be null.
  void clickAt(QQuickItem* item) {
    QTest::mouseClick(&h_->application().window(), Qt::LeftButton, Qt::NoModifier,
                      settledCentre(item));
  }
  // False means that the item was not on display. True means only that the click was sent, not
  // that the page reacted.
  bool clickShown(const QString& name) {
    QQuickItem* item = h_->shown(name);
    if (!item) return false;
    clickAt(item);
    return true;
  }
  // The texts of the chips on display.
  QStringList chips() {
    QStringList out;
    for (QQuickItem* chip : shownAll(QStringLiteral("business-status"))) out << textOf(chip);
    return out;
  }
  // The state of every business action as it is at this moment. The tests read an empty map as "no
  // action has been started".
  BusinessActionMap actionStates() { return h_->graph().read(businessActionsProvider); }
};

// The announcement without an id comes first on purpose: the check for an empty action map works
// only while no real announcement has been marked.
TEST_F(ExtrasPages, AnnouncementsAreMarkedReadOnceShown) {
  startApp();
  startAsGuest();
  open(QStringLiteral("/business/notices"));
  ASSERT_TRUE(textIs(QStringLiteral("unread-count"), QStringLiteral("2")));
  ASSERT_TRUE(h_->waitFor([&] { return shownAll(QStringLiteral("notice-card")).size() == 2; }));

  // An announcement without an id is read but never marked.
  open(QStringLiteral("/business/notices"),
       QVariantMap{{QStringLiteral("bulletin"),
                    QVariantMap{{QStringLiteral("id"), 0},
                                {QStringLiteral("title"), QStringLiteral("Odd")},
                                {QStringLiteral("content"), QStringLiteral("<p>No id.</p>")},
                                {QStringLiteral("publishTime"), QStringLiteral("—")}}}});
  ASSERT_TRUE(h_->waitForShown(QStringLiteral("reader-title")));
  // Something that must not happen cannot be waited for, so the page gets a short time in which it
  // could have started an action.
  QTest::qWait(50);
  EXPECT_TRUE(actionStates().empty());
  router().pop();

  // A real one: the detail marks it read and the list's count falls.
  ASSERT_TRUE(h_->waitFor([&] { return shownAll(QStringLiteral("notice-card")).size() == 2; }));
  clickAt(shownAll(QStringLiteral("notice-card")).first());
  ASSERT_TRUE(textIs(QStringLiteral("reader-title"), QStringLiteral("Service notice")));
  h_->saveReviewShot(QStringLiteral("bulletin-detail"));
  // The action is looked up under id 1, so the first card has to be that announcement. Waiting for
  // the confirmation before going back means the count of 1 is read after the service has accepted
  // the mark.
  ASSERT_TRUE(h_->waitFor([&] {
    const auto s = h_->graph().controller(businessActionsProvider)->status(actionKeys::notice(1));
    return s->phase == BusinessActionPhase::confirmed;
  }));
  router().pop();
  EXPECT_TRUE(textIs(QStringLiteral("unread-count"), QStringLiteral("1")));
}

// Follows one message from draft to history. The draft has to survive leaving the page but must be
// cleared by sending, so both returns to the form are checked.
TEST_F(ExtrasPages, FeedbackIsSentOnceAndShowsInTheHistory) {
  startApp();
  startAsGuest();
  open(QStringLiteral("/business/feedback"));
  ASSERT_TRUE(h_->waitForShown(QStringLiteral("feedback-submit")));

  // A blank text is refused before anything is sent.
  ASSERT_TRUE(h_->click(QStringLiteral("feedback-submit")));
  ASSERT_TRUE(h_->waitForShown(QStringLiteral("feedback-required")));

  ASSERT_TRUE(h_->click(QStringLiteral("feedback-type-3")));
  ASSERT_TRUE(h_->type(QStringLiteral("feedback-content"), QStringLiteral("Osaka drops at night")));
  // "Osaka drops at night" is 20 characters long, spaces included.
  EXPECT_EQ(shownText(QStringLiteral("feedback-counter")), QStringLiteral("20 / 2000"));
  // The draft outlives the page.
  router().pop();
  open(QStringLiteral("/business/feedback"));
  ASSERT_TRUE(textIs(QStringLiteral("feedback-content"), QStringLiteral("Osaka drops at night")));

  // Two quick presses send one message.
  QQuickItem* submit = h_->shown(QStringLiteral("feedback-submit"));
  ASSERT_NE(submit, nullptr);
  // The position is worked out once, before both presses. settledCentre() takes at least two
  // samples of 25 ms, and calling it between the presses would give the page time to move on, so
  // that they would no longer be a quick double press.
  const QPoint at = settledCentre(submit);
  QTest::mouseClick(&h_->application().window(), Qt::LeftButton, Qt::NoModifier, at);
  QTest::mouseClick(&h_->application().window(), Qt::LeftButton, Qt::NoModifier, at);
  ASSERT_TRUE(waitForLocation(QStringLiteral("/business/feedbackHistory")));
  // Count and text are tested in the same poll, because the history page may be on display before
  // its records have arrived.
  ASSERT_TRUE(h_->waitFor([&] {
    const auto records = shownAll(QStringLiteral("feedback-record-content"));
    return records.size() == 1 && textOf(records.first()) == QStringLiteral("Osaka drops at night");
  }));
  EXPECT_TRUE(chips().contains(QStringLiteral("Awaiting reply")));
  EXPECT_TRUE(chips().contains(QStringLiteral("Connection")));
  // Asks the service itself, since the page could hide a duplicate. Trimming drops the final line
  // break, which would otherwise add an empty entry. The record seen above shows that the message
  // arrived; this shows that there is no second one.
  EXPECT_EQ(admin({QStringLiteral("list-feedback")}).trimmed().split(QLatin1Char('\n')).size(), 1);

  // Back on the form: empty again, the topic back to the first.
  router().pop();
  ASSERT_TRUE(h_->waitForShown(QStringLiteral("feedback-content")));
  EXPECT_EQ(shownText(QStringLiteral("feedback-content")), QString());
  // Comparing with a default draft covers every compared field at once, including the topic set by
  // feedback-type-3.
  EXPECT_EQ(h_->graph().read(feedbackDraftProvider), FeedbackDraft{});
}

// Two clients share one account: the app under test, and a bare API client standing for the other
// device. The account must exist before either of them logs in.
TEST_F(ExtrasPages, AnotherDeviceIsRemovedAfterConfirmation) {
  const QString email = QStringLiteral("devices@velmora.test");
  const QString password = QStringLiteral("a-long-password");
  createAccount(email);
  startApp();

  // The same account signed in on a second device.
  NebrinApiClientOptions o;
  // Sharing the app's configuration makes the second client talk to the same service.
  o.config = h_->graph().read(configProvider);
  // A token store of its own keeps this login apart from the app's session.
  o.tokens = std::make_shared<MemoryTokenStore>();
  // This id differs from the app's, so that the service lists two devices and not one.
  o.deviceId = QStringLiteral("second-device-000000000000000001");
  o.platform = QStringLiteral("android");
  o.osVersion = QStringLiteral("14");
  // The callbacks from here on do nothing or return constants: this client has no user interface,
  // no session to end and no epoch that could change.
  o.installationId = [] { return std::optional<QString>(); };
  o.languageTag = [] { return QStringLiteral("en"); };
  o.sessionEpoch = [] { return 0; };
  o.reportReachable = [](bool) {};
  o.endSession = []() -> QCoro::Task<void> { co_return; };
  o.transportFactory = [] { return createDesktopHttpClient(false); };
  o.clock = h_->graph().read(clockProvider);
  auto other = std::make_shared<NebrinApiClient>(std::move(o));
  ASSERT_TRUE(finish(other->initialize()));
  // Client and texts are passed as parameters, so the coroutine frame owns its copies, and the
  // shared pointer keeps the client alive while the request is under way.
  ASSERT_TRUE(
      finish([](std::shared_ptr<NebrinApiClient> c, QString e, QString p) -> QCoro::Task<void> {
        // The answer is not inspected here. If this login failed, the wait for two device cards
        // below would fail.
        auto login = c->requestResult(QStringLiteral("/api/login_pwd"), QStringLiteral("POST"), {},
                                      Json{{"account", e.toStdString()}, {"pwd", p.toStdString()}});
        co_await std::move(login);
      }(other, email, password)));

  signIn(email, password);
  open(QStringLiteral("/business/devices"));
  ASSERT_TRUE(h_->waitFor([&] { return shownAll(QStringLiteral("device-card")).size() == 2; }));
  // This device first, marked, and without a remove control; the other one with it.
  const auto cards = shownAll(QStringLiteral("device-card"));
  EXPECT_TRUE(cards[0]->property("isSelf").toBool());
  EXPECT_FALSE(cards[1]->property("isSelf").toBool());
  // An ASSERT, because the click below needs exactly one remove control to be unambiguous.
  ASSERT_EQ(shownAll(QStringLiteral("device-remove")).size(), 1);
  EXPECT_EQ(shownAll(QStringLiteral("current-device")).size(), 1);

  // Cancelled: nothing happens; confirmed: the device goes.
  ASSERT_TRUE(h_->click(QStringLiteral("device-remove")));
  ASSERT_TRUE(h_->press(QStringLiteral("cancel")));
  // Waits until the dialog has gone before looking at the actions. The map can be expected to be
  // empty because nothing else in this test has started an action yet.
  ASSERT_TRUE(h_->waitFor([&] { return !h_->isShown(QStringLiteral("orvik-confirm")); }));
  EXPECT_TRUE(actionStates().empty());
  ASSERT_TRUE(h_->click(QStringLiteral("device-remove")));
  ASSERT_TRUE(h_->press(QStringLiteral("confirm")));
  EXPECT_TRUE(h_->waitFor([&] { return shownAll(QStringLiteral("device-card")).size() == 1; }));
  // One card left is not enough: it has to be this device, or the wrong one was removed.
  EXPECT_TRUE(shownAll(QStringLiteral("device-card")).first()->property("isSelf").toBool());
}

// Covers the three states of the control in order: ready, replaced by the success message, and
// disabled after a reload.
TEST_F(ExtrasPages, CheckInOncePerDay) {
  startApp();
  startAsGuest();
  open(QStringLiteral("/business/welfare"));
  QQuickItem* button = nullptr;
  // Both the enabled state and the label are awaited, since a click on a button that is not ready
  // yet would be lost.
  ASSERT_TRUE(h_->waitFor([&] {
    button = h_->shown(QStringLiteral("checkIn"));
    return button && button->isEnabled() &&
           button->property("text").toString() == QStringLiteral("Check in");
  }));
  ASSERT_TRUE(h_->click(QStringLiteral("checkIn")));
  // The service's own message confirms it; the reload then shows the day's check-in as done.
  ASSERT_TRUE(h_->waitFor(
      [&] {
        return h_->graph()
                   .controller(businessActionsProvider)
                   ->status(actionKeys::checkIn())
                   ->phase == BusinessActionPhase::confirmed;
      },
      15000));
  EXPECT_TRUE(h_->isShown(QStringLiteral("business-action-success")));
  // The success message has taken the button's place. It comes back only with the refresh below,
  // then disabled and with another label.
  EXPECT_FALSE(h_->isShown(QStringLiteral("checkIn")));
  ASSERT_TRUE(h_->click(QStringLiteral("business-refresh-button")));
  EXPECT_TRUE(h_->waitFor(
      [&] {
        // Looked up afresh, because the button found before the click has been off the page in the
        // meantime and the old pointer may no longer be valid.
        button = h_->shown(QStringLiteral("checkIn"));
        return button && !button->isEnabled() &&
               button->property("text").toString() == QStringLiteral("Already checked in today");
      },
      15000));
}

// Claims through a double press and then checks three things: no error, the claimed card with its
// duration, and the status after the reload.
TEST_F(ExtrasPages, BenefitIsClaimedOnceAndShown) {
  startApp();
  startAsGuest();
  open(QStringLiteral("/business/welfare"));
  QQuickItem* claim = nullptr;
  ASSERT_TRUE(h_->waitFor([&] {
    claim = h_->shown(QStringLiteral("claim"));
    return claim && claim->isEnabled();
  }));
  // Two quick presses claim once: the service would refuse a second claim on the same day.
  const QPoint at = settledCentre(claim);
  QTest::mouseClick(&h_->application().window(), Qt::LeftButton, Qt::NoModifier, at);
  QTest::mouseClick(&h_->application().window(), Qt::LeftButton, Qt::NoModifier, at);
  ASSERT_TRUE(h_->waitFor(
      [&] {
        return h_->graph()
                   .controller(businessActionsProvider)
                   ->status(actionKeys::welfare())
                   ->phase == BusinessActionPhase::confirmed;
      },
      15000));
  // A second request would have been refused and shown here, so the absence of an error is the
  // sign that one claim was sent.
  EXPECT_FALSE(h_->isShown(QStringLiteral("business-action-error")));
  ASSERT_TRUE(h_->isShown(QStringLiteral("claimed-card")));
  QStringList lines;
  // Collects the texts of all visible descendants, so the check does not depend on where in the
  // card the line stands. The 1440 minutes expected below are 24 hours.
  for (QQuickItem* item : h_->shown(QStringLiteral("claimed-card"))->findChildren<QQuickItem*>()) {
    if (item->isVisible() && item->property("text").isValid()) lines << textOf(item);
  }
  EXPECT_TRUE(lines.contains(QStringLiteral("Gift duration: 1440 minutes")))
      << lines.join(QStringLiteral(" | ")).toStdString();
  // The reload after the claim: nothing left to claim today.
  EXPECT_TRUE(h_->waitFor([&] {
    // Compares the status key and not the displayed text, so a change of wording does not break
    // the test.
    QQuickItem* status = h_->shown(QStringLiteral("benefit-status"));
    return status && status->property("key").toString() == QStringLiteral("trialUnavailable");
  }));
}

// The 25 records are added before the page is opened, so its first load already finds them: 20 on
// the first page, the other 5 after "more", and then no further page to offer.
TEST_F(ExtrasPages, DrawIsEnteredOnceAndRecordsArePaged) {
  startApp();
  startAsGuest();
  // The guest account is created in the background, and the admin command needs its id.
  ASSERT_TRUE(h_->waitFor([&] { return account().has_value(); }));
  admin({QStringLiteral("add-lottery-wins"), account()->id, QStringLiteral("25")});
  open(QStringLiteral("/business/lottery"));
  ASSERT_TRUE(h_->waitFor([&] { return shownAll(QStringLiteral("lottery-record")).size() == 20; }));
  ASSERT_TRUE(clickShown(QStringLiteral("lottery-more")));
  ASSERT_TRUE(h_->waitFor([&] { return shownAll(QStringLiteral("lottery-record")).size() == 25; }));
  EXPECT_FALSE(h_->isShown(QStringLiteral("lottery-more")));

  // Two quick presses enter once: an outcome, no refusal for a second entry, the button off.
  QQuickItem* enter = h_->shown(QStringLiteral("lottery-claim"));
  ASSERT_TRUE(enter && enter->isEnabled());
  const QPoint at = settledCentre(enter);
  QTest::mouseClick(&h_->application().window(), Qt::LeftButton, Qt::NoModifier, at);
  QTest::mouseClick(&h_->application().window(), Qt::LeftButton, Qt::NoModifier, at);
  ASSERT_TRUE(h_->waitForShown(QStringLiteral("lottery-result"), 15000));
  // The result may appear while the progress is still showing. Only when that has gone are the
  // error and the button in their final state.
  ASSERT_TRUE(h_->waitFor([&] { return !h_->isShown(QStringLiteral("lottery-progress")); }));
  EXPECT_FALSE(h_->isShown(QStringLiteral("lottery-error")));
  EXPECT_FALSE(h_->shown(QStringLiteral("lottery-claim"))->isEnabled());
}

TEST_F(ExtrasPages, UnknownKindIsUnavailable) {
  startApp();
  startAsGuest();
  open(QStringLiteral("/business/somethingElse"));
  ASSERT_TRUE(h_->waitForShown(QStringLiteral("unsupportedOperation")));
  EXPECT_EQ(shownText(QStringLiteral("unsupportedOperation")),
            QStringLiteral("This action is unavailable"));
  EXPECT_EQ(shownText(QStringLiteral("title-bar-title")), QString());
}

// Adds geometry for the floating card. All positions are in scene coordinates, so the card, its
// layer and the main button can be compared directly.
class CampaignCard : public ExtrasPages {
 protected:
  QQuickItem* card() { return h_->shown(QStringLiteral("campaign-card")); }
  // Without a card this is an empty rectangle at 0,0, so a polling condition can call it while the
  // card is away.
  QRectF cardBox() {
    QQuickItem* c = card();
    return c ? QRectF(c->mapToScene(QPointF(0, 0)), QSizeF(c->width(), c->height())) : QRectF();
  }
  // Drags the card's tap area by dx, dy in small steps.
  void drag(double dx, double dy) {
    // The drag starts on the same area that opens the campaign when tapped, so these tests also
    // rely on a drag not being taken for a tap.
    QQuickItem* tap = h_->shown(QStringLiteral("campaign-open"));
    ASSERT_NE(tap, nullptr);
    QWindow* w = &h_->application().window();
    const QPointF start = tap->mapToScene(QPointF(tap->width() / 2, tap->height() / 2));
    QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, start.toPoint());
    // Ten moves with a 10 ms delay each, so that the movement is seen as a drag and not as a jump.
    // Each point is computed from the start, so rounding does not add up: with dx = -240 the steps
    // are -24, -48 and so on to -240.
    for (int i = 1; i <= 10; ++i) {
      QTest::mouseMove(w, (start + QPointF(dx * i / 10, dy * i / 10)).toPoint(), 10);
    }
    QTest::mouseRelease(w, Qt::LeftButton, Qt::NoModifier, (start + QPointF(dx, dy)).toPoint());
  }
};

TEST_F(CampaignCard, DraggedToTheOtherEdgeThenClosedForTheSession) {
  startApp();
  startAsGuest();
  // The service's campaign: docked at the right edge, its image loaded.
  ASSERT_TRUE(h_->waitFor([&] { return card() != nullptr; }, 20000));
  const double width = h_->application().window().width();
  QQuickItem* layer = card()->parentItem();
  // The edges come from the card's own layer, which need not begin at the window's edge.
  const double right = layer->mapToScene(QPointF(layer->width(), 0)).x();
  const double left = layer->mapToScene(QPointF(0, 0)).x();
  // Docked means a gap of 8 to the edge: with the right edge at 400 the card ends at 392.
  EXPECT_DOUBLE_EQ(cardBox().right(), right - 8);
  ASSERT_TRUE(h_->waitFor([&] {
    auto* image = h_->find(QStringLiteral("campaign-image"));
    return image && image->property("status").toInt() == 1;  // Image.Ready
  }));

  // Dropped in the left half: docked at the left edge.
  drag(-(width * 0.6), -40);
  ASSERT_TRUE(h_->waitFor([&] { return cardBox().left() == left + 8; }));
  // Dropped onto the main button: moved just clear of it.
  QQuickItem* button = h_->shown(QStringLiteral("connection-main-button"));
  ASSERT_NE(button, nullptr);
  const QRectF buttonBox(button->mapToScene(QPointF(0, 0)),
                         QSizeF(button->width(), button->height()));
  // The distance between the two centres, so the card is released level with the middle of the
  // button whatever the window size.
  drag(0, buttonBox.center().y() - cardBox().center().y());
  ASSERT_TRUE(h_->waitFor([&] { return cardBox().left() == left + 8; }));
  // The button's box is grown by 8 on every side. Rectangles that merely touch do not intersect,
  // so a gap of exactly 8 passes.
  EXPECT_FALSE(cardBox().intersects(buttonBox.adjusted(-8, -8, 8, 8)));

  // Closed: gone, and kept out of the graph's storage-free set for this session only.
  ASSERT_TRUE(h_->click(QStringLiteral("campaign-close")));
  ASSERT_TRUE(h_->waitFor([&] { return card() == nullptr; }));
  EXPECT_EQ(h_->graph().read(campaignDismissedProvider).size(), 1u);
  // A new session shows it again.
  h_->graph().set(sessionEpochProvider, h_->graph().read(sessionEpochProvider) + 1);
  // Read straight after the epoch changes and without a wait: the dismissed set must follow the
  // session epoch by itself. The card then returns in its own time.
  EXPECT_TRUE(h_->graph().read(campaignDismissedProvider).empty());
  EXPECT_TRUE(h_->waitFor([&] { return card() != nullptr; }, 15000));
}

// The controls of the home screen a user can press, as boxes in the window: buttons, mouse areas
// and whatever takes the focus, without the page's own scrolling area and the card's layer.
QList<std::pair<QString, QRectF>> homeControls(QQuickItem* root, QQuickItem* skip) {
  QList<std::pair<QString, QRectF>> out;
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
    if (item == skip || !item->isVisible() || item->opacity() <= 0) return;
    const bool control = item->inherits("QQuickAbstractButton") ||
                         item->inherits("QQuickMouseArea") || item->activeFocusOnTab();
    if (control && !item->inherits("QQuickFlickable") && item->width() > 0 && item->height() > 0) {
      out.append({item->objectName() + QStringLiteral(" (") +
                      QString::fromLatin1(item->metaObject()->className()) + QStringLiteral(")"),
                  QRectF(item->mapToScene(QPointF(0, 0)), QSizeF(item->width(), item->height()))});
    }
    for (QQuickItem* child : item->childItems()) walk(child);
  };
  walk(root);
  return out;
}

// How far the outline of a round picture strays from a true circle, in pixels: the left and
// right edge of each row (where the coverage is one half) against the circle centred in the box
// through the middle row's edges. `cover` gives a pixel's coverage from 0 to 1.
double roundnessError(QSize size, const std::function<double(int, int)>& cover) {
  // The sub-pixel edge from the left or the right of a row; nothing when the row has none.
  const auto edge = [&](int y, bool fromLeft) -> std::optional<double> {
    const int step = fromLeft ? 1 : -1;
    int x = fromLeft ? 0 : size.width() - 1;
    double before = cover(x, y);
    for (x += step; x >= 0 && x < size.width(); x += step) {
      const double now = cover(x, y);
      if (now >= 0.5) {
        const double t = now == before ? 0 : (0.5 - before) / (now - before);
        return x - step + step * t + 0.5;
      }
      before = now;
    }
    return std::nullopt;
  };
  // The picture is centred in its box; its middle row gives the radius.
  const double centreY = size.height() / 2.0;
  const int cy = size.height() / 2;
  const auto left = edge(cy, true), right = edge(cy, false);
  if (!left || !right) return 1e9;
  const double cx = (*left + *right) / 2, dy0 = cy + 0.5 - centreY;
  const double radius = std::sqrt((*right - *left) * (*right - *left) / 4 + dy0 * dy0);
  double worst = 0;
  for (int y = 0; y < size.height(); ++y) {
    const double dy = y + 0.5 - centreY;
    if (std::abs(dy) > radius * 0.8) continue;
    const double half = std::sqrt(radius * radius - dy * dy);
    const auto l = edge(y, true), r = edge(y, false);
    if (!l || !r) return 1e9;
    worst = std::max({worst, std::abs(*l - (cx - half)), std::abs(*r - (cx + half))});
  }
  return worst;
}

// At the window's default size the card is docked at the right edge where it covers none of the
// home screen's controls (the notice line, the location card, the routing buttons), and the
// service's round icon is drawn as a smooth circle.
TEST_F(CampaignCard, DocksWhereItCoversNoControlOfTheHomeScreen) {
  window_ = {400, 740};
  startApp();
  startAsGuest();
  ASSERT_TRUE(h_->waitFor([&] { return card() != nullptr; }, 20000));
  ASSERT_TRUE(h_->waitForShown(QStringLiteral("routing-mode-global")));
  ASSERT_TRUE(h_->waitFor([&] {
    auto* image = h_->find(QStringLiteral("campaign-image"));
    return image && image->property("status").toInt() == 1;  // Image.Ready
  }));
  QQuickItem* layer = card()->parentItem();
  // Every control counts, once the page's late sections have settled the layout.
  EXPECT_TRUE(h_->waitFor([&] {
    const QRectF box = cardBox();
    for (const auto& [name, rect] : homeControls(h_->application().window().contentItem(), layer)) {
      if (rect.intersects(box)) return false;
    }
    return !box.isEmpty();
  })) << "the card covers a control";
  const auto controls = homeControls(h_->application().window().contentItem(), layer);
  EXPECT_GE(controls.size(), 6);
  for (const auto& [name, rect] : controls) {
    EXPECT_FALSE(rect.intersects(cardBox())) << name.toStdString();
  }
  EXPECT_DOUBLE_EQ(cardBox().right(), layer->mapToScene(QPointF(layer->width(), 0)).x() - 8);

  // The picture as drawn, on its own: its coverage is its alpha.
  QQuickItem* image = h_->find(QStringLiteral("campaign-image"));
  const QSharedPointer<QQuickItemGrabResult> grab = image->grabToImage();
  ASSERT_TRUE(grab);
  bool grabbed = false;
  QObject::connect(grab.data(), &QQuickItemGrabResult::ready, [&] { grabbed = true; });
  ASSERT_TRUE(h_->waitFor([&] { return grabbed; }));
  const QImage drawn = grab->image().convertToFormat(QImage::Format_ARGB32);
  ASSERT_EQ(drawn.size(), QSize(64, 64));
  const double error =
      roundnessError(drawn.size(), [&](int x, int y) { return qAlpha(drawn.pixel(x, y)) / 255.0; });
  EXPECT_LT(error, 0.6) << "the icon's outline is not a smooth circle: " << error;
}

TEST_F(CampaignCard, OpensInTheActivityPageOrTheBrowser) {
  BrowserSpy browser;
  // Set before startApp(), so that the host is in place when the app comes up.
  directHosts_ = QStringLiteral("promo.velmora.test");
  startApp(QStringLiteral("en"), [](Graph& g) {
    // The entry is now parsed from testFloatBall. Because the factory watches that value, each
    // serve() below produces a new entry without a restart.
    g.overrideFactory(campaignEntryProvider,
                      [](Ref& ref) { return CampaignEntry::fromJson(ref.watch(testFloatBall)); });
  });
  startAsGuest();
  const QString image = service_->origin() + QStringLiteral("/dev/assets/float-ball.png");
  const auto serve = [&](const char* openType, const QString& url) {
    h_->graph().set(testFloatBall, Json{{"show", 1},
                                        {"closable", 1},
                                        {"open_type", openType},
                                        {"icon", image.toStdString()},
                                        {"url", url.toStdString()}});
  };

  // An inner page on a trusted host: the activity page, nothing handed to the browser.
  serve("inner", QStringLiteral("https://promo.velmora.test:%1/campaign").arg(secureWebPort()));
  ASSERT_TRUE(h_->waitFor([&] { return card() != nullptr; }, 15000));
  ASSERT_TRUE(h_->click(QStringLiteral("campaign-open")));
  ASSERT_TRUE(waitForLocation(QStringLiteral("/activity")));
  EXPECT_TRUE(browser.opened.isEmpty());
  router().pop();
  // The card lies over the connection page, so the app has to be back there before the next
  // campaign can be tapped.
  ASSERT_TRUE(waitForLocation(QStringLiteral("/")));

  // An external one: the system browser gets exactly the campaign's address.
  serve("external", QStringLiteral("https://promo.example.test/spring?x=1"));
  ASSERT_TRUE(h_->waitFor([&] { return card() != nullptr; }, 15000));
  ASSERT_TRUE(h_->click(QStringLiteral("campaign-open")));
  // Exactly one address: together with the empty list above, this shows that the inner campaign
  // never went to the browser.
  ASSERT_TRUE(h_->waitFor([&] { return browser.opened.size() == 1; }));
  EXPECT_EQ(browser.opened.first(), QUrl(QStringLiteral("https://promo.example.test/spring?x=1")));
  // Handing the address over must not move the app itself to another page.
  EXPECT_EQ(location(), QStringLiteral("/"));
}

TEST_F(CampaignCard, ImagesThatAreNotPlainWebAddressesKeepItHidden) {
  startApp(QStringLiteral("en"), [](Graph& g) {
    g.overrideFactory(campaignEntryProvider,
                      [](Ref& ref) { return CampaignEntry::fromJson(ref.watch(testFloatBall)); });
  });
  startAsGuest();
  const QString image = service_->origin() + QStringLiteral("/dev/assets/float-ball.png");
  const auto serve = [&](const QString& icon) {
    h_->graph().set(testFloatBall, Json{{"show", 1},
                                        {"closable", 1},
                                        {"icon", icon.toStdString()},
                                        {"url", "https://promo.example.test/"}});
  };
  struct Case {
    QString icon;
    bool shown;
  };
  // The plain address and the one with a query are accepted; another scheme, or a user and
  // password before the host, keeps the card hidden. The third address is the first one with
  // "user:pw@" put in after the scheme.
  const Case cases[] = {
      {image, true},
      {QStringLiteral("ftp://127.0.0.1/float-ball.png"), false},
      {QString(image).replace(QStringLiteral("https://"), QStringLiteral("https://user:pw@")),
       false},
      {image + QStringLiteral("?again"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.icon.toStdString());
    serve(c.icon);
    // One condition serves both outcomes: it waits for the card to appear or to go, as the case
    // demands.
    EXPECT_TRUE(h_->waitFor([&] { return (card() != nullptr) == c.shown; }, 15000));
  }
}

}  // namespace
}  // namespace velmora::testing
