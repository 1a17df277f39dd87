#pragma once

#include <QtCore/QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/config/app_config.h"
#include "core/util/subscription.h"

class QQuickView;
class QQmlEngine;

namespace velmora {

class Graph;
class Preferences;
class AppContext;
class ScreenRegistry;

struct StartupOptions {
  QStringList arguments;
  // Defaults: the compiled build settings and the user's preference file.
  std::optional<BuildSettings> settings;
  std::shared_ptr<Preferences> preferences;
  // Runs after the four start-up replacements, before anything is read (tests, screenshots).
  std::function<void(Graph&)> overrides;
  // A language tag to use instead of the stored or system one, without storing it.
  QString locale;
  // The desktop shell drives the window and the tray (the program). Otherwise both are left
  // alone: the caller shows the window (tests, screenshots) and there is no tray.
  bool desktopShell = false;
  // Started at sign-in ("--minimized"): with a tray the window waits there instead of showing.
  bool startMinimized = false;
};

// The running application: state graph, QML engine and the window showing the root screen.
class Application {
 public:
  // The start-up sequence; throws on a failure that must stop start-up.
  static std::unique_ptr<Application> start(StartupOptions options);
  ~Application();

  Graph& graph() { return *graph_; }
  QQuickView& window() { return *view_; }
  QQmlEngine& engine();

 private:
  Application() = default;
  // The entries the root keeps running whatever screen shows.
  void watchDuties();
  std::unique_ptr<Graph> graph_;
  std::vector<Subscription> duties_;
  std::unique_ptr<AppContext> context_;
  std::unique_ptr<ScreenRegistry> screens_;
  std::unique_ptr<QQuickView> view_;
};

// The version of the installed program, sent as the application version.
QString installedVersion();

}  // namespace velmora
