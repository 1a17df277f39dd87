#include "screen/navigator.h"

#include <QtQml/QQmlEngine>

#include "screen/app_context.h"

namespace velmora {

namespace {
QVariantMap pageToVariant(const Page& p) {
  return {{"key", p.key},
          {"path", p.path},
          {"screen", p.route.screen},
          {"params", p.route.params},
          {"extra", p.extra}};
}
}  // namespace

NavigatorViewModel* NavigatorViewModel::create(QQmlEngine* qml, QJSEngine*) {
  auto* context = AppContext::of(qml);
  if (!context) qFatal("Navigator used outside the application's engine");
  return new NavigatorViewModel(context->graph().read(routerProvider));
}

NavigatorViewModel::NavigatorViewModel(std::shared_ptr<Router> router, QObject* parent)
    : QObject(parent), router_(std::move(router)) {
  sub_ = router_->subscribe([this](const RouterState&) { emit changed(); });
}

QVariantList NavigatorViewModel::pages() const {
  QVariantList out;
  for (const auto& p : router_->state().stack) out << pageToVariant(p);
  return out;
}

QVariantList NavigatorViewModel::branchPages() const {
  QVariantList out;
  for (const auto& branch : router_->state().branches) {
    QVariantList pages;
    for (const auto& p : branch) pages << pageToVariant(p);
    out << QVariant(pages);
  }
  return out;
}

void NavigatorViewModel::replace(const QString& path, const QVariant& extra) {
  router_->replace(path, extra);
}
void NavigatorViewModel::push(const QString& path, const QVariant& extra) {
  router_->push(path, extra);
}
bool NavigatorViewModel::pop() { return router_->pop(); }
void NavigatorViewModel::selectTab(int index) { router_->selectTab(index); }

}  // namespace velmora
