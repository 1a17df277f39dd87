#pragma once

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtQml/QQmlParserStatus>
#include <vector>

#include "core/security/security_check_controller.h"
#include "core/util/subscription.h"
#include "screen/operation.h"
#include "screen/record_list_model.h"

namespace velmora {

// Where an item's "Fix" leads: a route, opened on top of the check or replacing it.
struct CheckFix {
  QString route;  // empty: no action
  bool onTop = false;
};
CheckFix checkFixFor(const QString& adviceKey);

// The safety check page: the controller's state for display, the cards, the revealed values.
class SecurityCheckViewModel : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_NAMED_ELEMENT(SecurityCheckModel)
  Q_PROPERTY(bool running READ running NOTIFY stateChanged)
  Q_PROPERTY(bool hasScore READ hasScore NOTIFY stateChanged)
  Q_PROPERTY(int score READ score NOTIFY stateChanged)
  // "checkRunning", "checkScoreGood", "checkScoreFair" or "checkScorePoor".
  Q_PROPERTY(QString headingKey READ headingKey NOTIFY stateChanged)
  // Running for the first time: no cards to show yet.
  Q_PROPERTY(bool showProgress READ showProgress NOTIFY stateChanged)
  Q_PROPERTY(velmora::RecordListModel* items READ items CONSTANT)

 public:
  enum Level { Pass, Warn, Risk, Info };
  Q_ENUM(Level)

  explicit SecurityCheckViewModel(QObject* parent = nullptr);
  ~SecurityCheckViewModel() override;
  void classBegin() override {}
  void componentComplete() override;

  bool running() const { return state_.running; }
  bool hasScore() const { return state_.score.has_value() && !state_.running; }
  int score() const { return state_.score.value_or(0); }
  QString headingKey() const;
  bool showProgress() const { return state_.running && !state_.items; }
  RecordListModel* items() const { return items_; }

  Q_INVOKABLE velmora::Operation* run();
  // Shows the full value of a masked card, or masks it again.
  Q_INVOKABLE void toggleReveal(const QString& id);

 signals:
  void stateChanged();

 private:
  void apply(const SecurityCheckState& state);

  SecurityCheckState state_;
  RecordListModel* items_;
  QSet<QString> revealed_;
  Subscription sub_;
};

}  // namespace velmora
