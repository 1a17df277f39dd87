#include "features/account/account_view_models.h"

#include <QtCore/QPointer>

#include "core/account/local_data.h"
#include "core/app_providers.h"
#include "core/extras_providers.h"
#include "core/membership/membership_text.h"
#include "core/security/security_providers.h"
#include "core/session_providers.h"
#include "core/storage/preferences.h"
#include "core/vpn/desktop/desktop_preferences.h"
#include "core/vpn/vpn_providers.h"
#include "i18n/app_locale.h"
#include "i18n/locale_controller.h"
#include "screen/view_model_support.h"

namespace velmora {

namespace {

AccountRow row(const char* key, const char* icon, int group, const char* route = nullptr) {
  const QString name = QString::fromLatin1(key);
  return {name, QString::fromLatin1(icon),
          route ? QString::fromLatin1(route) : QStringLiteral("/business/") + name, group};
}

SettingsViewModel::Theme themeOf(ThemeMode mode) {
  switch (mode) {
    case ThemeMode::light:
      return SettingsViewModel::Light;
    case ThemeMode::dark:
      return SettingsViewModel::Dark;
    case ThemeMode::system:
      break;
  }
  return SettingsViewModel::System;
}

ThemeMode modeOf(SettingsViewModel::Theme theme) {
  switch (theme) {
    case SettingsViewModel::Light:
      return ThemeMode::light;
    case SettingsViewModel::Dark:
      return ThemeMode::dark;
    case SettingsViewModel::System:
      break;
  }
  return ThemeMode::system;
}

}  // namespace

std::vector<AccountRow> accountRows(const std::optional<Account>& account) {
  std::vector<AccountRow> rows{
      row("orders", "receipt", 0),      row("devices", "device", 0),
      row("notices", "bell", 0),        row("feedback", "chat", 1),
      row("support", "help", 1),        row("securityCheck", "shield", 2, "/security-check"),
      row("quickStart", "document", 2), row("settings", "layout-comfortable", 2, "/settings"),
  };
  if (account && !account->isGuest)
    rows.push_back(row("changePassword", "lock", 2, "/auth/change"));
  return rows;
}

std::optional<qint64> unreadBadge(const std::optional<qint64>& unread) {
  if (unread && *unread >= 1) return unread;
  return std::nullopt;
}

QString credentialTextKey() {
#ifdef Q_OS_WIN
  return QStringLiteral("privacyOnDeviceTokenWindows");
#else
  return QStringLiteral("privacyOnDeviceToken");
#endif
}

// ---- Account rows ----

int AccountRowListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count();
}

QVariant AccountRowListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const size_t i = static_cast<size_t>(index.row());
  const AccountRow& r = rows_[i];
  switch (role) {
    case KeyRole:
      return r.key;
    case IconRole:
      return r.icon;
    case RouteRole:
      return r.route;
    case GroupStartRole:
      return i > 0 && rows_[i - 1].group != r.group;
    case BadgeRole:
      return r.key == QLatin1String("notices") && badge_ ? *badge_ : 0;
    default:
      return {};
  }
}

QHash<int, QByteArray> AccountRowListModel::roleNames() const {
  return {{KeyRole, "key"},
          {IconRole, "rowIcon"},
          {RouteRole, "route"},
          {GroupStartRole, "groupStart"},
          {BadgeRole, "badge"}};
}

void AccountRowListModel::setRows(std::vector<AccountRow> rows) {
  if (rows == rows_) return;
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
  emit countChanged();
}

void AccountRowListModel::setBadge(std::optional<qint64> badge) {
  if (badge == badge_) return;
  badge_ = badge;
  if (!rows_.empty()) emit dataChanged(index(0), index(count() - 1), {BadgeRole});
}

// ---- Account tab ----

AccountViewModel::AccountViewModel(QObject* parent)
    : QObject(parent), rows_(new AccountRowListModel(this)) {
  rows_->setRows(accountRows(std::nullopt));
}

AccountViewModel::~AccountViewModel() = default;

void AccountViewModel::componentComplete() {
  Graph* g = graphOf(this);
  if (!g) return;
  version_ = g->read(configProvider).appVersion;
  auto onSession = [this](const SessionState& s) {
    account_ = signedInAccount(s);
    rows_->setRows(accountRows(account_));
    emit accountChanged();
  };
  subs_.push_back(follow(*g, sessionProvider, onSession));
  auto onUnread = [this](const AsyncValue<qint64>& v) {
    const bool known = v.data.has_value() && !v.hasError();
    rows_->setBadge(unreadBadge(known ? v.data : std::nullopt));
  };
  subs_.push_back(follow(*g, unreadProvider, onUnread));
}

QString AccountViewModel::idLine() const {
  return QStringLiteral("ID ") + (account_ ? account_->id : QStringLiteral("—"));
}

QString AccountViewModel::membershipKey() const { return membershipSummaryKey(account_); }

// ---- Settings ----

LanguageListModel::LanguageListModel(QObject* parent) : QAbstractListModel(parent) {
  for (auto locale : {i18n::AppLocale::zhCn, i18n::AppLocale::zhTw, i18n::AppLocale::en}) {
    languages_.emplace_back(i18n::languageTag(locale), i18n::displayName(locale));
  }
}

int LanguageListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(languages_.size());
}

QVariant LanguageListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
  const auto& [tag, name] = languages_[static_cast<size_t>(index.row())];
  if (role == TagRole) return tag;
  if (role == NameRole) return name;
  return {};
}

QHash<int, QByteArray> LanguageListModel::roleNames() const {
  return {{TagRole, "languageTag"}, {NameRole, "languageName"}};
}

SettingsViewModel::SettingsViewModel(QObject* parent)
    : QObject(parent), languages_(new LanguageListModel(this)) {}

SettingsViewModel::~SettingsViewModel() { disconnect(localeConnection_); }

void SettingsViewModel::componentComplete() {
  localeConnection_ =
      connect(i18n::LocaleController::instance(), &i18n::LocaleController::localeChanged, this,
              &SettingsViewModel::languageChanged);
  Graph* g = graphOf(this);
  if (!g) return;
  version_ = g->read(configProvider).appVersion;
  autoConnect_ = g->read(autoConnectSupportedProvider);
  killSwitch_ = desktop::readKillSwitch(*g->read(preferencesProvider));
  auto onTheme = [this](ThemeMode mode) {
    theme_ = themeOf(mode);
    emit themeChanged();
  };
  themeSub_ = follow(*g, themeProvider, onTheme);
  emit killSwitchChanged();
  emit configChanged();
}

QString SettingsViewModel::language() const {
  return i18n::LocaleController::instance()->language();
}

void SettingsViewModel::chooseLanguage(const QString& tag) {
  auto* locale = i18n::LocaleController::instance();
  locale->setLocale(tag);
  if (Graph* g = graphOf(this)) {
    g->read(preferencesProvider)->setString(QStringLiteral("locale"), locale->language());
  }
}

void SettingsViewModel::chooseTheme(int theme) {
  if (Graph* g = graphOf(this))
    g->controller(themeProvider)->set(modeOf(static_cast<Theme>(theme)));
}

void SettingsViewModel::setKillSwitch(bool on) {
  Graph* g = graphOf(this);
  if (!g) return;
  // The key the desktop engine reads at every connect.
  g->read(preferencesProvider)->setBool(QString::fromLatin1(desktop::kKillSwitchKey), on);
  killSwitch_ = on;
  emit killSwitchChanged();
}

Operation* SettingsViewModel::logout() {
  Graph* g = graphOf(this);
  if (!g) return failedOperation(this, QStringLiteral("requestFailed"));
  return operationOf(this, g->controller(sessionProvider)->logout());
}

Operation* SettingsViewModel::deleteAccount() {
  Graph* g = graphOf(this);
  if (!g) return failedOperation(this, QStringLiteral("requestFailed"));
  return operationOf(this, g->controller(sessionProvider)->logout(true));
}

// ---- Privacy center ----

Operation* PrivacyCenterViewModel::clearLocalData() {
  Graph* g = graphOf(this);
  if (!g) return failedOperation(this, QStringLiteral("requestFailed"));
  // The look goes back to its defaults with the preferences that held it.
  auto theme = g->controller(themeProvider);
  return operationOf(this, velmora::clearLocalData(*g, [theme] {
                       theme->set(ThemeMode::system);
                       i18n::LocaleController::instance()->useDeviceLocale();
                     }));
}

// ---- Update check ----

void VersionCheckViewModel::present(UpdateOffer offer) {
  offer_ = std::move(offer);
  emit offerChanged();
  emit offered();
}

Operation* VersionCheckViewModel::check(bool manual) {
  Graph* g = graphOf(this);
  if (!g) return failedOperation(this, QStringLiteral("requestFailed"));
  auto finish = [](QPointer<VersionCheckViewModel> self, QCoro::Task<VersionCheckResult> request,
                   bool manual) -> QCoro::Task<void> {
    VersionCheckResult result = co_await std::move(request);
    if (!self || !result.current) co_return;  // the screen went, or the session changed
    if (result.offer) {
      self->present(std::move(*result.offer));
    } else if (manual) {
      emit self->upToDate();
    }
  };
  Graph& graph = *g;
  auto request = requestVersionCheck(g->read(apiProvider), g->read(configProvider).appVersion,
                                     [&graph] { return graph.read(sessionEpochProvider); });
  return operationOf(this,
                     finish(QPointer<VersionCheckViewModel>(this), std::move(request), manual));
}

Operation* VersionCheckViewModel::openDownload() {
  const auto link = updateDownloadLink(offer_.downloadUrl);
  if (!link) return failedOperation(this, QStringLiteral("linkNotConfigured"));
  Graph* g = graphOf(this);
  if (!g) return failedOperation(this, QStringLiteral("cannotOpenLink"));
  auto open = [](UpdateLinkOpener opener, QUrl url) -> QCoro::Task<void> {
    const bool opened = co_await opener(std::move(url));
    if (!opened) throw ApiFailure(-4, QStringLiteral("cannotOpenLink"));
  };
  return operationOf(this, open(g->read(updateLinkOpenerProvider), *link));
}

}  // namespace velmora
