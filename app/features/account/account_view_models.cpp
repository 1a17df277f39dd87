/*
 * Connects the account, settings, privacy and update screens in QML to the application's graph:
 * properties show cached members, and invokable methods start work and return an Operation that
 * reports its end. The account and settings models fill themselves in componentComplete(), where
 * they read start values and follow providers; later provider changes update the members and emit
 * the notify signals. Coroutines that may outlive a screen hold a QPointer to its model, or no
 * reference to it. Without a graph, methods returning an Operation give a failed one and the
 * others leave stored choices alone.
 */
#include "features/account/account_view_models.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QPointer>

#include "core/account/local_data.h"
#include "core/app_providers.h"
#include "core/extras_providers.h"
#include "core/membership/membership_text.h"
#include "core/models/api_failure.h"
#include "core/security/security_providers.h"
#include "core/session_providers.h"
#include "core/storage/preferences.h"
#include "core/vpn/desktop/desktop_preferences.h"
#include "core/vpn/vpn_providers.h"
#include "i18n/app_locale.h"
#include "i18n/locale_controller.h"
#include "screen/view_model_support.h"

namespace velmora {

Q_LOGGING_CATEGORY(lcSettings, "velmora.settings")

namespace {

// Stores the local-network choice, then has a tunnel that stands take it; when it does not, the
// stored choice goes back, so that the switch and the next connect say what is in force.
// `settle` receives the choice in force at the end.
QCoro::Task<void> applyLocalNetwork(std::shared_ptr<Preferences> prefs,
                                    std::shared_ptr<desktop::TunnelFirewall> firewall, bool on,
                                    std::function<void(bool)> settle) {
  const QString key = QString::fromLatin1(desktop::kAllowLocalNetworkKey);
  // Read before the write below, because it is the value put back when the tunnel does not take
  // the change.
  const bool previous = desktop::readAllowLocalNetwork(*prefs);
  prefs->setBool(key, on);
  // Without a firewall object there is nothing to apply, so storing the choice counts as success.
  bool applied = true;
  if (firewall) {
    try {
      auto applying = firewall->applyLocalNetwork(on);
      co_await std::move(applying);
    } catch (const ApiFailure& failure) {
      applied = false;
      qCWarning(lcSettings) << "local network access" << (on ? "on" : "off")
                            << "not applied to the tunnel:" << failure.key;
    } catch (...) {
      applied = false;
      qCWarning(lcSettings) << "local network access" << (on ? "on" : "off")
                            << "not applied to the tunnel";
    }
  }
  if (!applied) prefs->setBool(key, previous);
  // Runs before the throw, so the model already shows the choice in force when the operation
  // reports its failure. Example: previous true, on false, firewall throws: true is stored again,
  // settle(true) runs, then the operation fails.
  settle(applied ? on : previous);
  if (!applied) throw ApiFailure(-1, QStringLiteral("allowLocalNetworkFailed"));
}

// Builds one row; without an explicit route the key doubles as the last path segment, so "orders"
// leads to "/business/orders".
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

// The rows as QML records; the badge goes on the announcements row.
std::vector<QVariantMap> accountRecords(const std::vector<AccountRow>& rows,
                                        std::optional<qint64> badge) {
  std::vector<QVariantMap> records;
  for (size_t i = 0; i < rows.size(); ++i) {
    const AccountRow& r = rows[i];
    // Both conditions matter: the row must be the announcements row and a badge must exist,
    // otherwise the record carries 0, which QML reads as no badge.
    const bool badged = r.key == QLatin1String("notices") && badge;
    records.push_back({{QStringLiteral("key"), r.key},
                       {QStringLiteral("rowIcon"), r.icon},
                       {QStringLiteral("route"), r.route},
                       {QStringLiteral("groupStart"), i > 0 && rows[i - 1].group != r.group},
                       {QStringLiteral("badge"), badged ? *badge : qint64(0)}});
  }
  return records;
}

// Inverse of themeOf(); a value that is neither Light nor Dark ends as system.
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
  // Appended last and in group 2, like the row before it, so it opens no new group.
  if (account && !account->isGuest)
    rows.push_back(row("changePassword", "lock", 2, "/auth/change"));
  return rows;
}

std::optional<qint64> unreadBadge(const std::optional<qint64>& unread) {
  // A count of 0 or below gives no badge, while 1 is the smallest count shown.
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

// ---- Account tab ----

AccountViewModel::AccountViewModel(QObject* parent)
    : QObject(parent),
      shownRows_(accountRows(std::nullopt)),
      rows_(new RecordListModel(
          {QStringLiteral("key"), QStringLiteral("rowIcon"), QStringLiteral("route"),
           QStringLiteral("groupStart"), QStringLiteral("badge")},
          this)) {
  // Gives QML the eight signed-out rows before any session value has arrived; they stay if
  // componentComplete() finds no graph.
  rows_->setRows(accountRecords(shownRows_, badge_));
}

AccountViewModel::~AccountViewModel() = default;

void AccountViewModel::componentComplete() {
  Graph* g = graphOf(this);
  if (!g) return;
  version_ = g->read(configProvider).appVersion;
  // An account change can add or remove the password row, so the whole list is replaced. The last
  // known badge is carried over, because the unread count arrives separately.
  auto onSession = [this](const SessionState& s) {
    account_ = signedInAccount(s);
    shownRows_ = accountRows(account_);
    rows_->setRows(accountRecords(shownRows_, badge_));
    emit accountChanged();
  };
  subs_.push_back(follow(*g, sessionProvider, onSession));
  auto onUnread = [this](const AsyncValue<qint64>& v) {
    // An error hides the badge even when an older count is still held beside it.
    const bool known = v.data.has_value() && !v.hasError();
    badge_ = unreadBadge(known ? v.data : std::nullopt);
    // In place: the rows' delegates stay.
    const std::vector<QVariantMap> records = accountRecords(shownRows_, badge_);
    // The indexes fit because rows_ was last filled from the same shownRows_; code that changes
    // shownRows_ must call setRows() before this runs.
    for (size_t i = 0; i < records.size(); ++i) rows_->setRow(static_cast<int>(i), records[i]);
  };
  subs_.push_back(follow(*g, unreadProvider, onUnread));
}

QString AccountViewModel::idLine() const {
  return QStringLiteral("ID ") + (account_ ? account_->id : QStringLiteral("—"));
}

QString AccountViewModel::membershipKey() const { return membershipSummaryKey(account_); }

// ---- Settings ----

SettingsViewModel::SettingsViewModel(QObject* parent)
    : QObject(parent),
      languages_(new RecordListModel(
          {QStringLiteral("languageTag"), QStringLiteral("languageName")}, this)) {
  std::vector<QVariantMap> languages;
  for (auto locale : {i18n::AppLocale::zhCn, i18n::AppLocale::zhTw, i18n::AppLocale::en}) {
    languages.push_back({{QStringLiteral("languageTag"), i18n::languageTag(locale)},
                         {QStringLiteral("languageName"), i18n::displayName(locale)}});
  }
  languages_->setRows(std::move(languages));
}

// If componentComplete() never ran, the connection is a default one and disconnect() does nothing.
SettingsViewModel::~SettingsViewModel() { disconnect(localeConnection_); }

void SettingsViewModel::componentComplete() {
  // Made before the graph is looked up, so the language property keeps updating even without a
  // graph.
  localeConnection_ =
      connect(i18n::LocaleController::instance(), &i18n::LocaleController::localeChanged, this,
              &SettingsViewModel::languageChanged);
  Graph* g = graphOf(this);
  if (!g) return;
  version_ = g->read(configProvider).appVersion;
  autoConnect_ = g->read(autoConnectSupportedProvider);
  // These two switches are read once, not followed; afterwards the cached values change through
  // this model's own setters.
  killSwitch_ = desktop::readKillSwitch(*g->read(preferencesProvider));
  allowLocalNetwork_ = desktop::readAllowLocalNetwork(*g->read(preferencesProvider));
  auto onTheme = [this](ThemeMode mode) {
    theme_ = themeOf(mode);
    emit themeChanged();
  };
  themeSub_ = follow(*g, themeProvider, onTheme);
  // Bindings may have read the member defaults before this point, so they are told to read again
  // now that the stored values are in.
  emit killSwitchChanged();
  emit allowLocalNetworkChanged();
  emit configChanged();
}

QString SettingsViewModel::language() const {
  return i18n::LocaleController::instance()->language();
}

void SettingsViewModel::chooseLanguage(const QString& tag) {
  auto* locale = i18n::LocaleController::instance();
  locale->setLocale(tag);
  if (Graph* g = graphOf(this)) {
    // Stores what the controller reports after the switch, not the tag passed in, so the
    // preference matches the language in use. Without a graph the language still changes but is
    // not stored.
    g->read(preferencesProvider)->setString(QStringLiteral("locale"), locale->language());
  }
}

// Leaves theme_ alone: the new mode comes back through the themeProvider subscription, which sets
// the member and emits themeChanged().
void SettingsViewModel::chooseTheme(int theme) {
  if (Graph* g = graphOf(this))
    g->controller(themeProvider)->set(modeOf(static_cast<Theme>(theme)));
}

// Stores the choice without touching a running tunnel, unlike setAllowLocalNetwork(), hence a
// plain void method with no failure to report.
void SettingsViewModel::setKillSwitch(bool on) {
  Graph* g = graphOf(this);
  if (!g) return;
  // The key the desktop engine reads at every connect.
  g->read(preferencesProvider)->setBool(QString::fromLatin1(desktop::kKillSwitchKey), on);
  killSwitch_ = on;
  emit killSwitchChanged();
}

Operation* SettingsViewModel::setAllowLocalNetwork(bool on) {
  Graph* g = graphOf(this);
  if (!g) return failedOperation(this, QStringLiteral("requestFailed"));
  // A press while an earlier change is running, or one that changes nothing, returns an operation
  // that succeeds at once and stores nothing. This keeps two runs from overlapping and restoring
  // each other's "previous" value.
  if (localNetworkBusy_ || on == allowLocalNetwork_) {
    return operationOf(this, []() -> QCoro::Task<void> { co_return; }());
  }
  allowLocalNetwork_ = on;
  // Must be set before applyLocalNetwork() is called: a QCoro task starts running at the call, and
  // without a firewall it reaches settle before returning. Setting the flag afterwards would leave
  // the switch busy for good.
  localNetworkBusy_ = true;
  emit allowLocalNetworkChanged();
  // The screen may close while the tunnel is being changed; the guarded pointer then skips the
  // update, while the coroutine still finishes storing or restoring the preference.
  auto settle = [self = QPointer<SettingsViewModel>(this)](bool inForce) {
    if (!self) return;
    self->allowLocalNetwork_ = inForce;
    self->localNetworkBusy_ = false;
    emit self->allowLocalNetworkChanged();
  };
  return operationOf(this, applyLocalNetwork(g->read(preferencesProvider),
                                             g->read(tunnelFirewallProvider), on, settle));
}

Operation* SettingsViewModel::logout() {
  Graph* g = graphOf(this);
  if (!g) return failedOperation(this, QStringLiteral("requestFailed"));
  return operationOf(this, g->controller(sessionProvider)->logout());
}

Operation* SettingsViewModel::deleteAccount() {
  Graph* g = graphOf(this);
  if (!g) return failedOperation(this, QStringLiteral("requestFailed"));
  // Deletion takes the same session call as sign-out, with its argument set to true.
  return operationOf(this, g->controller(sessionProvider)->logout(true));
}

// ---- Privacy center ----

Operation* PrivacyCenterViewModel::clearLocalData() {
  Graph* g = graphOf(this);
  if (!g) return failedOperation(this, QStringLiteral("requestFailed"));
  // The look goes back to its defaults with the preferences that held it.
  auto theme = g->controller(themeProvider);
  // The namespace is needed because this method has the same name and would hide the free
  // function.
  return operationOf(this, velmora::clearLocalData(*g, [theme] {
                       theme->set(ThemeMode::system);
                       i18n::LocaleController::instance()->useDeviceLocale();
                     }));
}

// ---- Update check ----

void VersionCheckViewModel::present(UpdateOffer offer) {
  // The offer is stored and offerChanged() emitted first, so a dialog opened on offered() reads
  // the new title, version and text.
  offer_ = std::move(offer);
  emit offerChanged();
  emit offered();
}

Operation* VersionCheckViewModel::check(bool manual) {
  Graph* g = graphOf(this);
  if (!g) return failedOperation(this, QStringLiteral("requestFailed"));
  // The lambda captures nothing and takes everything as parameters: those are kept in the
  // coroutine's frame, whereas captures would die with the lambda object when check() returns,
  // before the answer arrives.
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
  // The callback reads the session epoch at the time it is called, not now, which lets a session
  // change during the request be noticed. It holds the graph by reference, so the graph must
  // outlive the request.
  auto request = requestVersionCheck(g->read(apiProvider), g->read(configProvider).appVersion,
                                     [&graph] { return graph.read(sessionEpochProvider); });
  return operationOf(this,
                     finish(QPointer<VersionCheckViewModel>(this), std::move(request), manual));
}

Operation* VersionCheckViewModel::openDownload() {
  // Checked before the graph, so an unusable link is reported as "linkNotConfigured" in either
  // case and no opener is asked.
  const auto link = updateDownloadLink(offer_.downloadUrl);
  if (!link) return failedOperation(this, QStringLiteral("linkNotConfigured"));
  Graph* g = graphOf(this);
  if (!g) return failedOperation(this, QStringLiteral("cannotOpenLink"));
  // Turns the opener's false into an exception, which is how the returned operation comes to fail
  // with "cannotOpenLink". The link is passed by value, so a later offer does not affect an
  // opening under way.
  auto open = [](UpdateLinkOpener opener, QUrl url) -> QCoro::Task<void> {
    const bool opened = co_await opener(std::move(url));
    if (!opened) throw ApiFailure(-4, QStringLiteral("cannotOpenLink"));
  };
  return operationOf(this, open(g->read(updateLinkOpenerProvider), *link));
}

}  // namespace velmora
