#pragma once

#include <QtQml/qqmlregistration.h>
#include <QtQuick/QQuickItem>
#include <memory>

#include "core/util/subscription.h"

namespace velmora {

class DesktopShell;

// Wraps whatever the router shows. While it lives it hands the window's and the tray's events to
// the desktop shell; on its first build and on every change of language it initialises the shell
// and rebuilds the tray menu with the current texts.
class DesktopShellHost : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT

 public:
  explicit DesktopShellHost(QQuickItem* parent = nullptr);
  ~DesktopShellHost() override;

 protected:
  void componentComplete() override;

 private:
  void applyTexts();

  std::shared_ptr<DesktopShell> shell_;
  Subscription window_;
  Subscription tray_;
};

}  // namespace velmora
