#pragma once

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QVariant>
#include <memory>

#include "core/util/subscription.h"
#include "shell/router.h"
#include "shell/shell_logic.h"

class QQmlEngine;
class QJSEngine;

namespace velmora {

// The router for screens: the pages to show and the navigation operations.
class NavigatorViewModel : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Navigator)
  QML_SINGLETON
  Q_PROPERTY(QVariantList pages READ pages NOTIFY changed)
  Q_PROPERTY(QVariantList branchPages READ branchPages NOTIFY changed)
  Q_PROPERTY(int branch READ branch NOTIFY changed)
  Q_PROPERTY(QString location READ location NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)

 public:
  static NavigatorViewModel* create(QQmlEngine* qml, QJSEngine*);
  explicit NavigatorViewModel(std::shared_ptr<Router> router, QObject* parent = nullptr);

  QVariantList pages() const;
  QVariantList branchPages() const;  // one list of pages per tab
  int branch() const { return router_->state().branch; }
  QString location() const { return router_->state().location; }
  QString error() const { return router_->state().error; }

  Q_INVOKABLE void replace(const QString& path, const QVariant& extra = {});
  Q_INVOKABLE void push(const QString& path, const QVariant& extra = {});
  Q_INVOKABLE bool pop();
  Q_INVOKABLE void selectTab(int index);
  Q_INVOKABLE QString windowClass(double width, double height) const {
    return windowClassName(windowClassFor(width, height));
  }

 signals:
  void changed();

 private:
  std::shared_ptr<Router> router_;
  Subscription sub_;
};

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
