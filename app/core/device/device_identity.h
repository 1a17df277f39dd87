#pragma once

#include <QtCore/QSize>
#include <QtCore/QString>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velmora {

class Preferences;
class Clock;

inline constexpr const char* kDeviceIdKey = "installation.device";

// Reads "installation.device", creating a v4 UUID when absent, and writes it back in every case.
QString ensureDeviceId(Preferences& prefs);

enum class NetworkType { wifi, cellular, unknown };
// The report's "network" text: "wifi", "mobile" or "unknown".
QString networkReportName(NetworkType type);
// The answer of the control channel's "network_type": anything unknown gives unknown.
NetworkType networkTypeFromAnswer(const QString& answer);

struct DeviceHardware {
  QString model;
  QString brand;
};
// Linux: the distribution's pretty name and its vendor, from os-release (at osReleasePath).
DeviceHardware readDeviceHardware(const QString& osReleasePath = QStringLiteral("/etc/os-release"));

struct DeviceReport {
  QString platform;
  QString osVersion;
  QString appVersion;
  QString deviceModel;
  QString brand;
  int screenWidth = 0;
  int screenHeight = 0;
  QString language;
  QString timezone;
  NetworkType network = NetworkType::unknown;

  nlohmann::ordered_json toJson() const;
};

QString deviceReportKey(const QString& storageNamespace, const QString& accountId,
                        const QString& appVersion);

inline constexpr qint64 kDeviceReportIntervalMs = 86'400'000;

// What one device-registration run needs; every piece is replaceable in tests.
struct DeviceRegistrationContext {
  std::optional<QString> accountId;  // none while signed out
  QString storageNamespace;
  QString appVersion;
  QString platform;
  QString osVersion;
  // The main view's logical size, read just before sending (the window may still be resized
  // while the report waits); empty when there is no view.
  std::function<QSize()> screenSize;
  QString language;
  QString timezone;
  Preferences* prefs = nullptr;
  Clock* clock = nullptr;
  std::function<int()> sessionEpoch;
  std::function<bool()> cancelled;
  std::function<DeviceHardware()> hardware;
  std::function<QCoro::Task<NetworkType>()> networkType;  // given 2 s on the clock
  std::function<QCoro::Task<void>(nlohmann::ordered_json)> send;
};

// Reports the device at most once a day per account and app version. Returns whether it sent.
// A failed send throws and leaves the stored time unchanged.
QCoro::Task<bool> runDeviceRegistration(DeviceRegistrationContext ctx);

}  // namespace velmora
