// The launch on a real X server (xvfb-run, tests/ui/root/CMakeLists.txt) with full motion: it
// runs to its end while another program's window holds the keyboard focus, since a desktop
// window beside another one is still in the foreground.

#include <gtest/gtest.h>

#include <QtCore/QProcess>
#include <QtGui/QGuiApplication>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickView>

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
