#include "shell/screens.h"

#include <QtQml/QQmlExtensionPlugin>

#include "screen/screen_registry.h"

// Linking a screen module is not enough for a static build: its plugin registers its types.
Q_IMPORT_QML_PLUGIN(VelmoraScreenPlugin)
Q_IMPORT_QML_PLUGIN(VelmoraAuthPlugin)
Q_IMPORT_QML_PLUGIN(VelmoraConnectionPlugin)
Q_IMPORT_QML_PLUGIN(VelmoraLinesPlugin)
Q_IMPORT_QML_PLUGIN(VelmoraWebPlugin)
Q_IMPORT_QML_PLUGIN(VelmoraMembershipPlugin)
Q_IMPORT_QML_PLUGIN(VelmoraExtrasPlugin)
Q_IMPORT_QML_PLUGIN(VelmoraSecurityPlugin)
Q_IMPORT_QML_PLUGIN(VelmoraDesktopPlugin)
Q_IMPORT_QML_PLUGIN(VelmoraAccountPlugin)

namespace velmora {

void registerScreens(ScreenRegistry& registry) {
  const QString shell = QStringLiteral("Velmora.Shell");
  registry.add(QStringLiteral("startup"), {shell, QStringLiteral("StartupPage")});
  registry.add(QStringLiteral("welcome"), {shell, QStringLiteral("WelcomePage")});
  registry.add(QStringLiteral("shell"), {shell, QStringLiteral("AppShell")});
  registry.add(QStringLiteral("auth"),
               {QStringLiteral("Velmora.Auth"), QStringLiteral("AuthPage")});
  registry.add(QStringLiteral("connection"),
               {QStringLiteral("Velmora.Connection"), QStringLiteral("ConnectionSplitView")});
  registry.add(QStringLiteral("lines"),
               {QStringLiteral("Velmora.Lines"), QStringLiteral("LinesPage")});
  const QString web = QStringLiteral("Velmora.Web");
  registry.add(QStringLiteral("activity"), {web, QStringLiteral("ActivityPage")});
  registry.add(QStringLiteral("legal"), {web, QStringLiteral("LegalPage")});
  registry.add(QStringLiteral("agreements"), {web, QStringLiteral("AgreementListPage")});
  registry.add(QStringLiteral("publicPage"), {web, QStringLiteral("PublicPage")});
  registry.add(QStringLiteral("membership"),
               {QStringLiteral("Velmora.Membership"), QStringLiteral("MembershipPage")});
  // The web module's reader, for pages of other modules that read a document.
  registry.add(QStringLiteral("htmlReader"), {web, QStringLiteral("OrvikHtmlReader")});
  const QString extras = QStringLiteral("Velmora.Extras");
  registry.add(QStringLiteral("business"), {extras, QStringLiteral("BusinessPage")});
  registry.add(QStringLiteral("campaignLayer"), {extras, QStringLiteral("CampaignCards")});
  const QString security = QStringLiteral("Velmora.Security");
  registry.add(QStringLiteral("securityCheck"), {security, QStringLiteral("SecurityCheckPage")});
  registry.add(QStringLiteral("autoConnect"), {security, QStringLiteral("AutoConnectPage")});
  // Shown inside the settings screen on the desktop.
  registry.add(QStringLiteral("desktopSettingsSection"),
               {QStringLiteral("Velmora.Desktop"), QStringLiteral("DesktopSettingsSection")});
  const QString account = QStringLiteral("Velmora.Account");
  registry.add(QStringLiteral("account"), {account, QStringLiteral("AccountPage")});
  registry.add(QStringLiteral("settings"), {account, QStringLiteral("SettingsPage")});
  registry.add(QStringLiteral("privacyCenter"), {account, QStringLiteral("PrivacyCenterPage")});
  // The update check with its dialog, which the shell runs once after its first frame.
  registry.add(QStringLiteral("versionCheck"), {account, QStringLiteral("VersionCheck")});
  // Every route of the router names a screen above; a path that matches no route has the empty
  // screen name. There is no fallback beyond that: a name nobody registered (a section another
  // module may add) gives no component, and the asking screen shows nothing in its place.
  registry.add(QString(), {shell, QStringLiteral("NotFoundPage")});
}

}  // namespace velmora
