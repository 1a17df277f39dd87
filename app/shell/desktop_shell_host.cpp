/*
 * Connects the desktop shell to the QML scene once the item is complete. Window and tray events
 * flow from their services to the shell, and translated texts flow to it at the start and after
 * each change of language.
 */
#include "shell/desktop_shell_host.h"

#include <QtCore/QLoggingCategory>
#include <exception>

#include "core/desktop_shell/desktop_shell.h"
#include "core/util/graph.h"
#include "i18n/locale_controller.h"
#include "i18n/tr.h"
#include "screen/view_model_support.h"

Q_LOGGING_CATEGORY(lcShellHost, "velmora.desktop.host")

namespace velmora {

DesktopShellHost::DesktopShellHost(QQuickItem* parent) : QQuickItem(parent) {}

DesktopShellHost::~DesktopShellHost() = default;

void DesktopShellHost::componentComplete() {
  QQuickItem::componentComplete();
  Graph* g = graphOf(this);
  // Without a graph shell_ stays null, and nothing is subscribed or connected.
  if (!g) return;
  shell_ = g->read(desktopShellProvider);
  // The callbacks hold the shell weakly, so a subscription does not prolong its life.
  std::weak_ptr<DesktopShell> weak = shell_;
  window_ = g->read(desktopWindowServiceProvider)->listen([weak](DesktopWindowEvent event) {
    auto shell = weak.lock();
    if (shell && event == DesktopWindowEvent::close) shell->onWindowClose();
  });
  tray_ = g->read(desktopTrayServiceProvider)->listen([weak](const DesktopTrayEvent& event) {
    if (auto shell = weak.lock()) shell->onTrayEvent(event);
  });
  applyTexts();
  connect(i18n::LocaleController::instance(), &i18n::LocaleController::localeChanged, this,
          &DesktopShellHost::applyTexts);
}

void DesktopShellHost::applyTexts() {
  if (!shell_) return;
  // A key without a text comes back unchanged from the lookup.
  const DesktopTexts texts = [](const QString& key) -> std::optional<QString> {
    const QString text = velmora::tr(key);
    if (text == key) return std::nullopt;
    return text;
  };
  // Qt does not support exceptions leaving a slot, and this runs as one on localeChanged. If init
  // throws, the menu update is skipped as well.
  try {
    shell_->init(texts);
    shell_->updateTrayMenu(texts);
  } catch (const std::exception& e) {
    qCWarning(lcShellHost) << "the tray was not updated:" << e.what();
  }
}

}  // namespace velmora
