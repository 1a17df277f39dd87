#pragma once

// "Foreground" on the desktop, the counterpart of a phone's "resumed": the window is shown,
// exposed and not minimised, whether or not it holds the keyboard focus. A window left open
// beside a browser is in the foreground; one minimised or hidden to the tray is not.

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtGui/QWindow>

namespace velmora {

bool isWindowForeground(const QWindow* window);

// isWindowForeground as a property for QML, kept current as the window is shown, hidden,
// minimised, restored or exposed.
class WindowForeground : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QWindow* window READ window WRITE setWindow NOTIFY windowChanged)
  Q_PROPERTY(bool foreground READ foreground NOTIFY foregroundChanged)

 public:
  explicit WindowForeground(QObject* parent = nullptr) : QObject(parent) {}

  QWindow* window() const { return window_; }
  void setWindow(QWindow* window);
  bool foreground() const { return foreground_; }

 signals:
  void windowChanged();
  void foregroundChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void update();

  QPointer<QWindow> window_;
  QMetaObject::Connection visibility_;
  bool foreground_ = false;
};

}  // namespace velmora
