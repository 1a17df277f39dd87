// The program's window on small screens: its size from the screen's area, and, on each screen
// the test runs on (one per run, set by the offscreen platform's screen file), every control of
// the welcome screen, the home screen and the tab bar within reach of a pointer and a wheel.
#include <gtest/gtest.h>

#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>

#include "keyboard_kit.h"
#include "signed_out_app.h"
#include "startup/window_fit.h"

namespace velmora::testing {
namespace {

// The expected sizes follow one rule for each axis: take the preferred length unless the available
// length less the two frame margins is smaller. With 728 px of height and a 30 + 1 px frame, 728 -
// 31 = 697 is less than 740, while the width stays 400. An empty area means no screen is known, so
// the preferred size comes back whole instead of a negative one.
TEST(WindowFitLogic, KeepsThePreferredSizeWhereItFitsAndShrinksWhereItDoesNot) {
  const QSize preferred(400, 740);
  const struct {
    const char* screen;
    QSize available;
    QMargins frame;
    QSize fitted;
  } cases[] = {
      {"1920x1080", {1920, 1040}, {1, 30, 1, 1}, {400, 740}},
      {"1366x768 with a 40 px panel and a title bar", {1366, 728}, {1, 30, 1, 1}, {400, 697}},
      {"1280x800 at scale 2", {640, 400}, {1, 30, 1, 1}, {400, 369}},
      {"1920x1080 at scale 2 with a panel", {960, 508}, {1, 30, 1, 1}, {400, 477}},
      {"360x640", {360, 640}, {0, 0, 0, 0}, {360, 640}},
      {"360x640 with a frame", {360, 640}, {2, 2, 2, 2}, {356, 636}},
      {"no screen yet", {0, 0}, {1, 30, 1, 1}, {400, 740}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fitWindowSize(preferred, c.available, c.frame), c.fitted) << c.screen;
  }
}

// The expected point is the frame's new top left corner, moved no further than needed. Off the
// right edge, x becomes 1366 - 402 = 964; off the bottom, y becomes 40 + 728 - 727 = 41. A 900 px
// frame cannot fit into 728 px, and then the top edge wins: y is 40 and the overhang goes below.
TEST(WindowFitLogic, PlacesTheFrameInsideTheArea) {
  const QRect area(0, 40, 1366, 728);
  const struct {
    const char* where;
    QRect frame;
    QPoint at;
  } cases[] = {
      {"already inside", {100, 100, 402, 400}, {100, 100}},
      {"hanging off the bottom", {100, 300, 402, 727}, {100, 41}},
      {"above the panel", {100, 0, 402, 400}, {100, 40}},
      {"off the right edge", {1200, 100, 402, 400}, {964, 100}},
      {"taller than the area", {100, 100, 402, 900}, {100, 40}},
  };
  for (const auto& c : cases) EXPECT_EQ(placeInside(c.frame, area), c.at) << c.where;
  // The area's own origin counts, so x goes from 10 to 1366, and y from 10 to 0 because the frame
  // is exactly as high as the area.
  EXPECT_EQ(placeInside({10, 10, 402, 400}, {1366, 0, 640, 400}), QPoint(1366, 0))
      << "into an area that starts beside another screen";
}

// Turns the wheel until the control is in view, then clicks it where it is.
bool pressInView(ScreenHarness& h, const QString& name) {
  QQuickItem* item = h.find(name);
  if (!item || !scrollIntoViewByWheel(h, item)) return false;
  // The centre is taken after the scrolling, which moves the item in the scene; a point computed
  // earlier would click whatever has since come under it.
  const QPoint centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
  QTest::mouseClick(&windowOf(h), Qt::LeftButton, Qt::NoModifier, centre);
  return true;
}

struct ScreenCase {
  const char* screen;  // the name in the screen file
  QSize window;        // offscreen windows have a 2 px frame on every side
};
// The heights are the available area less both frame edges, capped at 740: 768 - 40 - 4 = 724, 640
// - 4 = 636, and 400 - 2 = 398 where scaling halves the frame. Of these screens just the phone
// also limits the width, to 360 - 4 = 356.
const ScreenCase kScreens[] = {
    {"laptop", {400, 740}},        // 1366x768
    {"laptop-panel", {400, 724}},  // 1366x768 less a 40 px panel
    {"hidpi", {400, 398}},         // 1280x800 at scale factor 2: 640x400, the frame 1 px
    {"phone", {356, 636}},         // 360x640
};

TEST(WindowOnScreen, FitsAndKeepsEveryControlWithinReach) {
  QScreen* screen = QGuiApplication::primaryScreen();
  const ScreenCase* c = nullptr;
  for (const auto& s : kScreens) {
    if (screen->name() == QLatin1String(s.screen)) c = &s;
  }
  // An unknown screen name stops the test here, before c is dereferenced.
  ASSERT_NE(c, nullptr) << "no case for the screen " << screen->name().toStdString();

  SignedOutApp app({}, /*desktopWindow=*/true);
  ScreenHarness& h = *app.h;
  QQuickView& window = windowOf(h);
  ASSERT_TRUE(h.waitFor([&] { return window.isVisible(); }));
  EXPECT_EQ(window.size(), c->window);
  EXPECT_EQ(window.minimumSize(), window.maximumSize()) << "the window keeps a fixed size";
  EXPECT_TRUE(screen->availableGeometry().contains(window.frameGeometry()))
      << "frame " << window.frameGeometry().width() << "x" << window.frameGeometry().height();

  ASSERT_TRUE(h.waitForShown(QStringLiteral("welcome-start"), 15000));
  for (const char* control : {"welcome-consent", "terms", "privacy", "welcome-start", "login"}) {
    QQuickItem* item = h.find(QString::fromLatin1(control));
    ASSERT_NE(item, nullptr) << control;
    EXPECT_TRUE(scrollIntoViewByWheel(h, item)) << control << " is out of reach";
  }
  // pressInView reports that a click was sent, not that it had an effect; reaching "/" is what
  // shows that the welcome screen accepted it.
  ASSERT_TRUE(pressInView(h, QStringLiteral("welcome-consent")));
  ASSERT_TRUE(pressInView(h, QStringLiteral("welcome-start")));
  ASSERT_TRUE(h.waitFor([&] { return app.location() == "/"; }, 10000));

  ASSERT_TRUE(h.waitForShown(QStringLiteral("connection-main-button"), 10000));
  // The tab bar stays on screen however the page is scrolled.
  for (const char* control :
       {"routing-mode-global", "orvik-tab-0", "orvik-tab-1", "orvik-tab-2", "orvik-tab-3"}) {
    QQuickItem* item = h.find(QString::fromLatin1(control));
    ASSERT_NE(item, nullptr) << control;
    // routing-mode-global comes first in the list, so the page has been brought to it before the
    // tabs are looked at. They are checked without the wheel, as scrolling to a tab would hide
    // that it had left the screen.
    if (QString::fromLatin1(control).startsWith(QLatin1String("orvik-tab-"))) {
      EXPECT_TRUE(inView(h, item)) << control << " is off screen";
    } else {
      EXPECT_TRUE(scrollIntoViewByWheel(h, item)) << control << " is out of reach";
    }
  }
  for (const char* control :
       {"notices-button", "connection-main-button", "connection-location-card",
        "routing-mode-smart", "routing-mode-global"}) {
    QQuickItem* item = h.find(QString::fromLatin1(control));
    ASSERT_NE(item, nullptr) << control;
    EXPECT_TRUE(scrollIntoViewByWheel(h, item)) << control << " is out of reach";
  }
  ASSERT_TRUE(pressInView(h, QStringLiteral("connection-main-button")));
  EXPECT_TRUE(h.waitFor([&] { return app.engine->connects.size() == 1; }));
  ASSERT_TRUE(pressInView(h, QStringLiteral("orvik-tab-1")));
  EXPECT_TRUE(h.waitFor([&] { return app.location() == "/lines"; }));
}

TEST(WindowOnScreen, MovingToASmallerScreenRefitsTheWindow) {
  const QList<QScreen*> screens = QGuiApplication::screens();
  QScreen* large = nullptr;
  QScreen* small = nullptr;
  for (QScreen* s : screens) {
    if (s->name() == QLatin1String("laptop")) large = s;
    if (s->name() == QLatin1String("hidpi")) small = s;
  }
  ASSERT_TRUE(large && small) << "runs with the two-screen file";

  SignedOutApp app({}, /*desktopWindow=*/true);
  QQuickView& window = windowOf(*app.h);
  ASSERT_TRUE(app.h->waitFor([&] { return window.isVisible(); }));
  // The window may open on either screen, so it is put on the large one first to give the refit a
  // known start.
  window.setScreen(large);
  ASSERT_TRUE(app.h->waitFor([&] { return window.size() == QSize(400, 740); }));
  window.setScreen(small);
  EXPECT_TRUE(app.h->waitFor([&] { return window.size() == QSize(400, 398); }))
      << window.width() << "x" << window.height();
  // Both limits have to follow the new size: a minimum left at 740 would hold the window too tall
  // here, and a maximum left at 398 would stop it from growing back.
  EXPECT_EQ(window.minimumSize(), window.size());
  EXPECT_EQ(window.maximumSize(), window.size());
  EXPECT_TRUE(small->availableGeometry().contains(window.frameGeometry()));
  window.setScreen(large);
  EXPECT_TRUE(app.h->waitFor([&] { return window.size() == QSize(400, 740); }))
      << "back on the large screen it takes its full size again";
}

}  // namespace
}  // namespace velmora::testing
