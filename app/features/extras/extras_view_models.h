#pragma once

// The view models of the extras pages: one per page, each following the graph entries it shows,
// plus the model behind the BusinessAction and ActionStatus controls.

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QVariantMap>
#include <QtQml/QQmlParserStatus>
#include <memory>

#include "core/business_actions.h"
#include "core/extras/business_records.h"
#include "core/util/subscription.h"
#include "features/extras/extras_support.h"

namespace velmora {

// Base of the page models: the graph is known once the component is complete.
class ExtrasPageModel : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)

 public:
  using QObject::QObject;
  ~ExtrasPageModel() override;
  void classBegin() override {}
  void componentComplete() override;

  // The session epoch now; a page reads it before asking the user and compares after.
  Q_INVOKABLE int epoch() const;
  // Puts text on the clipboard.
  Q_INVOKABLE void copy(const QString& text) const;

 protected:
  virtual void listen(Graph& g) = 0;
  Graph* graph() const { return graphOf(this); }
  std::shared_ptr<BusinessActions> actions() const;

  std::vector<Subscription> subs_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// One action's state for the BusinessAction and ActionStatus controls.
class BusinessActionModel : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_NAMED_ELEMENT(BusinessActionModel)
  Q_PROPERTY(QString actionKey READ actionKey WRITE setActionKey NOTIFY actionKeyChanged)
  Q_PROPERTY(Phase phase READ phase NOTIFY stateChanged)
  Q_PROPERTY(QString message READ message NOTIFY stateChanged)
  // The check-in's own message, when the action's result is one.
  Q_PROPERTY(QString resultMessage READ resultMessage NOTIFY stateChanged)
  // {claimed, minutes (-1 unknown), expireAt ("" unknown)} of a claim's result; empty otherwise.
  Q_PROPERTY(QVariantMap welfareResult READ welfareResult NOTIFY stateChanged)

 public:
  enum Phase { Idle, Submitting, Refreshing, Confirmed, RefreshFailed, Failed };
  Q_ENUM(Phase)

  using QObject::QObject;
  void classBegin() override {}
  void componentComplete() override;

  QString actionKey() const { return key_; }
  void setActionKey(const QString& key);
  Phase phase() const;
  QString message() const;
  QString resultMessage() const;
  QVariantMap welfareResult() const;

  Q_INVOKABLE void retryRefresh();

 signals:
  void actionKeyChanged();
  void stateChanged();

 private:
  void listen();
  QString key_;
  BusinessActionStateRef state_ = idleBusinessActionState();
  Subscription sub_;
  bool complete_ = false;
};

class OrdersViewModel : public ExtrasPageModel {
  Q_OBJECT
  QML_NAMED_ELEMENT(OrdersModel)
  Q_PROPERTY(QVariantMap orders READ orders NOTIFY ordersChanged)

 public:
  explicit OrdersViewModel(QObject* parent = nullptr);
  QVariantMap orders() const { return orders_; }
  Q_INVOKABLE velmora::Operation* refresh();
  Q_INVOKABLE void retry();

 signals:
  void ordersChanged();

 private:
  void listen(Graph& g) override;
  RecordListModel* list_;
  QVariantMap orders_;
};

class DevicesViewModel : public ExtrasPageModel {
  Q_OBJECT
  QML_NAMED_ELEMENT(DevicesModel)
  Q_PROPERTY(QVariantMap devices READ devices NOTIFY devicesChanged)
  Q_PROPERTY(QVariantMap rule READ rule NOTIFY ruleChanged)

 public:
  explicit DevicesViewModel(QObject* parent = nullptr);
  QVariantMap devices() const { return devices_; }
  QVariantMap rule() const { return rule_; }
  Q_INVOKABLE velmora::Operation* refresh();
  Q_INVOKABLE void retryDevices();
  Q_INVOKABLE void retryRule();
  // Removes the device at row when the session is still the one of epochBefore.
  Q_INVOKABLE velmora::Operation* revoke(int row, int epochBefore);

 signals:
  void devicesChanged();
  void ruleChanged();

 private:
  void listen(Graph& g) override;
  RecordListModel* list_;
  std::vector<AccountDevice> shown_;  // in the order of the list
  QVariantMap devices_;
  QVariantMap rule_;
};

class NoticesViewModel : public ExtrasPageModel {
  Q_OBJECT
  QML_NAMED_ELEMENT(NoticesModel)
  Q_PROPERTY(QVariantMap bulletins READ bulletins NOTIFY bulletinsChanged)
  Q_PROPERTY(QVariantMap unread READ unread NOTIFY unreadChanged)

 public:
  explicit NoticesViewModel(QObject* parent = nullptr);
  QVariantMap bulletins() const { return bulletins_; }
  QVariantMap unread() const { return unread_; }
  Q_INVOKABLE velmora::Operation* refresh();
  Q_INVOKABLE void retryBulletins();
  Q_INVOKABLE void retryUnread();
  // The plain text of an announcement's (translated) content.
  Q_INVOKABLE QString plainText(const QString& html) const;

 signals:
  void bulletinsChanged();
  void unreadChanged();

 private:
  void listen(Graph& g) override;
  RecordListModel* list_;
  QVariantMap bulletins_;
  QVariantMap unread_;
};

// The announcement detail: marks the announcement read once it has been displayed.
class BulletinDetailViewModel : public ExtrasPageModel {
  Q_OBJECT
  QML_NAMED_ELEMENT(BulletinDetailModel)
  // The announcement's id; below 1 when it has none.
  Q_PROPERTY(qint64 bulletinId MEMBER id_ NOTIFY bulletinIdChanged)
  Q_PROPERTY(QString actionKey READ actionKey NOTIFY bulletinIdChanged)

 public:
  using ExtrasPageModel::ExtrasPageModel;
  QString actionKey() const;
  // Marks read at most once per page, only while shown and in the session the page began in.
  Q_INVOKABLE void markDisplayed(bool shown);
  Q_INVOKABLE void retryMarkRead(bool shown);

 signals:
  void bulletinIdChanged();

 private:
  void listen(Graph& g) override;
  qint64 id_ = 0;
  int epoch_ = -1;
  bool marked_ = false;
};

class FeedbackViewModel : public ExtrasPageModel {
  Q_OBJECT
  QML_NAMED_ELEMENT(FeedbackModel)
  Q_PROPERTY(int draftType READ draftType NOTIFY draftChanged)
  Q_PROPERTY(QString draftText READ draftText NOTIFY draftChanged)

 public:
  using ExtrasPageModel::ExtrasPageModel;
  int draftType() const { return draft_.type; }
  QString draftText() const { return draft_.content; }
  // Keeps the form in the session's draft and forgets a finished send.
  Q_INVOKABLE void setDraft(int type, const QString& text);
  // Sends the feedback. The operation's value is true when it was sent and the session and page
  // are still those of the press; the draft is then back to the default.
  Q_INVOKABLE velmora::Operation* submit(int type, const QString& text);

 signals:
  void draftChanged();

 private:
  void listen(Graph& g) override;
  FeedbackDraft draft_;
};

class FeedbackHistoryViewModel : public ExtrasPageModel {
  Q_OBJECT
  QML_NAMED_ELEMENT(FeedbackHistoryModel)
  Q_PROPERTY(QVariantMap records READ records NOTIFY recordsChanged)

 public:
  explicit FeedbackHistoryViewModel(QObject* parent = nullptr);
  QVariantMap records() const { return records_; }
  Q_INVOKABLE velmora::Operation* refresh();
  Q_INVOKABLE void retry();

 signals:
  void recordsChanged();

 private:
  void listen(Graph& g) override;
  RecordListModel* list_;
  QVariantMap records_;
};

class SupportViewModel : public ExtrasPageModel {
  Q_OBJECT
  QML_NAMED_ELEMENT(SupportModel)
  Q_PROPERTY(QVariantMap contacts READ contacts NOTIFY contactsChanged)

 public:
  using ExtrasPageModel::ExtrasPageModel;
  QVariantMap contacts() const { return contacts_; }
  Q_INVOKABLE velmora::Operation* refresh();
  Q_INVOKABLE void retry();
  // The signed support link as the operation's value; linkNotConfigured without an account or a
  // secure origin.
  Q_INVOKABLE velmora::Operation* supportLink();
  // Opens a web address (http or https, with a host, without user-info) with the system.
  Q_INVOKABLE bool openWebsite(const QString& address) const;

 signals:
  void contactsChanged();

 private:
  void listen(Graph& g) override;
  QVariantMap contacts_;
};

class WelfareViewModel : public ExtrasPageModel {
  Q_OBJECT
  QML_NAMED_ELEMENT(WelfareModel)
  // data: {enabled, canCheckIn}
  Q_PROPERTY(QVariantMap checkIn READ checkIn NOTIFY checkInChanged)
  // data: {canClaim (true, false or null), minutes (-1 unknown)}
  Q_PROPERTY(QVariantMap welfare READ welfare NOTIFY welfareChanged)

 public:
  using ExtrasPageModel::ExtrasPageModel;
  QVariantMap checkIn() const { return checkIn_; }
  QVariantMap welfare() const { return welfare_; }
  Q_INVOKABLE velmora::Operation* refresh();
  Q_INVOKABLE velmora::Operation* runCheckIn();
  Q_INVOKABLE velmora::Operation* claim();
  Q_INVOKABLE void retryWelfare();
  Q_INVOKABLE void retryCheckIn();

 signals:
  void checkInChanged();
  void welfareChanged();

 private:
  void listen(Graph& g) override;
  QVariantMap checkIn_;
  QVariantMap welfare_;
};

class InviteViewModel : public ExtrasPageModel {
  Q_OBJECT
  QML_NAMED_ELEMENT(InviteModel)
  // The origin as AsyncPanel presents it.
  Q_PROPERTY(QVariantMap origin READ origin NOTIFY stateChanged)
  // With an origin: the link, or the failure of building it.
  Q_PROPERTY(QString url READ url NOTIFY stateChanged)
  Q_PROPERTY(QVariantMap linkError READ linkError NOTIFY stateChanged)

 public:
  using ExtrasPageModel::ExtrasPageModel;
  QVariantMap origin() const { return origin_; }
  QString url() const { return url_; }
  QVariantMap linkError() const { return linkError_; }
  Q_INVOKABLE void retry();

 signals:
  void stateChanged();

 private:
  void listen(Graph& g) override;
  QVariantMap origin_;
  QString url_;
  QVariantMap linkError_;
};

}  // namespace velmora
