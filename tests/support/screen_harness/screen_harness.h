#pragma once

// Starts the real root screen offscreen with chosen graph replacements, finds items by their
// objectName (the control keys), clicks, types and waits for visible state.

#include <QtCore/QSize>
#include <QtCore/QString>
#include <QtGui/QImage>
#include <functional>
#include <memory>

#include "core/config/app_config.h"
#include "startup/startup.h"

class QQuickItem;

namespace velmora {

class Graph;
class Preferences;

class ScreenHarness {
 public:
  struct Options {
    BuildSettings settings = completeSettings();
    std::function<void(Graph&)> overrides;
    std::shared_ptr<Preferences> preferences;  // a fresh in-memory store when empty
    QSize window{400, 740};
    // The program's own window: the desktop shell shows it, fitted to the screen it starts on,
    // and `window` is not applied.
    bool desktopWindow = false;
    QString locale = QStringLiteral("en");
    QStringList arguments;
  };
  // Settings of a complete build pointing at an unreachable loopback origin.
  static BuildSettings completeSettings();

  explicit ScreenHarness(Options options);
  ScreenHarness() : ScreenHarness(Options{}) {}
  ~ScreenHarness();

  Graph& graph();
  Application& application() { return *app_; }
  QQuickItem* root() const;

  // The item with this objectName, or null.
  QQuickItem* find(const QString& name) const;
  // Visible on screen: the item and all its ancestors are visible with non-zero opacity.
  bool isShown(const QString& name) const;
  QString text(const QString& name) const;
  bool click(const QString& name);
  bool type(const QString& name, const QString& text);
  // The item when it is on display (dialogs and sheets in the overlay too), else null.
  QQuickItem* shown(const QString& name) const { return isShown(name) ? find(name) : nullptr; }
  // Waits until the control is on display, then clicks it.
  bool press(const QString& name) { return waitForShown(name) && click(name); }
  // Waits until the control is on display; unless it already lies in the upper two thirds of
  // its page, scrolls it to the upper third (clear of a bar floating over the page's bottom);
  // then clicks it.
  bool tap(const QString& name);
  // The localisation key of the message bar on display, or empty.
  QString messageKey() const;

  // Processes events until pred holds or ms pass.
  bool waitFor(const std::function<bool()>& pred, int ms = 5000);
  bool waitForShown(const QString& name, int ms = 5000) {
    return waitFor([&] { return isShown(name); }, ms);
  }
  QImage grab();
  // With VELMORA_SHOTS_DIR set, saves the window as <dir>/<name>.png for review once images and
  // layouts have settled; otherwise does nothing.
  void saveReviewShot(const QString& name);

 private:
  std::unique_ptr<Application> app_;
};

}  // namespace velmora
