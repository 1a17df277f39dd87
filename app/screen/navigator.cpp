/*
 * Presents the router to QML as list models, one for the top-level stack and one per tab, and
 * passes navigation calls on to it. Calls change no list here: the router's new state comes back
 * through the subscription, update() rewrites the rows, and changed() then refreshes the scalar
 * properties.
 */
#include "screen/navigator.h"

#include <QtQml/QJSValue>
#include <QtQml/QQmlEngine>

#include "screen/app_context.h"

namespace velmora {

namespace {
QVariantMap pageToVariant(const Page& p) {
  // The key travels in the row, so two pages with the same path still differ, while a kept page
  // compares equal and keeps its row.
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
    : QObject(parent),
      router_(std::move(router)),
      stack_(new RecordListModel({QStringLiteral("page")}, this)) {
  for (auto& branch : branchStacks_) branch = new RecordListModel({QStringLiteral("page")}, this);
  // Fills the lists from the present state, so they hold the current pages before any navigation
  // happens.
  update(router_->state());
  sub_ = router_->subscribe([this](const RouterState& state) {
    // Rows go first, so handlers of changed() find lists that match the new location.
    update(state);
    emit changed();
  });
}

void NavigatorViewModel::update(const RouterState& state) {
  auto rowsOf = [](const std::vector<Page>& pages) {
    std::vector<QVariantMap> rows;
    for (const Page& p : pages) rows.push_back({{QStringLiteral("page"), pageToVariant(p)}});
    return rows;
  };
  stack_->setRows(rowsOf(state.stack));
  for (size_t i = 0; i < branchStacks_.size(); ++i)
    branchStacks_[i]->setRows(rowsOf(state.branches[i]));
}

RecordListModel* NavigatorViewModel::branchStack(int index) const {
  // Valid tabs are 0 to 3; the -1 a route without a tab carries gives null.
  if (index < 0 || index >= kShellBranches) return nullptr;
  return branchStacks_[static_cast<size_t>(index)];
}

namespace {
// A script object arrives wrapped as a QJSValue, which never compares equal: every later change
// of the router would then look like a new page and rebuild it. Plain values compare.
QVariant plainExtra(const QVariant& extra) {
  if (extra.metaType() == QMetaType::fromType<QJSValue>()) {
    return extra.value<QJSValue>().toVariant(QJSValue::ConvertJSObjects);
  }
  return extra;
}
}  // namespace

void NavigatorViewModel::replace(const QString& path, const QVariant& extra) {
  router_->replace(path, plainExtra(extra));
}
void NavigatorViewModel::push(const QString& path, const QVariant& extra) {
  router_->push(path, plainExtra(extra));
}
bool NavigatorViewModel::pop() { return router_->pop(); }
void NavigatorViewModel::selectTab(int index) { router_->selectTab(index); }

}  // namespace velmora
