// The launch on a real X server (xvfb-run, tests/ui/root/CMakeLists.txt) with full motion: it
// runs to its end while another program's window holds the keyboard focus, since a desktop
// window beside another one is still in the foreground; a hidden window holds it.

#include <gtest/gtest.h>

#include <QtCore/QProcess>
#include <QtGui/QGuiApplication>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickView>
#include <QtTest/QTest>

#include "core/app_providers.h"
#include "core/util/graph.h"
#include "screen_harness.h"

using namespace velmora;

TEST(LaunchFocus, LaunchEndsWhileAnotherWindowHoldsTheFocus) {
  ASSERT_TRUE(qEnvironmentVariableIsEmpty("VELMORA_REDUCED_MOTION"));
  ScreenHarness h;
  ASSERT_TRUE(h.waitForShown(QStringLiteral("startup-launch")));
  ASSERT_FALSE(h.graph().read(launchIntroCompleteProvider));

  QProcess holder;
  holder.start(qEnvironmentVariable("VELMORA_FOCUS_HOLDER"), {});
  ASSERT_TRUE(holder.waitForStarted());
  ASSERT_TRUE(h.waitFor([&] { return holder.readAllStandardOutput().contains("focused"); }));
  ASSERT_TRUE(h.waitFor([] {
    return QGuiApplication::applicationState() != Qt::ApplicationActive;
  })) << "the other window did not take the focus";
  ASSERT_TRUE(h.application().window().isExposed());

  // The introduction is 4.2 s and the fade 280 ms; 10 s is far beyond either.
  EXPECT_TRUE(h.waitFor([&] { return h.graph().read(launchIntroCompleteProvider); }, 10000))
      << "the launch waited for the focus";
  EXPECT_TRUE(h.waitFor([&] { return !h.isShown(QStringLiteral("startup-launch")); }));
  EXPECT_NE(QGuiApplication::applicationState(), Qt::ApplicationActive)
      << "the focus came back before the end: nothing was shown";
  holder.kill();
  holder.waitForFinished();
}

// Time with the window hidden does not count towards the introduction: shown again after longer
// than the whole introduction, it goes on from where it stopped instead of jumping to its end.
TEST(LaunchFocus, HiddenWindowHoldsTheIntroductionsClock) {
  ScreenHarness h;
  ASSERT_TRUE(h.waitForShown(QStringLiteral("startup-launch")));
  QQuickItem* scene = h.find(QStringLiteral("startup-launch"));
  ASSERT_TRUE(h.waitFor([&] { return scene->property("ready").toBool(); }));
  auto& window = h.application().window();
  window.hide();
  ASSERT_TRUE(h.waitFor([&] { return !scene->property("foreground").toBool(); }));
  const double stopped = scene->property("timeline").toDouble();
  ASSERT_LT(stopped, 4.2);
  // Longer than the introduction: a clock that ran on meanwhile would have nothing left.
  QTest::qWait(4500);
  EXPECT_EQ(scene->property("timeline").toDouble(), stopped);
  window.show();
  ASSERT_TRUE(h.waitFor([&] { return scene->property("foreground").toBool(); }));
  EXPECT_LT(scene->property("timeline").toDouble(), 4.2);
  EXPECT_FALSE(h.graph().read(launchIntroCompleteProvider));
  EXPECT_TRUE(h.waitFor([&] { return h.graph().read(launchIntroCompleteProvider); }, 10000));
}
