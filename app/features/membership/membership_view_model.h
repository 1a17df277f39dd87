#pragma once

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtGui/QColor>
#include <QtQml/QQmlParserStatus>
#include <QtQuick/QQuickPaintedItem>
#include <memory>
#include <optional>
#include <vector>

#include "core/membership/membership_catalog.h"
#include "core/membership/mobile_payment_gateway.h"
#include "core/membership/payment_records.h"
#include "core/models/account.h"
#include "core/util/subscription.h"
#include "features/membership/membership_models.h"
#include "screen/operation.h"

namespace velmora {

class Graph;

// Where a finished swipe between groups goes: -1 the previous group, 1 the next, 0 nowhere.
// It counts from 56 px, or from 18 px flung at 450 px/s or faster; a swipe to the right
// (distance not negative) goes back.
int tierSwipeStep(double distance, double velocity);

// The purchase dock floats when its slot is under the pinned header (top < limit) or runs past
// the bottom of the page.
bool dockFloats(double slotTop, double dockHeight, double headerBottom, double pageHeight);

// Plan tiles: up to three share the width (8 apart), each 88..220 × text scale wide.
double planTileWidth(double available, int plans, double textScale);
bool planRowScrolls(double available, int plans, double textScale);

// The membership tab: catalogue, group and plan choice, the purchase steps around the payment
// flow, pull-to-refresh, and the account's membership card.
class MembershipViewModel : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_NAMED_ELEMENT(MembershipModel)
  Q_PROPERTY(Phase phase READ phase NOTIFY changed)
  Q_PROPERTY(QString errorKey READ errorKey NOTIFY changed)
  // groupId, name, badge, selected
  Q_PROPERTY(velmora::MembershipRowsModel* groups READ groups CONSTANT)
  // offerId, name, primary, secondary, price, breakPrice, averagePrice, badge, selected
  Q_PROPERTY(velmora::MembershipRowsModel* plans READ plans CONSTANT)
  Q_PROPERTY(bool showChips READ showChips NOTIFY changed)
  Q_PROPERTY(bool reserveBadge READ reserveBadge NOTIFY changed)
  Q_PROPERTY(bool requestedGroupMissing READ requestedGroupMissing NOTIFY changed)
  Q_PROPERTY(bool noOffers READ noOffers NOTIFY changed)
  Q_PROPERTY(bool swipeEnabled READ swipeEnabled NOTIFY changed)
  Q_PROPERTY(QString selectedOfferId READ selectedOfferId NOTIFY changed)
  Q_PROPERTY(QString selectedName READ selectedName NOTIFY changed)
  Q_PROPERTY(QString selectedPrice READ selectedPrice NOTIFY changed)
  // The selected plan's price as served (priceHtml formats it).
  Q_PROPERTY(QString selectedPriceRaw READ selectedPriceRaw NOTIFY changed)
  Q_PROPERTY(QString selectedDescription READ selectedDescription NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool purchasing READ purchasing NOTIFY changed)
  Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
  Q_PROPERTY(QString message READ message NOTIFY changed)
  Q_PROPERTY(QString paymentNotice READ paymentNotice NOTIFY changed)
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
  // The card: the active tiers joined by " / ", else the summary key's text.
  Q_PROPERTY(QString statusTitle READ statusTitle NOTIFY changed)
  Q_PROPERTY(QStringList statusLines READ statusLines NOTIFY changed)
  Q_PROPERTY(QStringList recordLines READ recordLines NOTIFY changed)
  // Texts made here follow this (the page binds the interface language).
  Q_PROPERTY(QString language MEMBER language_ WRITE setLanguage NOTIFY changed)

 public:
  enum Phase { Loading, Error, Data };
  Q_ENUM(Phase)

  explicit MembershipViewModel(QObject* parent = nullptr);
  ~MembershipViewModel() override;

  void classBegin() override {}
  void componentComplete() override;

  Phase phase() const { return phase_; }
  QString errorKey() const { return errorKey_; }
  MembershipRowsModel* groups() const { return groups_; }
  MembershipRowsModel* plans() const { return plans_; }
  bool showChips() const;
  bool reserveBadge() const;
  bool requestedGroupMissing() const;
  bool noOffers() const { return phase_ == Data && offers_.empty(); }
  bool swipeEnabled() const;
  QString selectedOfferId() const;
  QString selectedName() const;
  QString selectedPrice() const;
  QString selectedDescription() const;
  QString selectedPriceRaw() const;
  bool busy() const { return payment_.busy || purchasing_ || refreshing_; }
  bool purchasing() const { return purchasing_; }
  bool refreshing() const { return refreshing_; }
  QString message() const { return payment_.message.value_or(QString()); }
  QString paymentNotice() const;
  bool signedIn() const { return account_.has_value(); }
  QString statusTitle() const;
  QStringList statusLines() const;
  QStringList recordLines() const;
  void setLanguage(const QString& language);

  // Chooses a group; false when it already is the current one (or while busy).
  Q_INVOKABLE bool selectGroup(qint64 groupId);
  Q_INVOKABLE void selectOffer(const QString& offerId);
  // The end of a horizontal drag; true when it moved to another group.
  Q_INVOKABLE bool finishSwipe(double distance, double velocity);
  // The catalogue's retry.
  Q_INVOKABLE void retryCatalogue();

  // The first step of a purchase: "" when one is already running (nothing to do), "bind" when
  // the account must be bound first (nothing else happens), "sheet" when the page now asks for
  // a payment channel and answers with completePurchase or cancelPurchase.
  Q_INVOKABLE QString beginPurchase();
  // Buys the selected plan through the channel, unless the account or session changed while the
  // sheet was open.
  Q_INVOKABLE velmora::Operation* completePurchase(const QString& channelId);
  // Once after a guest was sent to bind an account: true when the account is now bound in the
  // same session, with that purchase's group and plan chosen again (the page then asks for the
  // channel). Coming back still a guest forgets it.
  Q_INVOKABLE bool takeResumedPurchase();
  Q_INVOKABLE void cancelPurchase();
  Q_INVOKABLE velmora::Operation* refresh();

  // A price as rich text in the style of membership prices.
  Q_INVOKABLE QString priceHtml(const QString& price, double fontSize, int fontWeight,
                                const QColor& color) const;
  Q_INVOKABLE static QString priceText(const QString& price);
  Q_INVOKABLE static bool dockShouldFloat(double slotTop, double dockHeight, double headerBottom,
                                          double pageHeight) {
    return dockFloats(slotTop, dockHeight, headerBottom, pageHeight);
  }
  Q_INVOKABLE static double tileWidth(double available, int plans, double textScale) {
    return planTileWidth(available, plans, textScale);
  }
  Q_INVOKABLE static bool rowScrolls(double available, int plans, double textScale) {
    return planRowScrolls(available, plans, textScale);
  }

 signals:
  void changed();
  // The membership entry asked for a group: the page scrolls back to its start.
  void entryRequested();

 private:
  Graph* graph() const;
  void onOffers();
  void onEntry(const std::optional<qint64>& level);
  std::vector<std::pair<qint64, QString>> groupMap() const;
  std::optional<qint64> effectiveGroup() const;
  std::vector<const Offer*> groupPlans() const;
  const Offer* selectedPlan() const;
  void rebuild();

  Phase phase_ = Loading;
  QString errorKey_;
  std::vector<Offer> offers_;
  std::optional<MembershipCatalog> catalogue_;
  std::optional<qint64> selectedGroupId_;
  std::optional<qint64> requestedGroupId_;
  std::optional<QString> selectedOfferId_;
  bool purchasing_ = false;
  bool refreshing_ = false;
  int purchaseEpoch_ = 0;
  struct PendingResume {
    int epoch = 0;
    std::optional<qint64> groupId;
    std::optional<QString> offerId;
  };
  std::optional<PendingResume> resume_;
  QString purchaseAccount_;
  PaymentViewState payment_;
  std::optional<Account> account_;
  QString language_;
  MembershipRowsModel* groups_;
  MembershipRowsModel* plans_;
  std::vector<Subscription> subscriptions_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The channel sheet's list: loaded once when the sheet opens, again on retry.
class PaymentChannelsViewModel : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_NAMED_ELEMENT(PaymentChannelsModel)
  Q_PROPERTY(Phase phase READ phase NOTIFY changed)
  Q_PROPERTY(QString errorKey READ errorKey NOTIFY changed)
  // channelId, name
  Q_PROPERTY(velmora::MembershipRowsModel* channels READ channels CONSTANT)

 public:
  enum Phase { Loading, Error, Data };
  Q_ENUM(Phase)

  explicit PaymentChannelsViewModel(QObject* parent = nullptr);
  ~PaymentChannelsViewModel() override;
  void classBegin() override {}
  void componentComplete() override { reload(); }

  Phase phase() const { return phase_; }
  QString errorKey() const { return errorKey_; }
  MembershipRowsModel* channels() const { return channels_; }
  Q_INVOKABLE void reload();

 signals:
  void changed();

 private:
  Phase phase_ = Loading;
  QString errorKey_;
  MembershipRowsModel* channels_;
  int generation_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The crown on a 24-unit grid: an outline through seven points and a base line.
class CrownPainter : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)

 public:
  explicit CrownPainter(QQuickItem* parent = nullptr);
  QColor color() const { return color_; }
  void setColor(const QColor& color);
  void paint(QPainter* painter) override;

 signals:
  void colorChanged();

 private:
  QColor color_ = Qt::black;
};

}  // namespace velmora
