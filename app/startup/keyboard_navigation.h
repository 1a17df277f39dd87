#pragma once

// Two things Qt Quick leaves to the application, installed on its window:
// - Enter and Return press the focused button, as Space does (Qt Quick's buttons take only Space);
// - a control reached with Tab or Shift+Tab is scrolled into view in every page that holds it
//   (pointer clicks move nothing, so a press never lands on a page that jumped under it).
// Keys that reach anything else pass through untouched.

#include <QtCore/QObject>

class QQuickItem;

namespace velmora {

class KeyboardNavigation final : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // Scrolls each page (Flickable) holding item so that item, with a small margin, is in view.
  static void reveal(QQuickItem* item);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace velmora
