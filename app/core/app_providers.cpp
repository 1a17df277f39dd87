/*
 * Defines graph entries of the application core, most as small default factories, plus the theme
 * controller. The preference store and the device id have no usable default: their factories
 * throw, so real values must be supplied before anything reads them, the theme entry included.
 * Connectivity runs one way: Qt's reachability feeds a stream, and the offline entry combines its
 * latest value with the service's reachability flag.
 */
#include "core/app_providers.h"

#include <QtNetwork/QNetworkInformation>

#include "core/platform/connectivity.h"
#include "core/storage/preferences.h"
#include "core/util/clock.h"

namespace velmora {

QString themeModeName(ThemeMode mode) {
  switch (mode) {
    case ThemeMode::light:
      return QStringLiteral("light");
    case ThemeMode::dark:
      return QStringLiteral("dark");
    case ThemeMode::system:
      break;
  }
  return QStringLiteral("system");
}

ThemeMode themeModeFromName(const QString& text) {
  // Comparing with themeModeName keeps reading and writing in step. The match is case-sensitive,
  // so a stored "Dark" reads as system.
  for (auto mode : {ThemeMode::system, ThemeMode::light, ThemeMode::dark}) {
    if (themeModeName(mode) == text) return mode;
  }
  return ThemeMode::system;
}

// The base class is initialised before prefs_, so prefs is still filled when the theme is read and
// is moved from only afterwards. A missing entry matches no name and gives system.
ThemeController::ThemeController(std::shared_ptr<Preferences> prefs)
    : StateNotifier<ThemeMode>(
          themeModeFromName(prefs->getString(QStringLiteral("theme")).value_or(QString()))),
      prefs_(std::move(prefs)) {}

void ThemeController::set(ThemeMode mode) {
  setState(mode);
  // Stores the name rather than the enumerator's number, so reordering ThemeMode does not change
  // what a stored setting means. The key must stay the one the constructor reads.
  prefs_->setString(QStringLiteral("theme"), themeModeName(mode));
}

const Value<AppConfig> configProvider("configProvider",
                                      [](Ref&) { return AppConfig::fromEnvironment(); });

const Value<std::shared_ptr<Preferences>> preferencesProvider(
    "preferencesProvider", [](Ref&) -> std::shared_ptr<Preferences> {
      throw StateError("Preferences must be initialized");
    });

const Value<QString> deviceIdProvider("deviceIdProvider", [](Ref&) -> QString {
  throw StateError("Device ID must be initialized");
});

const Mutable<std::optional<QString>> installationIdProvider("installationIdProvider", [](Ref&) {
  return std::optional<QString>();
});
const Mutable<bool> launchIntroCompleteProvider("launchIntroCompleteProvider",
                                                [](Ref&) { return true; });
const Mutable<bool> apiReachableProvider("apiReachableProvider", [](Ref&) { return true; });
const Mutable<int> sessionEpochProvider("sessionEpochProvider", [](Ref&) { return 0; });
const Value<LatencyBusyFlag> latencyBusyFlagProvider("latencyBusyFlagProvider", [](Ref&) {
  // Both closures own the same heap bool, so get sees what set wrote, through copies of the flag
  // as well.
  auto busy = std::make_shared<bool>(false);
  LatencyBusyFlag flag;
  flag.get = [busy] { return *busy; };
  flag.set = [busy](bool value) { *busy = value; };
  return flag;
});

const Controller<ThemeController> themeProvider("themeProvider", [](Ref& ref) {
  return std::make_shared<ThemeController>(ref.watch(preferencesProvider));
});

// The desktop host answers no control channel, so the type is always unknown here.
const Value<std::function<QCoro::Task<NetworkType>()>> networkTypeProvider(
    "networkTypeProvider", [](Ref&) {
      return std::function<QCoro::Task<NetworkType>()>(
          []() -> QCoro::Task<NetworkType> { co_return NetworkType::unknown; });
    });

const Value<bool> developmentBannerVisibleProvider("developmentBannerVisibleProvider",
                                                   [](Ref&) { return true; });

const Value<std::function<DeviceHardware()>> deviceHardwareProvider(
    "deviceHardwareProvider",
    [](Ref&) { return std::function<DeviceHardware()>([] { return readDeviceHardware(); }); });

const Value<std::function<QSize()>> mainViewSizeProvider("mainViewSizeProvider", [](Ref&) {
  // QSize() is -1 by -1, so a reader has to test isEmpty() rather than compare with zero.
  return std::function<QSize()>([] { return QSize(); });
});

namespace {
// An empty result means unknown: no backend is loaded, or the backend cannot tell. Every state but
// Disconnected counts as online, so Local or Site gives true.
std::optional<bool> systemReportsNetwork() {
  auto* info = QNetworkInformation::instance();
  if (!info) return std::nullopt;
  const auto r = info->reachability();
  if (r == QNetworkInformation::Reachability::Unknown) return std::nullopt;
  return r != QNetworkInformation::Reachability::Disconnected;
}
}  // namespace

const Stream<bool> systemOnlineProvider("systemOnlineProvider", [](Ref& ref, Emitter<bool> sink) {
  if (!QNetworkInformation::instance())
    QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability);
  auto* info = QNetworkInformation::instance();
  if (!info) return;  // no backend: the state stays unknown and only the service decides
  // The signal reports only later changes, so the present state is sent first.
  if (auto now = systemReportsNetwork()) sink(*now);
  // A change to Unknown sends nothing, so the last known value stands.
  auto conn = QObject::connect(info, &QNetworkInformation::reachabilityChanged, info, [sink] {
    if (auto now = systemReportsNetwork()) sink(*now);
  });
  // info is a process-wide object that can outlive this entry; without the disconnect it would go
  // on calling sink.
  ref.onDispose([conn] { QObject::disconnect(conn); });
});

const Value<bool> offlineProvider("offlineProvider", [](Ref& ref) {
  const auto system = ref.watch(systemOnlineProvider);
  // Stays empty while the stream has no data, so computeOffline can tell an unknown state from a
  // disconnected one.
  const std::optional<bool> online =
      system.hasData() ? std::optional<bool>(*system.data) : std::nullopt;
  return computeOffline(online, ref.watch(apiReachableProvider));
});

const Value<bool> widgetSyncSupportedProvider("widgetSyncSupportedProvider",
                                              [](Ref&) { return false; });
const Value<WidgetSink> widgetSinkProvider("widgetSinkProvider", [](Ref&) {
  return WidgetSink([](const QVariantMap&) -> QCoro::Task<bool> { co_return false; });
});
// Desktop has no home-screen tiles: the feed stays inert.
const Value<bool> widgetSyncProvider("widgetSyncProvider", [](Ref& ref) {
  return ref.watch(widgetSyncSupportedProvider);
});

const Value<std::shared_ptr<Clock>> clockProvider("clockProvider",
                                                  [](Ref&) -> std::shared_ptr<Clock> {
                                                    return std::make_shared<SystemClock>();
                                                  });

}  // namespace velmora
