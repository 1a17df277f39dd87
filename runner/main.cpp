// The `velmora` program: hosts the window and hands every argument to the application.

#include <QtCore/QDir>
#include <QtCore/QTimer>
#include <QtGui/QImage>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickView>
#include <QtWidgets/QApplication>
#include <cstdio>
#include <memory>

#include "core/app_providers.h"
#include "core/storage/preferences.h"
#include "startup/memory.h"
#include "startup/screenshot.h"
#include "startup/screenshot_overrides.h"
#include "startup/startup.h"

namespace {

// Saves the window once the session is ready and the root reports it has settled (or after a
// fixed wait), then quits.
void takeScreenshot(QQuickView& view, const velmora::ScreenshotRequest& request,
                    std::shared_ptr<bool> sessionReady) {
  auto attempts = std::make_shared<int>(0);
  auto* timer = new QTimer(&view);
  timer->setInterval(100);
  QObject::connect(timer, &QTimer::timeout, &view, [&view, request, timer, attempts, sessionReady] {
    // The wait for the screen to settle starts once the route is open.
    if (!*sessionReady) {
      *attempts = 0;
      return;
    }
    QQuickItem* root = view.rootObject();
    const bool settled = root && root->property("settled").toBool();
    // Give animations on the shown screen time to reach their resting frame.
    if ((!settled && ++*attempts < 80) || ++*attempts < 12) return;
    timer->stop();
    const QImage image = view.grabWindow();
    if (image.isNull() || !image.save(request.file, "PNG")) {
      std::fprintf(stderr, "velmora: could not save the screenshot to %s\n",
                   qPrintable(request.file));
      QCoreApplication::exit(1);
      return;
    }
    QCoreApplication::exit(0);
  });
  timer->start();
}

}  // namespace

int main(int argc, char** argv) {
  velmora::limitAllocatorArenas();
  // Every argument reaches the application, including ones Qt would consume.
  QStringList arguments;
  for (int i = 1; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);

  if (arguments.contains(QStringLiteral("--version"))) {
    std::printf("velmora %s\n", VELMORA_VERSION);
    return 0;
  }

  // A widget application: the tray's menu is a widget.
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Velmora"));
  QApplication::setOrganizationName(QStringLiteral("Velmora"));
  QApplication::setApplicationVersion(QStringLiteral(VELMORA_VERSION));
  // Matches the installed desktop entry, so the window is grouped with its launcher.
  QGuiApplication::setDesktopFileName(QStringLiteral("app.velmora.Velmora"));

  std::optional<velmora::ScreenshotRequest> shot;
  try {
    shot = velmora::screenshotRequestFromEnvironment();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmora: %s\n", e.what());
    return 2;
  }

  velmora::StartupOptions options;
  options.arguments = arguments;
  // The desktop shell shows the window and puts up the tray; a screenshot run does neither.
  options.desktopShell = !shot;
  // The autostart entry starts the program with --minimized.
  options.startMinimized = arguments.contains(QStringLiteral("--minimized"));
  if (shot) {
    // A screenshot leaves the user's preferences untouched.
    auto prefs = std::make_shared<velmora::MemoryPreferences>();
    if (!shot->theme.isEmpty()) prefs->setString(QStringLiteral("theme"), shot->theme);
    options.preferences = prefs;
    options.locale = shot->locale;
    options.overrides = velmora::screenshotOverrides(shot->route);
  }

  std::unique_ptr<velmora::Application> application;
  try {
    application = velmora::Application::start(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmora: start-up failed: %s\n", e.what());
    return 1;
  }

  if (shot) {
    QQuickView& view = application->window();
    if (QQuickItem* root = view.rootObject()) root->setProperty("route", shot->route);
    view.resize(shot->window);
    view.show();
    auto ready = std::make_shared<bool>(false);
    velmora::startScreenshotSession(application->graph(), shot->route,
                                    [ready](bool) { *ready = true; });
    takeScreenshot(view, *shot, ready);
  }
  const int status = QApplication::exec();
  application.reset();
  return status;
}
