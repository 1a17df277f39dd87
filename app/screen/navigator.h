#pragma once

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QVariant>
#include <memory>

#include "core/util/subscription.h"
#include "screen/router.h"
#include "screen/window_class.h"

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

}  // namespace velmora
