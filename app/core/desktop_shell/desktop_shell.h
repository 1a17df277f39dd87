#pragma once

// The desktop shell: the window's close button (hide to the tray or quit, as the user chose), the
// tray icon and its menu, and an orderly end of the application that stops the tunnel before the
// window goes. It drives the window and tray through DesktopWindowService/DesktopTrayService;
// DesktopShellHost (app/shell) forwards their events and keeps the tray's texts in the current
// language.

#include <QtCore/QString>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/desktop_shell/desktop_services.h"
#include "core/storage/preferences.h"
#include "core/util/clock.h"
#include "core/util/graph.h"

namespace velmora {

enum class DesktopCloseBehavior { quitApp, minimizeToTray };

QString desktopCloseBehaviorName(DesktopCloseBehavior behavior);
// The behaviour of that name; minimizeToTray for none or an unknown one.
DesktopCloseBehavior desktopCloseBehaviorFromName(const std::optional<QString>& name);

inline const QString kDesktopCloseBehaviorKey = QStringLiteral("desktop.closeBehavior");

// Value: what the window's close button does. Starts from the stored preference.
class DesktopCloseBehaviorController : public StateNotifier<DesktopCloseBehavior> {
 public:
  explicit DesktopCloseBehaviorController(std::shared_ptr<Preferences> prefs);
  // Publishes the value, then stores its name.
  void set(DesktopCloseBehavior behavior);

 private:
  std::shared_ptr<Preferences> prefs_;
};

// The tunnel as quitting and "Remove background service" need it.
class DesktopTunnelControl {
 public:
  virtual ~DesktopTunnelControl() = default;
  // Stops the tunnel before the application ends; never fails.
  virtual QCoro::Task<void> shutdown() = 0;
  // Ends the persistent tunnel helper; true on success.
  virtual QCoro::Task<bool> exitHelper() = 0;
};

// A text of the current language by key; none when the key has no text.
using DesktopTexts = std::function<std::optional<QString>(const QString& key)>;

inline constexpr qint64 kDesktopShutdownLimitMs = 12'000;

struct DesktopShellDeps {
  std::shared_ptr<DesktopWindowService> window;
  std::shared_ptr<DesktopTrayService> tray;
  std::shared_ptr<DesktopTunnelControl> tunnel;
  std::shared_ptr<Clock> clock;
  std::function<DesktopCloseBehavior()> closeBehavior;
  // How long quitting waits for the tunnel to stop.
  qint64 shutdownLimitMs = kDesktopShutdownLimitMs;
};

class DesktopShell : public std::enable_shared_from_this<DesktopShell> {
 public:
  static inline const QString kTrayIconAsset = QStringLiteral("assets/desktop/tray_icon.ico");
  static inline const QString kToolTip = QStringLiteral("Velmora");

  explicit DesktopShell(DesktopShellDeps deps);

  // The first step of start-up: once the window can be shown it becomes fixed-size (at the size
  // it was given), shown and focused. Started hidden (at sign-in, with a tray to reach it from),
  // it only becomes fixed-size and waits in the tray.
  static void prepareWindow(DesktopWindowService& window, bool startHidden = false);

  // Once per shell (later calls do nothing): the close button raises an event instead of
  // closing, then the tray icon, tool tip and menu are set. Tray failures leave the application
  // without a tray.
  void init(const DesktopTexts& texts);
  // The tray menu in the current language: "show", a separator, "quit".
  void updateTrayMenu(const DesktopTexts& texts);

  void show();
  // Quits when the user chose so or when there is no tray to come back from; else hides.
  // Ignored while quitting.
  void onWindowClose();
  void onTrayEvent(const DesktopTrayEvent& event);
  void onMenuItem(const QString& key);
  // At most once: stops the tunnel (waiting no longer than the limit), removes the tray icon,
  // then destroys the window, which ends the application. Later calls return at once.
  QCoro::Task<void> quit();

  bool initialized() const { return initialized_; }
  bool quitting() const { return quitting_; }
  // Whether the tray icon is up, so a hidden window can be found again.
  bool trayShown() const { return trayShown_; }

 private:
  DesktopShellDeps deps_;
  bool initialized_ = false;
  bool quitting_ = false;
  bool trayShown_ = false;
};

// The platform's window and tray; start-up replaces both, otherwise nothing is driven.
extern const Value<std::shared_ptr<DesktopWindowService>> desktopWindowServiceProvider;
extern const Value<std::shared_ptr<DesktopTrayService>> desktopTrayServiceProvider;
// The desktop engine's shutdown and helper exit; does nothing (exit: false) for other engines.
extern const Value<std::shared_ptr<DesktopTunnelControl>> desktopTunnelControlProvider;
extern const Controller<DesktopCloseBehaviorController> desktopCloseBehaviorProvider;
// One per graph.
extern const Value<std::shared_ptr<DesktopShell>> desktopShellProvider;

}  // namespace velmora
