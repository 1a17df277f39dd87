#pragma once

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <memory>

#include "core/util/subscription.h"
#include "shell/shell_logic.h"

namespace velmora {

// The home shell's state: banners and the reconnect loop.
class ShellViewModel : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(ShellModel)
  Q_PROPERTY(bool offline READ offline NOTIFY offlineChanged)
  Q_PROPERTY(bool developmentBannerVisible READ developmentBannerVisible CONSTANT)
  Q_PROPERTY(bool shown READ shown WRITE setShown NOTIFY shownChanged)

 public:
  explicit ShellViewModel(QObject* parent = nullptr);
  ~ShellViewModel() override;

  bool offline() const { return offline_; }
  bool developmentBannerVisible() const;
  bool shown() const { return shown_; }
  void setShown(bool shown);

  Q_INVOKABLE void retry();
  // After the first frame: the version check, payments, and the engine's preparation.
  Q_INVOKABLE void start();

 signals:
  void offlineChanged();
  void shownChanged();

 private:
  void attach();
  bool offline_ = false;
  bool shown_ = false;
  bool attached_ = false;
  std::shared_ptr<ReconnectLoop> loop_;
  Subscription offlineSub_;
  Subscription onlineSub_;
};

}  // namespace velmora
