#pragma once

// The view models of the account tab, the settings screen, the privacy center and the update
// check.

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtQml/QQmlParserStatus>
#include <optional>
#include <vector>

#include "core/account/version_check.h"
#include "core/models/account.h"
#include "core/util/subscription.h"
#include "screen/operation.h"
#include "screen/record_list_model.h"

namespace velmora {

class Graph;

// One row of the account tab's service list.
struct AccountRow {
  QString key;  // its text key and control name
  QString icon;
  QString route;  // where it leads
  int group = 0;  // rows of one group are drawn together
  bool operator==(const AccountRow&) const = default;
};

// The rows of the account tab for the account: "Change password" only for a signed-in account
// that is not a guest.
std::vector<AccountRow> accountRows(const std::optional<Account>& account);

// The badge of the announcements row: the unread count when it is known and at least 1, else
// none.
std::optional<qint64> unreadBadge(const std::optional<qint64>& unread);

// The text key of the privacy center's credential line for the platform this was built for.
QString credentialTextKey();

// The account tab: who is signed in, the membership summary and the service rows.
class AccountViewModel : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_NAMED_ELEMENT(AccountModel)
  Q_PROPERTY(bool hasAccount READ hasAccount NOTIFY accountChanged)
  Q_PROPERTY(bool guest READ guest NOTIFY accountChanged)
  Q_PROPERTY(QString email READ email NOTIFY accountChanged)
  // "ID " and the user id, or "ID —" without an account.
  Q_PROPERTY(QString idLine READ idLine NOTIFY accountChanged)
  Q_PROPERTY(QString membershipKey READ membershipKey NOTIFY accountChanged)
  Q_PROPERTY(QString appVersion READ appVersion NOTIFY accountChanged)
  // The service rows: key, rowIcon, route, groupStart (a new group begins) and badge (0: none).
  Q_PROPERTY(velmora::RecordListModel* rows READ rows CONSTANT)

 public:
  explicit AccountViewModel(QObject* parent = nullptr);
  ~AccountViewModel() override;
  void classBegin() override {}
  void componentComplete() override;

  bool hasAccount() const { return account_.has_value(); }
  bool guest() const { return account_ && account_->isGuest; }
  QString email() const { return account_ ? account_->email : QString(); }
  QString idLine() const;
  QString membershipKey() const;
  QString appVersion() const { return version_; }
  RecordListModel* rows() const { return rows_; }

 signals:
  void accountChanged();

 private:
  std::optional<Account> account_;
  QString version_;
  std::vector<AccountRow> shownRows_;
  std::optional<qint64> badge_;
  RecordListModel* rows_;
  std::vector<Subscription> subs_;
};

// The settings screen: language, appearance, the kill switch, local network access, sign-out and
// deletion.
class SettingsViewModel : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_NAMED_ELEMENT(SettingsModel)
  Q_PROPERTY(QString language READ language NOTIFY languageChanged)
  // The languages offered: languageTag and languageName.
  Q_PROPERTY(velmora::RecordListModel* languages READ languages CONSTANT)
  Q_PROPERTY(Theme theme READ theme NOTIFY themeChanged)
  Q_PROPERTY(bool killSwitch READ killSwitch NOTIFY killSwitchChanged)
  // What the firewall lets out now: a change shows at once, and goes back if the tunnel that
  // stands did not take it.
  Q_PROPERTY(bool allowLocalNetwork READ allowLocalNetwork NOTIFY allowLocalNetworkChanged)
  Q_PROPERTY(bool localNetworkBusy READ localNetworkBusy NOTIFY allowLocalNetworkChanged)
  // Both known once the page is complete.
  Q_PROPERTY(bool autoConnectSupported READ autoConnectSupported NOTIFY configChanged)
  Q_PROPERTY(QString appVersion READ appVersion NOTIFY configChanged)

 public:
  enum Theme { System, Light, Dark };
  Q_ENUM(Theme)

  explicit SettingsViewModel(QObject* parent = nullptr);
  ~SettingsViewModel() override;
  void classBegin() override {}
  void componentComplete() override;

  QString language() const;
  RecordListModel* languages() const { return languages_; }
  Theme theme() const { return theme_; }
  bool killSwitch() const { return killSwitch_; }
  bool allowLocalNetwork() const { return allowLocalNetwork_; }
  bool localNetworkBusy() const { return localNetworkBusy_; }
  bool autoConnectSupported() const { return autoConnect_; }
  QString appVersion() const { return version_; }

  // Switches the application's language at once and stores its tag under "locale".
  Q_INVOKABLE void chooseLanguage(const QString& tag);
  // theme: a Theme value.
  Q_INVOKABLE void chooseTheme(int theme);
  Q_INVOKABLE void setKillSwitch(bool on);
  // Stores the choice and applies it to a tunnel that stands or is blocked; fails with
  // "allowLocalNetworkFailed" (the choice back as it was) when the helper did not take it.
  Q_INVOKABLE velmora::Operation* setAllowLocalNetwork(bool on);
  Q_INVOKABLE velmora::Operation* logout();
  Q_INVOKABLE velmora::Operation* deleteAccount();

 signals:
  void languageChanged();
  void themeChanged();
  void killSwitchChanged();
  void allowLocalNetworkChanged();
  void configChanged();

 private:
  Theme theme_ = System;
  bool killSwitch_ = true;
  bool allowLocalNetwork_ = true;
  bool localNetworkBusy_ = false;
  bool autoConnect_ = false;
  QString version_;
  RecordListModel* languages_;
  Subscription themeSub_;
  QMetaObject::Connection localeConnection_;
};

// The privacy center: the credential's text for this platform and "Clear local data".
class PrivacyCenterViewModel : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(PrivacyCenterModel)
  Q_PROPERTY(QString credentialKey READ credentialKey CONSTANT)

 public:
  explicit PrivacyCenterViewModel(QObject* parent = nullptr) : QObject(parent) {}
  QString credentialKey() const { return credentialTextKey(); }
  Q_INVOKABLE velmora::Operation* clearLocalData();
};

// The update check of the settings screen and of the shell's start. check() ends once the
// service answered: offered() when there is an update, upToDate() for a manual check without
// one, nothing when the session changed meanwhile. Fails with the request's failure key.
class VersionCheckViewModel : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(VersionCheckModel)
  Q_PROPERTY(bool forced READ forced NOTIFY offerChanged)
  // The service's title as plain text; empty when it gave none (the dialog says
  // "updateAvailable" then).
  Q_PROPERTY(QString title READ title NOTIFY offerChanged)
  Q_PROPERTY(QString latestVersion READ latestVersion NOTIFY offerChanged)
  Q_PROPERTY(QString contentHtml READ contentHtml NOTIFY offerChanged)

 public:
  explicit VersionCheckViewModel(QObject* parent = nullptr) : QObject(parent) {}

  bool forced() const { return offer_.forced; }
  QString title() const { return offer_.title; }
  QString latestVersion() const { return offer_.latestVersion; }
  QString contentHtml() const { return offer_.contentHtml; }

  Q_INVOKABLE velmora::Operation* check(bool manual);
  // Opens the offer's download link; fails with "linkNotConfigured" for a link that is not
  // https, "cannotOpenLink" when the system did not open it.
  Q_INVOKABLE velmora::Operation* openDownload();

  void present(UpdateOffer offer);

 signals:
  void offerChanged();
  void offered();
  void upToDate();

 private:
  UpdateOffer offer_;
};

}  // namespace velmora
