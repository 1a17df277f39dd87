/*
 * Defines the graph entries that join the service client, the token store and the session. The
 * client is built from configuration, token store and device id, the repository wraps the client,
 * and the session controller takes both. Control also runs back up: the client's callbacks read
 * the epoch and end the session through the graph when called, not when built, which keeps the two
 * entries from needing each other during construction. Resources and device registration watch the
 * session and start again when its state changes.
 */
#include "core/session_providers.h"

#include <QtCore/QLocale>
#include <QtCore/QSysInfo>
#include <QtCore/QTimeZone>

#include <velmora/build_settings.h>

#include "core/app_providers.h"
#include "core/device/device_identity.h"
#include "core/network/nebrin_api_client.h"
#include "core/storage/preferences.h"
#include "core/storage/secure_token_store.h"
#include "core/util/clock.h"

namespace velmora {

QString operatingSystemVersion() {
  return QSysInfo::prettyProductName() + QLatin1Char(' ') + QSysInfo::kernelVersion();
}

namespace {
// Filled during static initialisation, read only when the graph builds the entries below.
SessionTunnelLink& tunnelLink() {
  // A function-local static is constructed on the first call, so another source file's static
  // initialiser can link the tunnel whatever the initialisation order.
  static SessionTunnelLink link;
  return link;
}
}  // namespace

bool linkSessionTunnel(SessionTunnelLink link) {
  // A later link replaces the earlier one, but the graph does not track this object: an entry
  // already built keeps what it took from it.
  tunnelLink() = std::move(link);
  return true;
}

const Value<std::shared_ptr<TokenStore>> tokenStoreProvider(
    "tokenStoreProvider", [](Ref& ref) -> std::shared_ptr<TokenStore> {
      // The key follows the configuration: namespace "abc" gives "abc.token". A rebuild makes a
      // new store pointer, which compares unequal to the old one, so the watching client is
      // rebuilt too.
      return std::make_shared<SecureTokenStore>(ref.watch(configProvider).storageNamespace() +
                                                QString::fromLatin1(".token"));
    });

const Value<std::function<bool()>> usesLocalProxyProvider("usesLocalProxyProvider", [](Ref& ref) {
  Graph& g = ref.graph();
  auto viaTunnel = tunnelLink().usesLocalProxy;
  if (!viaTunnel) return std::function<bool()>([] { return false; });
  return std::function<bool()>([&g, viaTunnel] { return viaTunnel(g); });
});

// QLocale() is evaluated per call, so a later QLocale::setDefault shows without a rebuild. The
// form is "en_US", with an underscore.
const Value<std::function<QString()>> languageTagProvider("languageTagProvider", [](Ref&) {
  return std::function<QString()>([] { return QLocale().name(); });
});

const Value<SessionTunnelHooks> sessionTunnelHooksProvider("sessionTunnelHooksProvider",
                                                           [](Ref& ref) {
                                                             const auto& hooks = tunnelLink().hooks;
                                                             return hooks ? hooks(ref.graph())
                                                                          : SessionTunnelHooks{};
                                                           });

const Value<std::function<QCoro::Task<std::optional<QString>>()>> attributionProvider(
    "attributionProvider", [](Ref&) {
      return std::function<QCoro::Task<std::optional<QString>>()>(
          []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; });
    });

const Value<std::shared_ptr<ApiClient>> apiProvider(
    "apiProvider", [](Ref& ref) -> std::shared_ptr<ApiClient> {
      Graph& g = ref.graph();
      // The client can outlive this build (a request still running): every callback checks.
      const std::weak_ptr<int> alive = ref.token();
      NebrinApiClientOptions o;
      // These three are watched, so a change in one replaces the client. The clock below is only
      // read and never causes that.
      o.config = ref.watch(configProvider);
      o.tokens = ref.watch(tokenStoreProvider);
      o.deviceId = ref.watch(deviceIdProvider);
      o.platform = QString::fromUtf8(build::kPlatformName);
      o.osVersion = operatingSystemVersion();
      o.clock = ref.read(clockProvider);
      // Read per call, so an id set later by the session reaches the client without a rebuild.
      o.installationId = [&g, alive]() -> std::optional<QString> {
        return alive.expired() ? std::nullopt : g.read(installationIdProvider);
      };
      o.languageTag = [&g, alive]() -> QString {
        return alive.expired() ? QString() : g.read(languageTagProvider)();
      };
      // A replaced build answers -1 instead of the current epoch.
      o.sessionEpoch = [&g, alive] { return alive.expired() ? -1 : g.read(sessionEpochProvider); };
      o.reportReachable = [&g, alive](bool v) {
        if (!alive.expired()) g.set(apiReachableProvider, v);
      };
      o.endSession = [&g, alive]() -> QCoro::Task<void> {
        if (alive.expired()) co_return;
        // Looked up only here: reading the session while this factory runs would build it, ask for
        // this unfinished entry again and throw StateError. The local pointer keeps the controller
        // alive across the wait.
        auto session = g.controller(sessionProvider);
        co_await session->expire();
      };
      o.transportFactory = [&g, alive]() {
        const bool viaProxy = !alive.expired() && g.read(usesLocalProxyProvider)();
        return createDesktopHttpClient(viaProxy);
      };
      auto client = std::make_shared<NebrinApiClient>(std::move(o));
      // On a rebuild this runs after the new client is in place and the old token has expired, so
      // callbacks made during close() take their expired branch.
      ref.onDispose([client] { client->close(); });
      return client;
    });

const Value<std::shared_ptr<BusinessRepository>> repositoryProvider(
    "repositoryProvider",
    [](Ref& ref) { return std::make_shared<BusinessRepository>(ref.watch(apiProvider)); });

// Dependencies are read, not watched, so their changes do not recreate the controller and drop its
// state.
const Controller<SessionController> sessionProvider("sessionProvider", [](Ref& ref) {
  Graph& g = ref.graph();
  SessionDeps d;
  d.api = ref.read(apiProvider);
  d.repository = ref.read(repositoryProvider);
  d.tokens = ref.read(tokenStoreProvider);
  d.prefs = ref.read(preferencesProvider);
  d.storageNamespace = ref.read(configProvider).storageNamespace();
  d.epoch = [&g] { return g.read(sessionEpochProvider); };
  // The number only grows: 4 becomes 5, and the epoch callbacks of the client and of device
  // registration, which read it per call, then see 5.
  d.bumpEpoch = [&g] { g.set(sessionEpochProvider, g.read(sessionEpochProvider) + 1); };
  d.tunnel = [&g] { return g.read(sessionTunnelHooksProvider); };
  d.attribution = ref.read(attributionProvider);
  d.setInstallationId = [&g](QString id) {
    g.set(installationIdProvider, std::optional<QString>(std::move(id)));
  };
  return SessionController::create(std::move(d));
});

const AsyncFamily<Json, QString> resourceProvider(
    "resourceProvider", [](Ref& ref, const QString& name) -> QCoro::Task<Json> {
      const auto session = ref.watch(sessionProvider);
      // The outer optional says a state has arrived, the inner one whether there is an account.
      // Data holding an empty inner optional means signed out; a loading state counts as signed
      // out even if it keeps earlier data.
      const bool signedIn = session.hasData() && session.data && session.data->has_value();
      auto repository = ref.watch(repositoryProvider);
      // The lambda captures nothing and takes parameters because those are copied into the
      // coroutine frame. Captures, or the reference to name, could be gone after the first
      // suspension.
      return [](bool signedIn, std::shared_ptr<BusinessRepository> repo,
                QString name) -> QCoro::Task<Json> {
        if (!signedIn) co_return Json();
        auto result_ = co_await repo->fetch(name);
        co_return result_;
      }(signedIn, std::move(repository), name);
    });

const Async<bool> deviceRegistrationProvider(
    "deviceRegistrationProvider",
    [](Ref& ref) -> QCoro::Task<bool> {
      Graph& g = ref.graph();
      const auto session = ref.watch(sessionProvider);
      DeviceRegistrationContext ctx;
      // Without an account accountId stays at its default, and registration still runs.
      if (session.hasData() && session.data && session.data->has_value()) {
        ctx.accountId = (*session.data)->id;
      }
      const AppConfig config = ref.read(configProvider);
      ctx.storageNamespace = config.storageNamespace();
      ctx.appVersion = config.appVersion;
      ctx.platform = QString::fromUtf8(build::kPlatformName);
      ctx.osVersion = operatingSystemVersion();
      // Taken from the system locale, so unlike languageTagProvider it ignores
      // QLocale::setDefault.
      ctx.language = QLocale::system().bcp47Name();
      ctx.timezone = QString::fromUtf8(QTimeZone::systemTimeZoneId());
      auto prefs = ref.read(preferencesProvider);
      auto clock = ref.read(clockProvider);
      auto repository = ref.read(repositoryProvider);
      // Raw pointers, taken before the shared pointers are moved away below; moving those does not
      // change the objects' addresses.
      ctx.prefs = prefs.get();
      ctx.clock = clock.get();
      const std::weak_ptr<int> alive = ref.token();
      ctx.sessionEpoch = [&g, alive] {
        return alive.expired() ? -1 : g.read(sessionEpochProvider);
      };
      // Turns true once a session change rebuilds this entry or its last watcher leaves, since the
      // entry is auto-disposed.
      ctx.cancelled = [alive] { return alive.expired(); };
      ctx.hardware = ref.read(deviceHardwareProvider);
      ctx.screenSize = ref.read(mainViewSizeProvider);
      ctx.networkType = ref.read(networkTypeProvider);
      ctx.send = [repository](nlohmann::ordered_json report) -> QCoro::Task<void> {
        co_await repository->action(QString::fromLatin1("report_device"), std::move(report));
      };
      // prefs and clock are kept alive by the frame below.
      return [](DeviceRegistrationContext ctx, std::shared_ptr<Preferences>,
                std::shared_ptr<Clock>) -> QCoro::Task<bool> {
        auto result_ = co_await runDeviceRegistration(std::move(ctx));
        co_return result_;
      }(std::move(ctx), std::move(prefs), std::move(clock));
    },
    true);

}  // namespace velmora
