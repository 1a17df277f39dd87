#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QWindow>

class QQuickItem;

// Whether the window is in the foreground on the desktop: shown, exposed and neither minimized
// nor hidden, whether or not it has the keyboard focus (a client left open beside a browser is
// still in front of its user). The desktop counterpart of a phone application being resumed.
bool isWindowForeground(const QWindow* window);

// The same for QML, attached to any item and following the item's window:
//   OrvikWindowState.foreground  the item's window is in the foreground (see above)
//   OrvikWindowState.active      ... and is the active window (has the focus)
class OrvikWindowStateAttached : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool foreground READ foreground NOTIFY changed)
  Q_PROPERTY(bool active READ active NOTIFY changed)

 public:
  explicit OrvikWindowStateAttached(QObject* owner);

  bool foreground() const { return foreground_; }
  bool active() const { return active_; }

 signals:
  void changed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void follow(QWindow* window);
  void refresh();

  QPointer<QWindow> window_;
  bool foreground_ = false;
  bool active_ = false;
};

class OrvikWindowState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("attached only")
  QML_ATTACHED(OrvikWindowStateAttached)

 public:
  static OrvikWindowStateAttached* qmlAttachedProperties(QObject* object) {
    return new OrvikWindowStateAttached(object);
  }
};
