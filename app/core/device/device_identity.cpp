#include "core/device/device_identity.h"

#include <QtCore/QFile>
#include <QtCore/QUuid>
#include <algorithm>

#include "core/storage/preferences.h"
#include "core/util/async.h"
#include "core/util/clock.h"

namespace velmora {

QString ensureDeviceId(Preferences& prefs) {
  auto id = prefs.getString(QString::fromLatin1(kDeviceIdKey)).value_or(QString());
  // A stored empty text counts as missing. The id is written back on every call, including when it
  // was found.
  if (id.isEmpty()) id = QUuid::createUuid().toString(QUuid::WithoutBraces);
  prefs.setString(QString::fromLatin1(kDeviceIdKey), id);
  return id;
}

QString networkReportName(NetworkType type) {
  switch (type) {
    case NetworkType::wifi:
      return QStringLiteral("wifi");
    case NetworkType::cellular:
      // Reports say "mobile" where networkTypeFromAnswer expects "cellular", so the two sets of
      // names are not interchangeable.
      return QStringLiteral("mobile");
    case NetworkType::unknown:
      break;
  }
  return QStringLiteral("unknown");
}

NetworkType networkTypeFromAnswer(const QString& answer) {
  if (answer == QLatin1String("wifi")) return NetworkType::wifi;
  if (answer == QLatin1String("cellular")) return NetworkType::cellular;
  return NetworkType::unknown;
}

DeviceHardware readDeviceHardware(const QString& osReleasePath) {
  DeviceHardware hw;
  QFile file(osReleasePath);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return hw;
  QString name;
  QString vendor;
  // Removes one matching pair of quotes: "Debian" loses them, while a text with a quote at one end
  // only is kept as it is.
  const auto unquote = [](QString v) {
    v = v.trimmed();
    if (v.size() >= 2 && (v.front() == QLatin1Char('"') || v.front() == QLatin1Char('\'')) &&
        v.back() == v.front()) {
      v = v.mid(1, v.size() - 2);
    }
    return v;
  };
  while (!file.atEnd()) {
    const QString line = QString::fromUtf8(file.readLine()).trimmed();
    const int eq = line.indexOf(QLatin1Char('='));
    // Skips lines without an equals sign and lines with nothing before it. The split is at the
    // first one, so later equals signs stay in the value.
    if (eq <= 0) continue;
    const QString key = line.left(eq);
    const QString value = unquote(line.mid(eq + 1));
    if (key == QLatin1String("PRETTY_NAME")) hw.model = value;
    if (key == QLatin1String("VENDOR_NAME")) vendor = value;
    if (key == QLatin1String("NAME")) name = value;
  }
  // Older os-release files have no vendor line: the first word of the name is the vendor.
  hw.brand = !vendor.isEmpty() ? vendor : name.section(QLatin1Char(' '), 0, 0);
  return hw;
}

nlohmann::ordered_json DeviceReport::toJson() const {
  nlohmann::ordered_json j;
  j["platform"] = platform.toStdString();
  j["osVersion"] = osVersion.toStdString();
  j["appVersion"] = appVersion.toStdString();
  j["deviceModel"] = deviceModel.toStdString();
  j["brand"] = brand.toStdString();
  j["screenWidth"] = screenWidth;
  j["screenHeight"] = screenHeight;
  j["language"] = language.toStdString();
  j["timezone"] = timezone.toStdString();
  j["network"] = networkReportName(network).toStdString();
  return j;
}

QString deviceReportKey(const QString& ns, const QString& accountId, const QString& appVersion) {
  return ns + QLatin1Char('.') + accountId + QStringLiteral(".deviceReport.") + appVersion;
}

QCoro::Task<bool> runDeviceRegistration(DeviceRegistrationContext ctx) {
  if (!ctx.accountId) co_return false;
  const int epoch = ctx.sessionEpoch();
  const QString key = deviceReportKey(ctx.storageNamespace, *ctx.accountId, ctx.appVersion);
  const qint64 last = ctx.prefs->getInt(key).value_or(0);
  const qint64 now = ctx.clock->nowMs();
  if (now - last < kDeviceReportIntervalMs) co_return false;

  const DeviceHardware hw = ctx.hardware ? ctx.hardware() : DeviceHardware{};
  NetworkType network = NetworkType::unknown;
  if (ctx.networkType) {
    network = co_await withTimeLimit(*ctx.clock, ctx.networkType(), 2000, NetworkType::unknown);
  }
  if (ctx.cancelled() || ctx.sessionEpoch() != epoch) co_return false;

  const QSize screen = ctx.screenSize ? ctx.screenSize() : QSize();
  DeviceReport report{ctx.platform,
                      ctx.osVersion,
                      ctx.appVersion,
                      hw.model,
                      hw.brand,
                      std::max(0, screen.width()),
                      std::max(0, screen.height()),
                      ctx.language,
                      ctx.timezone,
                      network};
  co_await ctx.send(report.toJson());
  if (ctx.cancelled() || ctx.sessionEpoch() != epoch) co_return false;
  ctx.prefs->setInt(key, now);
  co_return true;
}

}  // namespace velmora
