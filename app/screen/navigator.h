#pragma once

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QVariant>
#include <array>
#include <memory>

#include "core/util/subscription.h"
#include "screen/record_list_model.h"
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
  // The pages of the stack, one row each (role "page": key, path, screen, params, extra). A push
  // or pop adds or removes only the top row, so the pages below keep their state.
  Q_PROPERTY(velmora::RecordListModel* stack READ stack CONSTANT)
  Q_PROPERTY(int branch READ branch NOTIFY changed)
  Q_PROPERTY(QString location READ location NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)

 public:
  static NavigatorViewModel* create(QQmlEngine* qml, QJSEngine*);
  explicit NavigatorViewModel(std::shared_ptr<Router> router, QObject* parent = nullptr);

  RecordListModel* stack() const { return stack_; }
  // The pages of one tab, as `stack`; null for an index that is no tab.
  Q_INVOKABLE velmora::RecordListModel* branchStack(int index) const;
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
  void update(const RouterState& state);

  std::shared_ptr<Router> router_;
  RecordListModel* stack_;
  std::array<RecordListModel*, kShellBranches> branchStacks_;
  Subscription sub_;
};

}  // namespace velmora
