#include "features/lines/lines_view_model.h"

#include <QtCore/QPointer>
#include <QtCore/QRegularExpression>
#include <QtCore/QTimer>
#include <set>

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

QString linePrimaryText(const Line& line) {
  return line.country.isEmpty() ? line.name : line.country;
}

QString lineSecondaryText(const Line& line, const QString& groupTitle) {
  static const QRegularExpression tierName(QStringLiteral("^(?:S?VIP)(?:\\s*\\d+)?$"),
                                           QRegularExpression::CaseInsensitiveOption);
  const QString name = line.name;
  if (line.country.trimmed().isEmpty() || name.trimmed().isEmpty()) return {};
  if (name == groupTitle) return {};
  if (tierName.match(name.trimmed()).hasMatch()) return {};
  if (line.country.contains(name, Qt::CaseInsensitive)) return {};
  return name;
}

namespace {

// Each code's country name; for one code the last line wins.
std::map<QString, QString> regionNames(const std::vector<Line>& lines) {
  std::map<QString, QString> names;
  for (const Line& line : lines) names[line.iso] = line.country;
  return names;
}

QVariantMap regionChoice(const QString& code, const QString& label, int count) {
  QVariantMap m;
  m[QStringLiteral("code")] = code;
  m[QStringLiteral("label")] = label;
  m[QStringLiteral("count")] = count;
  m[QStringLiteral("noMatch")] = false;
  return m;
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
    rebuildList();
    emit latencyChanged();  // measure-all depends on the catalogue too
  }
  scheduleHandOver();
}

QString LinesViewModel::phase() const {
  if (catalogue_) return QStringLiteral("data");
  if (loading_) return QStringLiteral("loading");
  return QStringLiteral("error");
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
  groups_.clear();
  shownCount_ = 0;
  if (catalogue_) {
    const QString region = regionCode();
    const QString search = search_;
    const auto groups = groupLinesByLevel(*catalogue_, [&region, &search](const Line& line) {
      if (!region.isEmpty() && line.iso != region) return false;
      const QString haystack =
          (line.country + QLatin1Char(' ') + line.name + QLatin1Char(' ') + line.iso).toLower();
      return haystack.contains(search);
    });
    for (const LineGroup& group : groups) {
      QVariantList lines;
      for (const Line& line : group.lines) {
        QVariantMap tile;
        tile[QStringLiteral("id")] = line.id;
        tile[QStringLiteral("primary")] = linePrimaryText(line);
        tile[QStringLiteral("secondary")] = lineSecondaryText(line, group.title);
        tile[QStringLiteral("iso")] = line.iso;
        lines.push_back(tile);
      }
      QVariantMap m;
      m[QStringLiteral("level")] = group.level;
      m[QStringLiteral("title")] = group.title;
      m[QStringLiteral("count")] = static_cast<int>(group.lines.size());
      m[QStringLiteral("lines")] = lines;
      groups_.push_back(m);
      shownCount_ += static_cast<int>(group.lines.size());
    }
  }
  emit listChanged();
}

QVariantList LinesViewModel::regionChoices() const {
  QVariantList out;
  if (!catalogue_) return out;
  out.push_back(regionChoice(QString(), QString(), static_cast<int>(catalogue_->size())));
  const auto names = regionNames(*catalogue_);
  std::vector<QString> order;
  std::map<QString, int> counts;
  for (const Line& line : *catalogue_) {
    if (line.iso.isEmpty()) continue;  // no code: reachable through "all" only
    if (counts[line.iso]++ == 0) order.push_back(line.iso);
  }
  for (const QString& code : order) {
    const QString name = names.at(code);
    out.push_back(regionChoice(code, name.isEmpty() ? code : name, counts[code]));
  }
  return out;
}

QVariantList LinesViewModel::regionOptions(const QString& search) const {
  const QString needle = search.trimmed().toLower();
  QVariantList out;
  for (const QVariant& v : regionChoices()) {
    const QVariantMap choice = v.toMap();
    const QString code = choice.value(QStringLiteral("code")).toString();
    const QString label = choice.value(QStringLiteral("label")).toString();
    if (code.isEmpty() || (label + QLatin1Char(' ') + code).toLower().contains(needle)) {
      out.push_back(choice);
    }
  }
  if (out.size() == 1 && !needle.isEmpty()) {
    QVariantMap none = regionChoice(QString(), QString(), 0);
    none[QStringLiteral("noMatch")] = true;
    out.push_back(none);
  }
  return out;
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

void LinesViewModel::onLatency(const LatencyMap& map) {
  readings_ = map;
  latency_.clear();
  for (const auto& [id, reading] : map) {
    QVariantMap r;
    r[QStringLiteral("status")] = latencyStatusName(reading.status);
    if (reading.milliseconds) r[QStringLiteral("ms")] = *reading.milliseconds;
    latency_[id] = r;
  }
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

QString LinesViewModel::layout() const {
  Graph* g = graph();
  return lineLayoutName(g ? g->read(lineLayoutProvider) : LineLayout::comfortable);
}

QVariantList LinesViewModel::layouts() const {
  QVariantList out;
  for (LineLayout layout : kLineLayouts) {
    QVariantMap m;
    m[QStringLiteral("name")] = lineLayoutName(layout);
    m[QStringLiteral("label")] = lineLayoutLabelKey(layout);
    m[QStringLiteral("hint")] = lineLayoutHintKey(layout);
    out.push_back(m);
  }
  return out;
}

Operation* LinesViewModel::setLayout(const QString& name) {
  auto* operation = new Operation(this);
  Graph* g = graph();
  if (!g) {
    operation->fail(QStringLiteral("requestFailed"));
    return operation;
  }
  try {
    g->controller(lineLayoutProvider)->set(lineLayoutFromName(name));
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
