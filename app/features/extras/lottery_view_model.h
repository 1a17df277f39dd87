#pragma once

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QVariant>
#include <QtQml/QQmlParserStatus>
#include <memory>

#include "core/lottery_controller.h"
#include "core/util/subscription.h"
#include "features/extras/extras_support.h"

namespace velmora {

// The prize-draw page: the controller's state for display, the records as a list, and its three
// operations. Follows the controller of the current session and account.
class LotteryViewModel : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_NAMED_ELEMENT(LotteryModel)
  Q_PROPERTY(bool hasInfo READ hasInfo NOTIFY stateChanged)
  Q_PROPERTY(QString activityName READ activityName NOTIFY stateChanged)
  // true, false, or undefined when the service did not say.
  Q_PROPERTY(QVariant canClaim READ canClaim NOTIFY stateChanged)
  // Detail lines of the cycle, each {label, value}, only those with a value.
  Q_PROPERTY(QVariantList details READ details NOTIFY stateChanged)
  Q_PROPERTY(bool loading READ loading NOTIFY stateChanged)
  Q_PROPERTY(bool loadingMore READ loadingMore NOTIFY stateChanged)
  Q_PROPERTY(bool submitting READ submitting NOTIFY stateChanged)
  Q_PROPERTY(bool locked READ locked NOTIFY stateChanged)
  Q_PROPERTY(bool uncertain READ uncertain NOTIFY stateChanged)
  Q_PROPERTY(bool refreshFailed READ refreshFailed NOTIFY stateChanged)
  Q_PROPERTY(bool hasResult READ hasResult NOTIFY stateChanged)
  Q_PROPERTY(bool won READ won NOTIFY stateChanged)
  // The reward of a win in minutes; -1 unknown.
  Q_PROPERTY(qint64 rewardMinutes READ rewardMinutes NOTIFY stateChanged)
  Q_PROPERTY(QString error READ error NOTIFY stateChanged)
  Q_PROPERTY(bool hasMore READ hasMore NOTIFY stateChanged)
  Q_PROPERTY(bool canEnter READ canEnter NOTIFY stateChanged)
  Q_PROPERTY(velmora::RecordListModel* records READ records CONSTANT)

 public:
  explicit LotteryViewModel(QObject* parent = nullptr);
  ~LotteryViewModel() override;
  void classBegin() override {}
  void componentComplete() override;

  bool hasInfo() const { return state_.info.has_value(); }
  QString activityName() const;
  QVariant canClaim() const;
  QVariantList details() const;
  bool loading() const { return state_.loading; }
  bool loadingMore() const { return state_.loadingMore; }
  bool submitting() const { return state_.submitting; }
  bool locked() const { return state_.locked; }
  bool uncertain() const { return state_.uncertain; }
  bool refreshFailed() const { return state_.refreshFailed; }
  bool hasResult() const { return state_.result.has_value(); }
  bool won() const { return state_.result && state_.result->won; }
  qint64 rewardMinutes() const;
  QString error() const { return state_.error.value_or(QString()); }
  bool hasMore() const { return state_.hasMore; }
  bool canEnter() const;
  RecordListModel* records() const { return records_; }

  Q_INVOKABLE velmora::Operation* refresh();
  Q_INVOKABLE velmora::Operation* loadMore();
  Q_INVOKABLE velmora::Operation* claim();

 signals:
  void stateChanged();

 private:
  void apply(const LotteryState& state);
  std::shared_ptr<LotteryController> controller() const;

  LotteryState state_;
  RecordListModel* records_;
  Subscription sub_;
};

}  // namespace velmora
