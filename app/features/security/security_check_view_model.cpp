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
  return SecurityCheckViewModel::Info;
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
  return {};
}

int CheckItemListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count();
}

QVariant CheckItemListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const CheckItem& item = items_[static_cast<size_t>(index.row())];
  const QString value = item.value.value_or(QString());
  const QString advice = item.advice.value_or(QString());
  switch (role) {
    case ItemIdRole:
      return item.id;
    case TitleRole:
      return item.title;
    case DetailRole:
      return item.detail;
    case LevelRole:
      return levelOf(item.level);
    case AdviceRole:
      return advice;
    case ValueRole:
      return value;
    case ShownValueRole:
      return maskable(item.id) && !revealed_.contains(item.id) ? maskIp(value) : value;
    case MaskableRole:
      return maskable(item.id) && !value.isEmpty();
    case RevealedRole:
      return revealed_.contains(item.id);
    case FixRouteRole:
      return checkFixFor(advice).route;
    case FixOnTopRole:
      return checkFixFor(advice).onTop;
    default:
      return {};
  }
}

QHash<int, QByteArray> CheckItemListModel::roleNames() const {
  return {{ItemIdRole, "itemId"},         {TitleRole, "title"},       {DetailRole, "detail"},
          {LevelRole, "level"},           {AdviceRole, "advice"},     {ValueRole, "value"},
          {ShownValueRole, "shownValue"}, {MaskableRole, "maskable"}, {RevealedRole, "revealed"},
          {FixRouteRole, "fixRoute"},     {FixOnTopRole, "fixOnTop"}};
}

void CheckItemListModel::setItems(std::vector<CheckItem> items) {
  if (items == items_) return;
  beginResetModel();
  items_ = std::move(items);
  endResetModel();
  emit countChanged();
}

void CheckItemListModel::setRevealed(const QSet<QString>& revealed) {
  revealed_ = revealed;
  if (items_.empty()) return;
  emit dataChanged(index(0), index(count() - 1), {ShownValueRole, RevealedRole});
}

SecurityCheckViewModel::SecurityCheckViewModel(QObject* parent)
    : QObject(parent), items_(new CheckItemListModel(this)) {}

SecurityCheckViewModel::~SecurityCheckViewModel() = default;

void SecurityCheckViewModel::componentComplete() {
  Graph* g = graphOf(this);
  if (!g) return;
  sub_ = follow(*g, securityCheckProvider, [this](const SecurityCheckState& s) { apply(s); });
}

void SecurityCheckViewModel::apply(const SecurityCheckState& state) {
  // The last cards stay while a new run goes.
  if (state.items) items_->setItems(*state.items);
  state_ = state;
  emit stateChanged();
}

QString SecurityCheckViewModel::headingKey() const {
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
  if (!revealed_.remove(id)) revealed_.insert(id);
  items_->setRevealed(revealed_);
}

}  // namespace velmora
