/*
 * Turns the state of the security check into cards, a heading and fix routes for a QML page. Once
 * the component is complete, the view model follows the provider, and apply() rebuilds the rows
 * from the items, keeps the state and then signals. The revealed ids live outside that state, so a
 * value stays revealed when a new run replaces the cards. run() starts the controller and returns
 * its task as an operation.
 */
#include "features/security/security_check_view_model.h"

#include "core/security/security_providers.h"
#include "screen/operation.h"
#include "screen/view_model_support.h"

namespace velmora {

namespace {

bool maskable(const QString& id) {
  return id == QLatin1String("ip") || id == QLatin1String("ipv6");
}

int levelOf(CheckLevel level) {
  switch (level) {
    case CheckLevel::pass:
      return SecurityCheckViewModel::Pass;
    case CheckLevel::warn:
      return SecurityCheckViewModel::Warn;
    case CheckLevel::risk:
      return SecurityCheckViewModel::Risk;
    case CheckLevel::info:
      break;
  }
  // Reached for info and for a value outside the enumeration, so the function returns a level in
  // either case.
  return SecurityCheckViewModel::Info;
}

// One card for QML. Values of "ip" and "ipv6" show masked until revealed.
QVariantMap checkCard(const CheckItem& item, bool revealed) {
  const QString value = item.value.value_or(QString());
  const QString advice = item.advice.value_or(QString());
  // QML is told "maskable" only when there is a value too: an "ip" item without one has nothing to
  // reveal.
  const bool masks = maskable(item.id);
  const CheckFix fix = checkFixFor(advice);
  return {{QStringLiteral("itemId"), item.id},
          {QStringLiteral("title"), item.title},
          {QStringLiteral("detail"), item.detail},
          {QStringLiteral("level"), levelOf(item.level)},
          {QStringLiteral("advice"), advice},
          {QStringLiteral("value"), value},
          {QStringLiteral("shownValue"), masks && !revealed ? maskIp(value) : value},
          {QStringLiteral("maskable"), masks && !value.isEmpty()},
          {QStringLiteral("revealed"), revealed},
          {QStringLiteral("fixRoute"), fix.route},
          {QStringLiteral("fixOnTop"), fix.onTop}};
}

}  // namespace

CheckFix checkFixFor(const QString& adviceKey) {
  if (adviceKey == QLatin1String("checkVpnAdvice")) return {QStringLiteral("/"), false};
  if (adviceKey == QLatin1String("checkNetworkAutoConnect")) {
    return {QStringLiteral("/settings/auto-connect"), true};
  }
  if (adviceKey == QLatin1String("checkIpMismatchAdvice") ||
      adviceKey == QLatin1String("checkLatencyAdvice")) {
    return {QStringLiteral("/lines"), false};
  }
  // An unlisted key, including the empty one of an item without advice, gets no fix.
  return {};
}

// The row keys are taken from a card built of an empty item, so a key added to checkCard() reaches
// the model without a second list.
SecurityCheckViewModel::SecurityCheckViewModel(QObject* parent)
    : QObject(parent), items_(new RecordListModel(checkCard({}, false).keys(), this)) {}

SecurityCheckViewModel::~SecurityCheckViewModel() = default;

void SecurityCheckViewModel::componentComplete() {
  Graph* g = graphOf(this);
  if (!g) return;
  sub_ = follow(*g, securityCheckProvider, [this](const SecurityCheckState& s) { apply(s); });
}

void SecurityCheckViewModel::apply(const SecurityCheckState& state) {
  // The last cards stay while a new run goes.
  if (state.items) {
    std::vector<QVariantMap> cards;
    for (const CheckItem& item : *state.items) {
      cards.push_back(checkCard(item, revealed_.contains(item.id)));
    }
    items_->setRows(std::move(cards));
  }
  state_ = state;
  emit stateChanged();
}

QString SecurityCheckViewModel::headingKey() const {
  // Past this line the score is present, because hasScore() demands it. A score of 80 is good, 79
  // and 50 are fair, 49 is poor.
  if (!hasScore()) return QStringLiteral("checkRunning");
  if (*state_.score >= 80) return QStringLiteral("checkScoreGood");
  if (*state_.score >= 50) return QStringLiteral("checkScoreFair");
  return QStringLiteral("checkScorePoor");
}

Operation* SecurityCheckViewModel::run() {
  Graph* g = graphOf(this);
  if (!g) return failedOperation(this, QStringLiteral("requestFailed"));
  return operationOf(this, g->controller(securityCheckProvider)->run());
}

void SecurityCheckViewModel::toggleReveal(const QString& id) {
  if (!maskable(id)) return;
  // remove() returns false for an id that was not in the set, so a first call inserts "ip" and a
  // second takes it out.
  if (!revealed_.remove(id)) revealed_.insert(id);
  // Without items the choice is only remembered; the next apply() that has items uses it.
  if (!state_.items) return;
  const std::vector<CheckItem>& items = *state_.items;
  // Row i shows item i, because apply() fills the rows in item order.
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].id == id)
      items_->setRow(static_cast<int>(i), checkCard(items[i], revealed_.contains(id)));
  }
}

}  // namespace velmora
