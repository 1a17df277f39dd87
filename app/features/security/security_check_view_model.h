#pragma once

#include <QtQml/qqmlregistration.h>
#include <QtCore/QAbstractListModel>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtQml/QQmlParserStatus>
#include <vector>

#include "core/security/security_check_controller.h"
#include "core/util/subscription.h"
#include "screen/operation.h"

namespace velmora {

// Where an item's "Fix" leads: a route, opened on top of the check or replacing it.
struct CheckFix {
  QString route;  // empty: no action
  bool onTop = false;
};
CheckFix checkFixFor(const QString& adviceKey);

// The check's cards. Values of "ip" and "ipv6" show masked until revealed.
class CheckItemListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the safety check's view model owns its cards")
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role {
    ItemIdRole = Qt::UserRole + 1,
    TitleRole,
    DetailRole,
    LevelRole,
    AdviceRole,
    ValueRole,
    ShownValueRole,
    MaskableRole,
    RevealedRole,
    FixRouteRole,
    FixOnTopRole,
  };

  explicit CheckItemListModel(QObject* parent) : QAbstractListModel(parent) {}

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return static_cast<int>(items_.size()); }

  void setItems(std::vector<CheckItem> items);
  void setRevealed(const QSet<QString>& revealed);

 signals:
  void countChanged();

 private:
  std::vector<CheckItem> items_;
  QSet<QString> revealed_;
};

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
  Q_PROPERTY(velmora::CheckItemListModel* items READ items CONSTANT)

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
  CheckItemListModel* items() const { return items_; }

  Q_INVOKABLE velmora::Operation* run();
  // Shows the full value of a masked card, or masks it again.
  Q_INVOKABLE void toggleReveal(const QString& id);

 signals:
  void stateChanged();

 private:
  void apply(const SecurityCheckState& state);

  SecurityCheckState state_;
  CheckItemListModel* items_;
  QSet<QString> revealed_;
  Subscription sub_;
};

}  // namespace velmora
