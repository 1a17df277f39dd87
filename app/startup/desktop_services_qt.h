/*
 * Adapts a QQuickView and a system tray icon to the desktop shell's window and tray interfaces.
 * Both services turn Qt events into the shell's own events and hand them to a ListenerSet, whose
 * subscriptions remove their listener when they end. The tray's icon and menu are made on first
 * use and can be dropped by destroy, while the view belongs to the application.
 */
#pragma once

// The desktop shell's window and tray services on Qt: the application's QQuickView and a
// QSystemTrayIcon with a QMenu (which needs a QApplication; without one there is no tray).

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtGui/QWindow>
#include <functional>
#include <map>
#include <memory>

#include "core/desktop_shell/desktop_services.h"

class QMenu;
class QQuickView;
class QSystemTrayIcon;

namespace velmora {

template <class Event>
class ListenerSet {
 public:
  Subscription add(std::function<void(Event)> listener) {
    // Ids start at 1 and are not reused, so the check in emitEvent cannot mistake a new listener
    // for one that left.
    const int id = ++next_;
    (*listeners_)[id] = std::move(listener);
    // Weak, so a subscription that outlives the set finds nothing to erase.
    std::weak_ptr<Map> weak = listeners_;
    return Subscription([weak, id] {
      if (auto l = weak.lock()) l->erase(id);
    });
  }
  void emitEvent(const Event& event) const {
    // A copy: a listener may leave while being told.
    const Map snapshot = *listeners_;
    for (const auto& [id, fn] : snapshot) {
      // Skips a listener removed earlier in this round; one added during the round first hears the
      // next event.
      if (listeners_->count(id)) fn(event);
    }
  }

 private:
  using Map = std::map<int, std::function<void(Event)>>;
  std::shared_ptr<Map> listeners_ = std::make_shared<Map>();
  int next_ = 0;
};

class QuickWindowService final : public QObject, public DesktopWindowService {
  Q_OBJECT

 public:
  // view outlives this service.
  explicit QuickWindowService(QQuickView& view);
  ~QuickWindowService() override;

  void initialize() override;
  // Calls ready at once if the view is already loaded, otherwise a single time when its status
  // becomes Ready.
  void waitUntilReadyToShow(std::function<void()> ready) override;
  // False pins the minimum and maximum to the current size, so resize the window before calling
  // it.
  void setResizable(bool resizable) override;
  void show() override;
  void focus() override;
  void hide() override;
  void setPreventClose(bool prevent) override;
  void destroy() override;
  Subscription listen(std::function<void(DesktopWindowEvent)> listener) override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Becomes null when the view is destroyed, which the methods check before using it.
  QPointer<QQuickView> view_;
  // While true, a close request is ignored and reported to the listeners; while false, it quits
  // the application.
  bool preventClose_ = false;
  bool shownOnce_ = false;
  ListenerSet<DesktopWindowEvent> listeners_;
};

class SystemTrayService final : public QObject, public DesktopTrayService {
  Q_OBJECT

 public:
  SystemTrayService();
  ~SystemTrayService() override;

  bool available() const override;
  void setIcon(const QString& asset) override;
  void setToolTip(const QString& text) override;
  void setContextMenu(const std::vector<DesktopTrayMenuItem>& items) override;
  void popUpContextMenu() override;
  void destroy() override;
  Subscription listen(std::function<void(const DesktopTrayEvent&)> listener) override;

 private:
  // Creates the icon on first use and throws std::runtime_error without a tray, so setToolTip and
  // setContextMenu throw then too.
  QSystemTrayIcon& icon();

  std::unique_ptr<QSystemTrayIcon> icon_;
  // QSystemTrayIcon does not own its menu, so it is held here; destroy detaches it before freeing
  // both.
  std::unique_ptr<QMenu> menu_;
  ListenerSet<DesktopTrayEvent> listeners_;
};

}  // namespace velmora
