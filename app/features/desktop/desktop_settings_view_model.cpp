/*
 * Connects the desktop settings section to the autostart entry, the close-behaviour controller and
 * the helper's tunnel control. componentComplete() loads the starting values and subscribes; a
 * chosen close behaviour goes to the controller and comes back through apply(), which alone
 * updates the property. Removing the helper runs as a coroutine that asks first and reports
 * through its Operation.
 */
#include "features/desktop/desktop_settings_view_model.h"

#include <QtCore/QPointer>

#include "core/platform/autostart.h"
#include "screen/view_model_support.h"

namespace velmora {

namespace {

QCoro::Task<void> removeHelper(QPointer<PageQuestions> questions,
                               std::shared_ptr<DesktopTunnelControl> tunnel,
                               QPointer<Operation> operation) {
  bool confirmed = false;
  // Without anyone to ask, the answer stays no and the helper is left running.
  if (questions) {
    auto asking = questions->ask(QStringLiteral("confirm"), QStringLiteral("desktopStopHelper"),
                                 QStringLiteral("desktopStopHelperHint"));
    confirmed = co_await std::move(asking);
  }
  if (!confirmed) {
    if (operation) operation->succeed();
    co_return;
  }
  bool removed = false;
  try {
    auto exiting = tunnel->exitHelper();
    removed = co_await std::move(exiting);
  } catch (...) {
    // An exception counts the same as a plain refusal: both end in the one failure message.
    removed = false;
  }
  // Gone with its section: nobody is left to tell.
  if (!operation) co_return;
  if (removed) {
    operation->succeed(QStringLiteral("desktopStopHelperDone"));
  } else {
    operation->fail(QStringLiteral("desktopStopHelperFailed"));
  }
}

}  // namespace

DesktopSettingsViewModel::DesktopSettingsViewModel(QObject* parent) : QObject(parent) {}

DesktopSettingsViewModel::~DesktopSettingsViewModel() {
  // An open confirmation answers "no" now, while its operation can still end.
  delete questions_;
  questions_ = nullptr;
}

void DesktopSettingsViewModel::componentComplete() {
  // Read before the graph is looked up, since the autostart entry does not depend on it.
  startAtLogin_ = Autostart().isEnabled();
  emit startAtLoginChanged();
  Graph* g = graphOf(this);
  if (!g) return;
  controller_ = g->controller(desktopCloseBehaviorProvider);
  tunnel_ = g->read(desktopTunnelControlProvider);
  // Read once; a tray that appears or vanishes later is not noticed until the section is created
  // again.
  trayAvailable_ = g->read(desktopShellProvider)->trayShown();
  emit trayAvailableChanged();
  sub_ = controller_->subscribe([this](DesktopCloseBehavior b) { apply(b); });
  // Takes over the present value, which may differ from the default.
  apply(controller_->state());
}

void DesktopSettingsViewModel::apply(DesktopCloseBehavior behavior) {
  const CloseBehavior next = behavior == DesktopCloseBehavior::quitApp ? QuitApp : MinimizeToTray;
  if (next == closeBehavior_) return;
  closeBehavior_ = next;
  emit closeBehaviorChanged();
}

void DesktopSettingsViewModel::setCloseBehavior(CloseBehavior behavior) {
  if (!controller_) return;
  // closeBehavior_ is not touched here, so the property follows what the controller reports.
  controller_->set(behavior == QuitApp ? DesktopCloseBehavior::quitApp
                                       : DesktopCloseBehavior::minimizeToTray);
}

bool DesktopSettingsViewModel::setStartAtLogin(bool on) {
  if (!Autostart().setEnabled(on)) return false;
  // The entry is read back instead of assuming the write took effect. If on is true but no entry
  // is found, startAtLogin_ becomes or stays false and the result is false.
  const bool now = Autostart().isEnabled();
  if (now != startAtLogin_) {
    startAtLogin_ = now;
    emit startAtLoginChanged();
  }
  return now == on;
}

Operation* DesktopSettingsViewModel::removeBackgroundService() {
  // No tunnel control means the component is not complete or had no graph; the caller still gets
  // an operation, not null.
  if (!tunnel_) return failedOperation(this, QStringLiteral("desktopStopHelperFailed"));
  auto* operation = new Operation(this);
  // The coroutine holds its own shared pointer, so the control outlives a section closed during
  // the removal.
  removeHelper(questions_, tunnel_, operation);
  return operation;
}

}  // namespace velmora
