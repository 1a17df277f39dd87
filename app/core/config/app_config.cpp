/*
 * Turns the compiled-in build constants into the application's configuration and judges whether it
 * can be used. The constants are first copied into plain texts, then fromSettings splits the lists
 * and maps the environment. Only an unknown environment name throws; other bad values are carried
 * along unchanged, so a caller has to ask missingConfiguration, which names the settings that are
 * unusable.
 */
#include "core/config/app_config.h"

#include <velmora/build_settings.h>
#include <QtCore/QRegularExpression>
#include <QtCore/QUrl>

namespace velmora {

QString environmentName(AppEnvironment env) {
  return env == AppEnvironment::dev ? QStringLiteral("dev") : QStringLiteral("prod");
}

// Every field is assigned, so an empty constant replaces the default from the header instead of
// falling back to it.
BuildSettings BuildSettings::compiled() {
  BuildSettings s;
  s.appEnv = QString::fromUtf8(build::kAppEnv);
  s.apiDomains = QString::fromUtf8(build::kApiDomains);
  s.directHosts = QString::fromUtf8(build::kDirectHosts);
  s.appKey = QString::fromUtf8(build::kAppKey);
  s.apiSecret = QString::fromUtf8(build::kApiSecret);
  s.adChannel = QString::fromUtf8(build::kAdChannel);
  s.directUrlPrimary = QString::fromUtf8(build::kDirectUrlPrimary);
  s.directUrlSecondary = QString::fromUtf8(build::kDirectUrlSecondary);
  s.backendProfile = QString::fromUtf8(build::kBackendProfile);
  s.platformName = QString::fromUtf8(build::kPlatformName);
  s.leakProbeAddress4 = QString::fromUtf8(build::kLeakProbeAddress4);
  s.leakProbeAddress6 = QString::fromUtf8(build::kLeakProbeAddress6);
  return s;
}

QString assetStorageHost() { return QString::fromUtf8(build::kAssetStorageHost); }

QStringList splitListSetting(const QString& text) {
  QStringList out;
  for (const auto& piece : text.split(QLatin1Char(','))) {
    const auto trimmed = piece.trimmed();
    if (!trimmed.isEmpty()) out << trimmed;
  }
  return out;
}

bool isValidHttpsOrigin(const QString& text) {
  static const QRegularExpression whitespace(QStringLiteral("\\s"));
  static const QRegularExpression userInfo(QStringLiteral("^https://[^/?#]*@"),
                                           QRegularExpression::CaseInsensitiveOption);
  if (text.contains(whitespace) || userInfo.match(text).hasMatch()) return false;
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid()) return false;
  if (url.scheme() != QLatin1String("https") || url.host().isEmpty()) return false;
  if (url.authority().contains(QLatin1Char('@')) || !url.userInfo().isEmpty()) return false;
  // QUrl rejects ports above 65535; port 0 parses, and is not a usable port.
  const int port = url.port(443);
  // An origin without a port counts as 443 here and passes.
  if (port < 1 || port > 65535) return false;
  const QString path = url.path();
  if (!path.isEmpty() && path != QLatin1String("/")) return false;
  return !url.hasQuery() && !url.hasFragment();
}

AppConfig AppConfig::fromEnvironment(const QString& version) {
  return fromSettings(BuildSettings::compiled(), version);
}

AppConfig AppConfig::fromSettings(const BuildSettings& s, const QString& version) {
  AppConfig c;
  if (s.appEnv == QLatin1String("dev")) {
    c.environment = AppEnvironment::dev;
  } else if (s.appEnv == QLatin1String("prod")) {
    c.environment = AppEnvironment::prod;
  } else {
    // The comparison is exact, so "Dev" or an empty setting ends here too.
    throw ConfigFormatError("APP_ENV must be dev or prod");
  }
  c.apiOrigins = splitListSetting(s.apiDomains);
  c.directHosts = splitListSetting(s.directHosts);
  c.appKey = s.appKey;
  c.apiSecret = s.apiSecret;
  c.adChannel = s.adChannel;
  c.directUrlPrimary = s.directUrlPrimary;
  c.directUrlSecondary = s.directUrlSecondary;
  c.appVersion = version;
  c.backendProfile = s.backendProfile;
  // Trimming turns a setting of blanks into an empty one, which switches that family's probe off.
  c.leakProbeAddress4 = s.leakProbeAddress4.trimmed();
  c.leakProbeAddress6 = s.leakProbeAddress6.trimmed();
  c.platformName_ = s.platformName;
  return c;
}

QString AppConfig::storageNamespace() const {
  // For prod, key "k" and profile "p" this gives "velmora.prod.k.p". Changing any of the three
  // yields another namespace. The three-argument arg fills all places in one pass, so a "%1"
  // inside the key stays as it is.
  return QStringLiteral("velmora.%1.%2.%3")
      .arg(environmentName(environment), appKey, backendProfile);
}

QStringList AppConfig::missingConfiguration() const {
  static const QRegularExpression profilePattern(
      QRegularExpression::anchoredPattern(QStringLiteral("[a-z0-9][a-z0-9_-]{0,47}")));
  QStringList missing;
  if (!profilePattern.match(backendProfile).hasMatch())
    missing << QStringLiteral("BACKEND_PROFILE");
  // The reported name follows the platform: "linux" gives "LINUX_APP_KEY".
  if (appKey.trimmed().isEmpty()) missing << platformName_.toUpper() + QStringLiteral("_APP_KEY");
  // The length is counted in UTF-8 bytes, not characters: eight letters "é" make 16. Sixteen
  // blanks have the right length but are still refused.
  if (apiSecret.trimmed().isEmpty() || apiSecret.toUtf8().size() != 16) {
    missing << QStringLiteral("API_SECRET (16 UTF-8 bytes)");
  }
  // An empty list fails, and one bad origin fails the whole list, which is reported once without
  // saying which origin it was.
  bool originsOk = !apiOrigins.isEmpty();
  for (const auto& origin : apiOrigins) originsOk = originsOk && isValidHttpsOrigin(origin);
  if (!originsOk) missing << QStringLiteral("API_DOMAINS");
  return missing;
}

}  // namespace velmora
