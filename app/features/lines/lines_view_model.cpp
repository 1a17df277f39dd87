#include "features/lines/lines_view_model.h"

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <algorithm>
#include <map>

#include "core/app_providers.h"
#include "core/lines/line_layout.h"
#include "core/models/api_failure.h"
#include "core/vpn/connection_providers.h"
#include "core/vpn/line_selection.h"
#include "core/vpn/vpn_providers.h"
#include "screen/membership_flow.h"
#include "screen/router.h"
#include "screen/view_model_support.h"

namespace velmora {

namespace {

// Each code's country name; for one code the last line wins.
std::map<QString, QString> regionNames(const std::vector<Line>& lines) {
  std::map<QString, QString> names;
  for (const Line& line : lines) names[line.iso] = line.country;
  return names;
}

}  // namespace

namespace {

// The catalogue as one object per delivery, shared by every lines screen of a graph (the split
// view and the tab may both be alive), so that they hand the latency controller the same object
// and one delivery is measured once.
class CatalogueObject {
 public:
  explicit CatalogueObject(Graph& g) {
    update(g.read(linesProvider));
    // Registered before any screen listens, so screens read the updated object.
    sub_ = g.listen(linesProvider, [this](const AsyncValue<std::vector<Line>>& v) { update(v); });
  }
  const std::shared_ptr<const std::vector<Line>>& current() const { return current_; }

 private:
  void update(const AsyncValue<std::vector<Line>>& v) {
    if (v.hasData()) {
      // Every delivery is a new catalogue, also when its lines are the same.
      if (!current_ || !settled_ || !(*current_ == *v.data)) {
        current_ = std::make_shared<const std::vector<Line>>(*v.data);
      }
    } else if (v.isLoading() && v.data) {
      // Reloading: the previous catalogue stays until the new one arrives.
      if (!current_) current_ = std::make_shared<const std::vector<Line>>(*v.data);
    } else {
      current_.reset();
    }
    settled_ = v.hasData();
  }

  std::shared_ptr<const std::vector<Line>> current_;
  bool settled_ = false;
  Subscription sub_;
};

const Value<std::shared_ptr<CatalogueObject>> catalogueObjectProvider(
    "catalogueObjectProvider",
    [](Ref& ref) { return std::make_shared<CatalogueObject>(ref.graph()); });

}  // namespace

LinesViewModel::LinesViewModel(QObject* parent) : QObject(parent) {}

LinesViewModel::~LinesViewModel() {
  *alive_ = false;
  subscriptions_.clear();
  // Open questions answer "no" so their operations end.
  delete questions_;
  questions_ = nullptr;
  // A page is torn down children first, so this object can go before the list's delegates;
  // they still bind to the lists' rows while they are destroyed. The lists go a turn later.
  for (QObject* list : {static_cast<QObject*>(groups_), static_cast<QObject*>(regions_),
                        static_cast<QObject*>(layouts_)}) {
    list->setParent(nullptr);
    list->deleteLater();
  }
}

Graph* LinesViewModel::graph() const { return graphOf(this); }

void LinesViewModel::componentComplete() {
  Graph* g = graph();
  if (!g) return;
  epoch_ = g->read(sessionEpochProvider);
  selected_ = g->read(lineProvider);
  connected_ = g->read(connectionProvider).phase == TunnelPhase::connected;
  readings_ = g->read(lineLatencyProvider);
  g->read(catalogueObjectProvider);  // listens to the catalogue before this screen does

  subscriptions_.push_back(g->listen(linesProvider, [this](const auto&) { onCatalogue(); }));
  subscriptions_.push_back(g->listen(sessionEpochProvider, [this](int epoch) {
    if (epoch == epoch_) return;
    epoch_ = epoch;
    emit sessionEpochChanged();
    scheduleHandOver();
  }));
  subscriptions_.push_back(g->listen(lineProvider, [this](const std::optional<Line>& line) {
    if (line == selected_) return;
    selected_ = line;
    emit selectionChanged();
  }));
  subscriptions_.push_back(g->listen(connectionProvider, [this](const TunnelState& state) {
    const bool now = state.phase == TunnelPhase::connected;
    if (now == connected_) return;
    connected_ = now;
    emit connectedChanged();
  }));
  subscriptions_.push_back(
      g->listen(lineLatencyProvider, [this](const LatencyMap& map) { onLatency(map); }));
  subscriptions_.push_back(
      g->listen(lineLayoutProvider, [this](LineLayout) { emit layoutChanged(); }));
  onLatency(readings_);
  onCatalogue();
}

// ---- catalogue ----

void LinesViewModel::onCatalogue() {
  Graph* g = graph();
  if (!g) return;
  const auto value = g->read(linesProvider);
  const auto shared = g->read(catalogueObjectProvider)->current();
  const auto previous = catalogue_;
  const QString previousError = errorKey_;
  const bool wasLoading = loading_;
  if (value.hasError() && refreshing_ > 0 && catalogue_) {
    // A failed pull-to-refresh keeps what is shown.
    loading_ = false;
  } else {
    catalogue_ = shared;
    loading_ = value.isLoading();
    errorKey_ = value.hasError() ? failureKey(value.error) : QString();
  }
  if (catalogue_ != previous || errorKey_ != previousError || loading_ != wasLoading) {
    emit catalogueChanged();
  }
  if (catalogue_ != previous) {
    regions_->setCatalogue(catalogue_);
    rebuildList();  // also settles measure-all, which depends on the catalogue too
  }
  scheduleHandOver();
}

LinesViewModel::CataloguePhase LinesViewModel::phase() const {
  if (catalogue_) return Data;
  if (loading_) return Loading;
  return Error;
}

// After the change has been shown: give the latency controller the catalogue, unless the page
// is gone, the session moved on or another catalogue arrived meanwhile.
void LinesViewModel::scheduleHandOver() {
  if (handedEpoch_ == epoch_ && handedCatalogue_ == catalogue_) return;
  handedEpoch_ = epoch_;
  handedCatalogue_ = catalogue_;
  const auto catalogue = catalogue_;
  const int epoch = epoch_;
  QTimer::singleShot(0, this, [this, catalogue, epoch] {
    if (epoch_ != epoch || catalogue_ != catalogue) return;
    Graph* g = graph();
    if (!g) return;
    auto lines = catalogue ? catalogue : std::make_shared<const std::vector<Line>>();
    g->controller(lineLatencyProvider)->replace(lines, catalogue != nullptr);
  });
}

Operation* LinesViewModel::refresh() {
  auto* operation = new Operation(this);
  Graph* g = graph();
  if (!g) {
    operation->fail(QStringLiteral("requestFailed"));
    return operation;
  }
  ++refreshing_;
  g->refresh(linesProvider);
  if (!g->read(linesProvider).isLoading()) {
    --refreshing_;
    const auto v = g->read(linesProvider);
    settle(operation, v.hasData(), v.hasData() ? QString() : failureKey(v.error));
    return operation;
  }
  // Answer once the catalogue has settled. Registered after the page's own listener, so the
  // page has seen the outcome while the refresh still counts as running.
  auto watch = std::make_shared<Subscription>();
  auto done = std::make_shared<bool>(false);
  QPointer<LinesViewModel> self(this);
  QPointer<Operation> pending(operation);
  *watch = g->listen(
      linesProvider, [self, pending, watch, done](const AsyncValue<std::vector<Line>>& v) {
        if (*done || (v.isLoading() && self)) return;
        *done = true;
        if (self) {
          --self->refreshing_;
          settle(pending, v.hasData(), v.hasData() ? QString() : failureKey(v.error));
        }
        // Not from inside the graph's notification: the listener is being called.
        QTimer::singleShot(0, [watch] { watch->cancel(); });
      });
  return operation;
}

void LinesViewModel::retry() {
  if (Graph* g = graph()) g->refresh(linesProvider);
}

// ---- search, regions, groups ----

void LinesViewModel::setSearchText(const QString& text) {
  const QString lowered = text.toLower();
  if (lowered == search_) return;
  search_ = lowered;
  rebuildList();
}

QString LinesViewModel::regionCode() const {
  if (!region_ || !catalogue_) return {};
  const auto names = regionNames(*catalogue_);
  return names.count(*region_) ? *region_ : QString();
}

QString LinesViewModel::regionLabel() const {
  const QString code = regionCode();
  if (code.isEmpty()) return {};
  const QString name = regionNames(*catalogue_).at(code);
  return name.isEmpty() ? code : name;
}

void LinesViewModel::rebuildList() {
  if (catalogue_) {
    groups_->show(*catalogue_, regionCode(), search_, readings_);
  } else {
    groups_->clear();
  }
  shownCount_ = groups_->lineCount();
  emit listChanged();
  updateMeasureFlags();  // the ring follows the shown lines
}

void LinesViewModel::pickRegion(const QString& code, int epochAtOpen) {
  if (epochAtOpen != epoch_) return;
  const std::optional<QString> next =
      code.isEmpty() ? std::nullopt : std::make_optional(code.toUpper());
  if (next == region_) return;
  region_ = next;
  rebuildList();
}

// ---- latency ----

// Only the rows whose reading changed are told; the toolbar only when its state changed.
void LinesViewModel::onLatency(const LatencyMap& map) {
  readings_ = map;
  groups_->applyReadings(map);
  updateMeasureFlags();
}

void LinesViewModel::updateMeasureFlags() {
  const std::tuple<bool, bool, bool> now{anyMeasuring(), shownMeasuring(), canMeasureAll()};
  if (now == measureFlags_) return;
  measureFlags_ = now;
  emit latencyChanged();
}

bool LinesViewModel::anyMeasuring() const {
  for (const auto& [id, reading] : readings_) {
    if (reading.status == LatencyStatus::measuring) return true;
  }
  return false;
}

bool LinesViewModel::canMeasureAll() const {
  if (anyMeasuring() || !catalogue_) return false;
  for (const Line& line : *catalogue_) {
    auto it = readings_.find(line.id);
    if (it == readings_.end() || it->second.status != LatencyStatus::locked) return true;
  }
  return false;
}

void LinesViewModel::measureLine(const QString& id) {
  Graph* g = graph();
  if (!g || !catalogue_) return;
  for (const Line& line : *catalogue_) {
    if (line.id == id) {
      g->controller(lineLatencyProvider)->measure({line});
      return;
    }
  }
}

void LinesViewModel::measureAll() {
  Graph* g = graph();
  if (!g || !catalogue_) return;
  g->controller(lineLatencyProvider)->measure(*catalogue_);
}

// ---- layout ----

LineLayoutEnum::Value LinesViewModel::layout() const {
  Graph* g = graph();
  return static_cast<LineLayoutEnum::Value>(g ? g->read(lineLayoutProvider)
                                              : LineLayout::comfortable);
}

QString LinesViewModel::layoutName() const {
  return lineLayoutName(static_cast<LineLayout>(layout()));
}

Operation* LinesViewModel::setLayout(LineLayoutEnum::Value layout) {
  auto* operation = new Operation(this);
  Graph* g = graph();
  const auto known =
      std::find(kLineLayouts.begin(), kLineLayouts.end(), static_cast<LineLayout>(layout));
  if (!g || known == kLineLayouts.end()) {
    operation->fail(QStringLiteral("requestFailed"));
    return operation;
  }
  try {
    g->controller(lineLayoutProvider)->set(*known);
  } catch (...) {
    operation->fail(failureKey(std::current_exception()));
    return operation;
  }
  operation->succeed();
  return operation;
}

// ---- choosing ----

void LinesViewModel::settle(Operation* operation, bool ok, const QString& key) {
  if (!operation) return;
  if (ok) {
    operation->succeed();
  } else {
    operation->fail(key);
  }
}

Operation* LinesViewModel::choose(const QString& lineId) {
  auto* operation = new Operation(this);
  Graph* g = graph();
  if (!g) {
    operation->fail(QStringLiteral("requestFailed"));
    return operation;
  }
  std::optional<Line> line;
  if (!lineId.isEmpty()) {
    if (catalogue_) {
      for (const Line& l : *catalogue_) {
        if (l.id == lineId) line = l;
      }
    }
    if (!line) {
      operation->fail(QStringLiteral("requestFailed"));
      return operation;
    }
  }
  runChoice(this, alive_, g, std::move(line), operation);
  return operation;
}

namespace {

QCoro::Task<void> chooseLine(QPointer<LinesViewModel> self,
                             std::function<QCoro::Task<bool>(QString, QString, QString)> ask,
                             Graph* g, std::optional<Line> line) {
  if (g->read(connectionProvider).phase == TunnelPhase::connected) {
    auto question =
        ask(QStringLiteral("confirm"), QStringLiteral("lines"), QStringLiteral("switchLine"));
    const bool confirmed = co_await std::move(question);
    if (!confirmed) co_return;
  }
  if (self) emit self->keyboardDismissed();
  auto controller = g->controller(connectionProvider);
  auto select = controller->selectLine(std::move(line));
  co_await std::move(select);
  if (self) emit self->message(QStringLiteral("selected"), QStringLiteral("success"));
}

}  // namespace

QCoro::Task<> LinesViewModel::runChoice(QPointer<LinesViewModel> self, std::shared_ptr<bool> alive,
                                        Graph* g, std::optional<Line> line,
                                        QPointer<Operation> operation) {
  QPointer<PageQuestions> questions = self ? self->questions() : nullptr;
  const auto ask = [questions](QString kind, QString title, QString text) -> QCoro::Task<bool> {
    if (!questions) return []() -> QCoro::Task<bool> { co_return false; }();
    return questions->ask(std::move(kind), std::move(title), std::move(text));
  };
  ConnectionActionContext context;
  context.mounted = [self, alive] { return *alive && !self.isNull(); };
  context.visible = [self] { return self && self->shown_; };
  bindMembershipPrompt(context, questions);
  context.showError = [self](QString key) {
    if (self) emit self->message(key, QStringLiteral("error"));
  };
  context.navigate = [g](QString route) { g->read(routerProvider)->replace(route); };
  auto action = [self, ask, g, line]() { return chooseLine(self, ask, g, line); };
  std::exception_ptr failure;
  try {
    auto run = performConnectionAction(std::move(context), *g, action);
    co_await std::move(run);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive || !self) co_return;
  settle(operation, !failure, failure ? failureKey(failure) : QString());
}

}  // namespace velmora
