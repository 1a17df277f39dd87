/*
 * Presents the lottery controller's state to a QML page as bindable properties and a list of
 * records. Once the component is complete it follows lotteryProvider, and each state it receives
 * goes through apply, which brings the record list up to date, stores the state and signals the
 * change. The getters compute from that stored copy, while the operations look up the controller
 * afresh and wrap its task in an Operation.
 */
#include "features/extras/lottery_view_model.h"

#include "core/extras/business_records.h"
#include "core/lottery_providers.h"

namespace velmora {

namespace {

// A record's lines as the page shows them; title falls back to the activity's name.
QVariantMap recordRow(const LotteryRecord& r) {
  const QString heading = r.title.isEmpty() ? r.activityName : r.title;
  // The activity gets its own line only beside a title. With no title and the activity "Spring",
  // the heading is "Spring" and the activity stays empty, so the name isn't shown twice.
  const bool showActivity = !r.title.isEmpty() && !r.activityName.isEmpty();
  const auto time = [](const QString& t) {
    return t.isEmpty() ? QString() : businessTime(Json(t.toStdString()));
  };
  return {{QStringLiteral("heading"), heading},
          {QStringLiteral("activity"), showActivity ? r.activityName : QString()},
          {QStringLiteral("minutes"), r.rewardMinutes ? QVariant(*r.rewardMinutes) : QVariant(-1)},
          {QStringLiteral("wonAt"), time(r.wonAt)},
          {QStringLiteral("cycleStart"), time(r.cycleStart)},
          {QStringLiteral("cycleEnd"), time(r.cycleEnd)}};
}

}  // namespace

// The list's names are the keys recordRow fills, so the two must change together.
LotteryViewModel::LotteryViewModel(QObject* parent)
    : QObject(parent),
      records_(new RecordListModel(
          {QStringLiteral("heading"), QStringLiteral("activity"), QStringLiteral("minutes"),
           QStringLiteral("wonAt"), QStringLiteral("cycleStart"), QStringLiteral("cycleEnd")},
          this)) {}

LotteryViewModel::~LotteryViewModel() = default;

void LotteryViewModel::componentComplete() {
  Graph* g = graphOf(this);
  if (!g) return;
  sub_ = follow(*g, lotteryProvider, [this](const LotteryState& s) { apply(s); });
}

std::shared_ptr<LotteryController> LotteryViewModel::controller() const {
  Graph* g = graphOf(this);
  return g ? g->controller(lotteryProvider) : nullptr;
}

void LotteryViewModel::apply(const LotteryState& state) {
  // A state that differs only in its flags leaves the list untouched.
  if (state.records != state_.records) {
    // Grown means the held records are an unchanged prefix of a longer list: with 20 held and 40
    // received, only records 20 to 39 are converted. The size test comes first, which keeps
    // std::equal within the new list.
    const bool grown =
        state.records.size() > state_.records.size() &&
        std::equal(state_.records.begin(), state_.records.end(), state.records.begin());
    std::vector<QVariantMap> rows;
    for (size_t i = grown ? state_.records.size() : 0; i < state.records.size(); ++i) {
      rows.push_back(recordRow(state.records[i]));
    }
    // A further page adds rows; anything else shows the list anew.
    if (grown) {
      records_->append(std::move(rows));
    } else {
      records_->setRows(std::move(rows));
    }
  }
  // Stored only now because the comparison above needs the old records, and before the signal
  // because bindings then read the getters.
  state_ = state;
  emit stateChanged();
}

QString LotteryViewModel::activityName() const {
  return state_.info ? state_.info->activityName : QString();
}

QVariant LotteryViewModel::canClaim() const {
  if (!state_.info || !state_.info->canClaim) return {};
  return *state_.info->canClaim;
}

QVariantList LotteryViewModel::details() const {
  QVariantList out;
  if (!state_.info) return out;
  const LotteryInfo& i = *state_.info;
  const auto line = [&out](const char* label, const QVariant& value, bool minutes = false) {
    out.append(QVariantMap{{QStringLiteral("label"), QString::fromLatin1(label)},
                           {QStringLiteral("value"), value},
                           {QStringLiteral("minutes"), minutes}});
  };
  // The tests are for presence, so a count of 0 still gets its line.
  if (i.claimedMinutes) line("lotteryCycleReward", *i.claimedMinutes, true);
  if (i.winnerCount) line("lotteryWinners", *i.winnerCount);
  const auto time = [](const QString& t) { return businessTime(Json(t.toStdString())); };
  if (!i.cycleStart.isEmpty()) line("lotteryCycleStart", time(i.cycleStart));
  if (!i.cycleEnd.isEmpty()) line("lotteryCycleEnd", time(i.cycleEnd));
  if (!i.serverTime.isEmpty()) line("lotteryServerTime", time(i.serverTime));
  return out;
}

qint64 LotteryViewModel::rewardMinutes() const {
  return state_.result && state_.result->rewardMinutes ? *state_.result->rewardMinutes : -1;
}

bool LotteryViewModel::canEnter() const {
  // An unknown canClaim counts as no here.
  return state_.info && state_.info->canClaim.value_or(false) && !state_.loading &&
         !state_.submitting && !state_.locked;
}

Operation* LotteryViewModel::refresh() {
  auto c = controller();
  // Without a graph the page still receives an Operation, one that has failed.
  if (!c) return failedOperation(this, QStringLiteral("requestFailed"));
  return operationOf(this, c->refresh());
}

Operation* LotteryViewModel::loadMore() {
  auto c = controller();
  if (!c) return failedOperation(this, QStringLiteral("requestFailed"));
  return operationOf(this, c->loadMore());
}

Operation* LotteryViewModel::claim() {
  auto c = controller();
  if (!c) return failedOperation(this, QStringLiteral("requestFailed"));
  return operationOf(this, c->claim());
}

}  // namespace velmora
