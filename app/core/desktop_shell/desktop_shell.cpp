/*
 * Decides what closing the window, clicking the tray and choosing a menu item do, and ends the
 * application in a fixed order. Window and tray events arrive through onWindowClose and
 * onTrayEvent, and lead to showing, hiding or quit(). Whether hiding is allowed depends on
 * trayShown_, which init sets, so init has to run before close events are handled. Quitting waits
 * a limited time for the tunnel, then removes the tray icon and finally destroys the window. The
 * providers at the end wire the shell to inert services by default.
 */
#include "core/desktop_shell/desktop_shell.h"

#include <QtCore/QLoggingCategory>
#include <exception>

#include "core/app_providers.h"
#include "core/util/async.h"
#include "core/vpn/connection_providers.h"
#include "core/vpn/desktop/desktop_vpn_engine.h"

Q_LOGGING_CATEGORY(lcDesktopShell, "velmora.desktop")

namespace velmora {

namespace {

const QString kQuitName = QStringLiteral("quitApp");
const QString kTrayName = QStringLiteral("minimizeToTray");

// Waits for the tunnel to stop, but never longer than ms: quitting must not hang on it.
QCoro::Task<void> stopTunnelWithin(std::shared_ptr<DesktopTunnelControl> tunnel,
                                   std::shared_ptr<Clock> clock, qint64 ms) {
  // Two tasks share this result. True means the stop has ended, even with an error; false means
  // the time ran out first. The slower task still calls complete(), so a second call has to be
  // harmless.
  Completer<bool> done;
  // Not awaited: a QCoro task starts at once and carries on by itself after its handle is dropped.
  // Its inputs are parameters, so they live as long as the coroutine does.
  [](std::shared_ptr<DesktopTunnelControl> t, Completer<bool> d) -> QCoro::Task<> {
    try {
      auto stopping = t->shutdown();
      co_await std::move(stopping);
    } catch (const std::exception& e) {
      qCWarning(lcDesktopShell) << "stopping the tunnel failed:" << e.what();
    } catch (...) {
      qCWarning(lcDesktopShell) << "stopping the tunnel failed";
    }
    // Also reached after a failure, so a stop that throws ends the wait early instead of using up
    // the limit.
    d.complete(true);
  }(std::move(tunnel), done);
  // A stop that finished without suspending needs no timer.
  if (!done.isCompleted()) {
    [](std::shared_ptr<Clock> c, qint64 wait, Completer<bool> d) -> QCoro::Task<> {
      auto sleeping = c->sleep(wait);
      co_await std::move(sleeping);
      d.complete(false);
    }(std::move(clock), ms, done);
  }
  if (!co_await done.wait()) {
    qCWarning(lcDesktopShell) << "the tunnel did not stop within" << ms << "ms; quitting anyway";
  }
}

// The engine is passed by value so that the coroutine keeps it alive until the stop has finished.
QCoro::Task<void> shutdownEngine(std::shared_ptr<desktop::DesktopVpnEngine> engine) {
  if (!engine) co_return;
  auto stopping = engine->shutdown();
  co_await std::move(stopping);
}

QCoro::Task<bool> exitEngineHelper(std::shared_ptr<desktop::DesktopVpnEngine> engine) {
  if (!engine) co_return false;
  auto exiting = engine->exitHelper();
  co_return co_await std::move(exiting);
}

// The graph's engine when it is the desktop one.
class EngineTunnelControl final : public DesktopTunnelControl {
 public:
  explicit EngineTunnelControl(Graph& graph) : graph_(graph) {}

  QCoro::Task<void> shutdown() override {
    // An engine that was never made has no tunnel to stop: do not make one now.
    if (!graph_.exists(engineProvider)) return shutdownEngine(nullptr);
    return shutdownEngine(engine());
  }
  // Unlike shutdown(), this does not ask first whether an engine exists, so reading the provider
  // may create one.
  QCoro::Task<bool> exitHelper() override { return exitEngineHelper(engine()); }

 private:
  std::shared_ptr<desktop::DesktopVpnEngine> engine() {
    // The cast gives null for any other kind of engine, which the two helper coroutines take as
    // nothing to do.
    return std::dynamic_pointer_cast<desktop::DesktopVpnEngine>(graph_.read(engineProvider));
  }
  Graph& graph_;
};

}  // namespace

QString desktopCloseBehaviorName(DesktopCloseBehavior behavior) {
  return behavior == DesktopCloseBehavior::quitApp ? kQuitName : kTrayName;
}

DesktopCloseBehavior desktopCloseBehaviorFromName(const std::optional<QString>& name) {
  return name == kQuitName ? DesktopCloseBehavior::quitApp : DesktopCloseBehavior::minimizeToTray;
}

// The base class is initialised before prefs_, so the stored name is read before the pointer is
// moved away. Without preferences the value starts as minimizeToTray and is kept in memory only.
DesktopCloseBehaviorController::DesktopCloseBehaviorController(std::shared_ptr<Preferences> prefs)
    : StateNotifier(desktopCloseBehaviorFromName(prefs ? prefs->getString(kDesktopCloseBehaviorKey)
                                                       : std::nullopt)),
      prefs_(std::move(prefs)) {}

void DesktopCloseBehaviorController::set(DesktopCloseBehavior behavior) {
  setState(behavior);
  if (prefs_) prefs_->setString(kDesktopCloseBehaviorKey, desktopCloseBehaviorName(behavior));
}

DesktopShell::DesktopShell(DesktopShellDeps deps) : deps_(std::move(deps)) {}

void DesktopShell::prepareWindow(DesktopWindowService& window, bool startHidden) {
  window.initialize();
  // The callback may run later and holds the window by reference, so the window must outlive the
  // wait.
  window.waitUntilReadyToShow([&window, startHidden] {
    window.setResizable(false);
    if (startHidden) return;
    window.show();
    window.focus();
  });
}

void DesktopShell::init(const DesktopTexts& texts) {
  if (initialized_) return;
  initialized_ = true;
  // Set before the tray is checked: even without a tray, the close button must lead to
  // onWindowClose, so that quit() can stop the tunnel first.
  deps_.window->setPreventClose(true);
  if (!deps_.tray->available()) {
    qCInfo(lcDesktopShell) << "no tray on this desktop: closing the window quits";
    return;
  }
  try {
    deps_.tray->setIcon(kTrayIconAsset);
    deps_.tray->setToolTip(kToolTip);
    // Reached only when both calls above succeeded. After a throw it stays false, so the menu is
    // never set and closing the window quits.
    trayShown_ = true;
  } catch (const std::exception& e) {
    qCWarning(lcDesktopShell) << "no tray icon:" << e.what();
    return;
  }
  updateTrayMenu(texts);
}

void DesktopShell::updateTrayMenu(const DesktopTexts& texts) {
  if (!trayShown_) return;
  auto text = [&texts](const QString& key, const QString& fallback) {
    std::optional<QString> found = texts ? texts(key) : std::nullopt;
    // An empty translation counts as a missing one, so no entry ends up without a label.
    return found && !found->isEmpty() ? *found : fallback;
  };
  // The keys "show" and "quit" must stay the same as those compared in onMenuItem, which ignores
  // any other key.
  const std::vector<DesktopTrayMenuItem> items{
      {QStringLiteral("show"), text(QStringLiteral("trayShow"), QStringLiteral("Velmora"))},
      {{}, {}, true},
      {QStringLiteral("quit"), text(QStringLiteral("trayQuit"), QStringLiteral("Quit"))},
  };
  try {
    deps_.tray->setContextMenu(items);
  } catch (const std::exception& e) {
    qCWarning(lcDesktopShell) << "the tray menu was not updated:" << e.what();
  }
}

void DesktopShell::show() {
  deps_.window->show();
  deps_.window->focus();
}

void DesktopShell::onWindowClose() {
  // Already on its way out.
  if (quitting_) return;
  // A window hidden without a tray icon could not be brought back.
  if (deps_.closeBehavior() == DesktopCloseBehavior::quitApp || !trayShown_) {
    quit();
    return;
  }
  deps_.window->hide();
}

void DesktopShell::onTrayEvent(const DesktopTrayEvent& event) {
  switch (event.kind) {
    // The shell acts on the press and ignores the release, so one click does not act twice.
    case DesktopTrayEventKind::leftDown:
      show();
      return;
    case DesktopTrayEventKind::rightDown:
      try {
        deps_.tray->popUpContextMenu();
      } catch (const std::exception& e) {
        qCWarning(lcDesktopShell) << "the tray menu did not open:" << e.what();
      }
      return;
    case DesktopTrayEventKind::menuItem:
      onMenuItem(event.key);
      return;
    case DesktopTrayEventKind::leftUp:
    case DesktopTrayEventKind::rightUp:
      return;
  }
}

void DesktopShell::onMenuItem(const QString& key) {
  if (key == QStringLiteral("show")) {
    show();
  } else if (key == QStringLiteral("quit")) {
    quit();
  }
}

QCoro::Task<void> DesktopShell::quit() {
  if (quitting_) co_return;
  // Set before the first wait, so a second close or menu choice during the shutdown returns at
  // once.
  quitting_ = true;
  // Callers in this class drop the returned task, so the coroutine itself keeps the shell alive
  // across the wait. The shell must be owned by a shared_ptr, or this call throws.
  auto self = shared_from_this();
  if (deps_.tunnel) {
    auto stopping = stopTunnelWithin(deps_.tunnel, deps_.clock, deps_.shutdownLimitMs);
    co_await std::move(stopping);
  }
  try {
    // A refusal is only logged, because the window must still be destroyed for the application to
    // end.
    deps_.tray->destroy();
  } catch (const std::exception& e) {
    qCWarning(lcDesktopShell) << "removing the tray icon failed:" << e.what();
  }
  deps_.window->destroy();
}

const Value<std::shared_ptr<DesktopWindowService>> desktopWindowServiceProvider(
    "desktopWindowServiceProvider", [](Ref&) -> std::shared_ptr<DesktopWindowService> {
      return std::make_shared<InertWindowService>();
    });

const Value<std::shared_ptr<DesktopTrayService>> desktopTrayServiceProvider(
    "desktopTrayServiceProvider", [](Ref&) -> std::shared_ptr<DesktopTrayService> {
      return std::make_shared<InertTrayService>();
    });

const Value<std::shared_ptr<DesktopTunnelControl>> desktopTunnelControlProvider(
    "desktopTunnelControlProvider", [](Ref& ref) -> std::shared_ptr<DesktopTunnelControl> {
      return std::make_shared<EngineTunnelControl>(ref.graph());
    });

const Controller<DesktopCloseBehaviorController> desktopCloseBehaviorProvider(
    "desktopCloseBehaviorProvider", [](Ref& ref) {
      return std::make_shared<DesktopCloseBehaviorController>(ref.read(preferencesProvider));
    });

const Value<std::shared_ptr<DesktopShell>> desktopShellProvider(
    "desktopShellProvider", [](Ref& ref) {
      Graph& g = ref.graph();
      DesktopShellDeps deps;
      deps.window = ref.read(desktopWindowServiceProvider);
      deps.tray = ref.read(desktopTrayServiceProvider);
      deps.tunnel = ref.read(desktopTunnelControlProvider);
      deps.clock = ref.read(clockProvider);
      // Asked at each close, so a changed preference applies without rebuilding the shell. The
      // graph is held by reference and must outlive it.
      deps.closeBehavior = [&g] { return g.read(desktopCloseBehaviorProvider); };
      return std::make_shared<DesktopShell>(std::move(deps));
    });

}  // namespace velmora
