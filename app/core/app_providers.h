#pragma once

// Graph entries of the application core: configuration, preferences, identity, connectivity,
// theme. Other areas declare their entries next to their own code.

#include <QtCore/QObject>
#include <QtCore/QString>
#include <functional>
#include <memory>
#include <optional>

#include "core/config/app_config.h"
#include "core/device/device_identity.h"
#include "core/util/graph.h"

namespace velmora {

class Preferences;
class Clock;

enum class ThemeMode { system, light, dark };
QString themeModeName(ThemeMode mode);
// The mode whose name equals text, tried in the order system, light, dark; else system.
ThemeMode themeModeFromName(const QString& text);

class ThemeController : public QObject, public StateNotifier<ThemeMode> {
  Q_OBJECT
 public:
  explicit ThemeController(std::shared_ptr<Preferences> prefs);
  void set(ThemeMode mode);

 private:
  std::shared_ptr<Preferences> prefs_;
};

// The home-screen snapshot feed; inert where the platform has no tiles.
using WidgetSink = std::function<QCoro::Task<bool>(const QVariantMap& snapshot)>;

extern const Value<AppConfig> configProvider;
extern const Value<std::shared_ptr<Preferences>> preferencesProvider;
extern const Value<QString> deviceIdProvider;
extern const Mutable<std::optional<QString>> installationIdProvider;
extern const Mutable<bool> launchIntroCompleteProvider;
extern const Mutable<bool> apiReachableProvider;
extern const Mutable<int> sessionEpochProvider;
// Whether the connection awaits a latency reading. Screens show it: the screen kit points this at
// its own entry at start-up; without that the connection keeps the flag to itself.
struct LatencyBusyFlag {
  std::function<bool()> get;
  std::function<void(bool)> set;
};
extern const Value<LatencyBusyFlag> latencyBusyFlagProvider;
extern const Controller<ThemeController> themeProvider;
extern const Value<std::function<QCoro::Task<NetworkType>()>> networkTypeProvider;
extern const Value<bool> developmentBannerVisibleProvider;
extern const Value<std::function<DeviceHardware()>> deviceHardwareProvider;
// The main view's size in logical pixels for the device report; empty until start-up gives the
// window's.
extern const Value<std::function<QSize()>> mainViewSizeProvider;
extern const Stream<bool> systemOnlineProvider;
extern const Value<bool> offlineProvider;
extern const Value<bool> widgetSyncSupportedProvider;
extern const Value<WidgetSink> widgetSinkProvider;
extern const Value<bool> widgetSyncProvider;
// The injectable clock every timer and "now" goes through.
extern const Value<std::shared_ptr<Clock>> clockProvider;

}  // namespace velmora
