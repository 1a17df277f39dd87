#include "startup/desktop_services_qt.h"

#include <QtCore/QEvent>
#include <QtCore/QFile>
#include <QtGui/QCursor>
#include <QtGui/QIcon>
#include <QtQuick/QQuickView>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMenu>
#include <QtWidgets/QSystemTrayIcon>
#include <QtWidgets/QWidget>
#include <stdexcept>

namespace velmora {

QuickWindowService::QuickWindowService(QQuickView& view) : view_(&view) {
  view.installEventFilter(this);
}

QuickWindowService::~QuickWindowService() {
  if (view_) view_->removeEventFilter(this);
}

void QuickWindowService::initialize() {
  // The shell decides when the application ends: hiding the window to the tray, or closing a
  // tray menu while it is hidden, must not end it.
  QGuiApplication::setQuitOnLastWindowClosed(false);
}

void QuickWindowService::waitUntilReadyToShow(std::function<void()> ready) {
  if (!view_) return;
  if (view_->status() == QQuickView::Ready) {
    ready();
    return;
  }
  auto once = std::make_shared<QMetaObject::Connection>();
  *once = connect(view_, &QQuickView::statusChanged, this,
                  [once, ready = std::move(ready)](QQuickView::Status status) {
                    if (status != QQuickView::Ready) return;
                    QObject::disconnect(*once);
                    ready();
                  });
}

void QuickWindowService::setResizable(bool resizable) {
  if (!view_) return;
  if (resizable) {
    view_->setMinimumSize(QSize());
    view_->setMaximumSize(QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
  } else {
    view_->setMinimumSize(view_->size());
    view_->setMaximumSize(view_->size());
  }
}

void QuickWindowService::show() {
  if (!view_) return;
  if (!shownOnce_) {
    shownOnce_ = true;
    // Transparent until the scene graph has drawn once: no blank first frame.
    QQuickView* view = view_;
    view->setOpacity(0.0);
    connect(
        view, &QQuickWindow::frameSwapped, view, [view] { view->setOpacity(1.0); },
        Qt::SingleShotConnection);
  }
  view_->show();
  if (view_->windowStates() & Qt::WindowMinimized) view_->showNormal();
}

void QuickWindowService::focus() {
  if (!view_) return;
  view_->raise();
  view_->requestActivate();
}

void QuickWindowService::hide() {
  if (view_) view_->hide();
}

void QuickWindowService::setPreventClose(bool prevent) { preventClose_ = prevent; }

void QuickWindowService::destroy() {
  preventClose_ = false;
  if (view_) {
    view_->hide();
    view_->destroy();
  }
  // The view itself belongs to the application, which ends once the event loop returns.
  QCoreApplication::quit();
}

Subscription QuickWindowService::listen(std::function<void(DesktopWindowEvent)> listener) {
  return listeners_.add(std::move(listener));
}

bool QuickWindowService::eventFilter(QObject* watched, QEvent* event) {
  if (watched != view_ || event->type() != QEvent::Close)
    return QObject::eventFilter(watched, event);
  if (preventClose_) {
    event->ignore();
    listeners_.emitEvent(DesktopWindowEvent::close);
    return true;
  }
  // Closed before the shell took the close button over: the last window going no longer ends
  // the application by itself (initialize), so end it here.
  QCoreApplication::quit();
  return false;
}

SystemTrayService::SystemTrayService() = default;

SystemTrayService::~SystemTrayService() = default;

bool SystemTrayService::available() const {
  // The tray's menu is a widget: without a QApplication there is none to show.
  return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr &&
         QSystemTrayIcon::isSystemTrayAvailable();
}

QSystemTrayIcon& SystemTrayService::icon() {
  if (!available()) throw std::runtime_error("no system tray");
  if (!icon_) {
    icon_ = std::make_unique<QSystemTrayIcon>();
    connect(icon_.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
              if (reason == QSystemTrayIcon::Trigger) {
                listeners_.emitEvent({DesktopTrayEventKind::leftDown, {}});
              } else if (reason == QSystemTrayIcon::Context) {
                listeners_.emitEvent({DesktopTrayEventKind::rightDown, {}});
              }
            });
  }
  return *icon_;
}

void SystemTrayService::setIcon(const QString& asset) {
  const QString path = QStringLiteral(":/") + asset;
  const QIcon image(path);
  if (!QFile::exists(path) || image.isNull()) {
    throw std::runtime_error("no tray icon image " + asset.toStdString());
  }
  QSystemTrayIcon& tray = icon();
  tray.setIcon(image);
  tray.show();
  if (!tray.isVisible()) throw std::runtime_error("the tray icon was not shown");
}

void SystemTrayService::setToolTip(const QString& text) { icon().setToolTip(text); }

void SystemTrayService::setContextMenu(const std::vector<DesktopTrayMenuItem>& items) {
  QSystemTrayIcon& tray = icon();
  if (!menu_) {
    menu_ = std::make_unique<QMenu>();
    tray.setContextMenu(menu_.get());
  }
  menu_->clear();
  for (const auto& item : items) {
    if (item.separator) {
      menu_->addSeparator();
      continue;
    }
    QAction* action = menu_->addAction(item.label);
    const QString key = item.key;
    connect(action, &QAction::triggered, this, [this, key] {
      listeners_.emitEvent({DesktopTrayEventKind::menuItem, key});
    });
  }
}

void SystemTrayService::popUpContextMenu() {
  // Some trays open the menu themselves on a right click.
  if (menu_ && !menu_->isVisible()) menu_->popup(QCursor::pos());
}

void SystemTrayService::destroy() {
  if (icon_) {
    icon_->hide();
    icon_->setContextMenu(nullptr);
  }
  icon_.reset();
  menu_.reset();
}

Subscription SystemTrayService::listen(std::function<void(const DesktopTrayEvent&)> listener) {
  return listeners_.add(
      [listener = std::move(listener)](DesktopTrayEvent event) { listener(event); });
}

}  // namespace velmora
