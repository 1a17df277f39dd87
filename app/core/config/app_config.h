#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <stdexcept>

namespace velmora {

enum class AppEnvironment { dev, prod };

QString environmentName(AppEnvironment env);

// The raw build settings, as texts. fromEnvironment reads the compiled-in ones; tests pass their
// own.
struct BuildSettings {
  QString appEnv = QStringLiteral("prod");
  QString apiDomains;
  QString directHosts;
  QString appKey;
  QString apiSecret;
  QString adChannel;
  QString directUrlPrimary;
  QString directUrlSecondary;
  QString backendProfile = QStringLiteral("velmora-production");
  QString platformName = QStringLiteral("linux");
  QString leakProbeAddress4;
  QString leakProbeAddress6;

  static BuildSettings compiled();
};

class ConfigFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The immutable build configuration.
class AppConfig {
 public:
  static AppConfig fromEnvironment(const QString& version = QStringLiteral("1.0.0"));
  // Throws ConfigFormatError("APP_ENV must be dev or prod").
  static AppConfig fromSettings(const BuildSettings& settings,
                                const QString& version = QStringLiteral("1.0.0"));

  AppEnvironment environment = AppEnvironment::prod;
  QStringList apiOrigins;
  QStringList directHosts;
  QString appKey;
  QString apiSecret;
  QString adChannel;
  QString directUrlPrimary;
  QString directUrlSecondary;
  QString appVersion = QStringLiteral("1.0.0");
  QString backendProfile = QStringLiteral("velmora-production");
  // Literal addresses the safety check's leak probes go to ("LEAK_PROBE_ADDRESS4" and "…6");
  // empty: that family is not probed.
  QString leakProbeAddress4;
  QString leakProbeAddress6;

  QString storageNamespace() const;
  QStringList missingConfiguration() const;

  bool operator==(const AppConfig&) const = default;

 private:
  QString platformName_ = QStringLiteral("linux");
};

// Splits a list setting at commas, trims the pieces and drops empty ones; order kept.
QStringList splitListSetting(const QString& text);
// Whether text is an https origin without user information, path, query or fragment.
bool isValidHttpsOrigin(const QString& text);

// The fixed object-storage host of the service's web assets.
QString assetStorageHost();

}  // namespace velmora
