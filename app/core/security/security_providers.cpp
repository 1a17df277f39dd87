/*
 * Builds the safety check's dependencies as graph entries and joins them into one controller.
 * Platform differences are settled here at compile time: outside Linux the readers give unknown or
 * nothing and no probes are sent. securityCheckProvider wraps most entries in callbacks that read
 * the graph at each call, so a run sees the values of its own moment; the prober and the probe
 * addresses are fixed when the controller is built.
 */
#include "core/security/security_providers.h"

#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include "core/app_providers.h"
#include "core/security/system_network.h"
#include "core/vpn/connection_providers.h"
#include "core/vpn/vpn_providers.h"

namespace velmora {

namespace {

// channel is held by value so that it outlives the await. A failure passes through here; the
// controller's orElse turns it into false.
QCoro::Task<bool> autoConnectEnabled(std::shared_ptr<AutoConnectChannel> channel) {
  const AutoConnectSettings settings = co_await channel->get();
  co_return settings.enabled;
}

QCoro::Task<std::optional<desktop::HelperTunnelStatus>> firewallStatusOf(
    std::shared_ptr<desktop::TunnelFirewall> firewall) {
  // No firewall looks to the controller like no helper: no status, and so no leak test.
  if (!firewall) co_return std::nullopt;
  auto asking = firewall->firewallStatus();
  co_return co_await std::move(asking);
}

}  // namespace

const Value<TraceFetcher> traceFetcherProvider("traceFetcherProvider", [](Ref& ref) {
  auto client = std::make_shared<TraceClient>(createDesktopHttpClient(false, kTraceLimits),
                                              TraceUrls::compiled());
  ref.onDispose([client] { client->close(); });
  return client->fetcher();
});

const Value<std::function<QCoro::Task<NetworkType>()>> networkTypeReaderProvider(
    "networkTypeReaderProvider", [](Ref&) {
      // The lambda captures nothing, so its coroutine does not depend on the function object
      // staying alive.
      return std::function<QCoro::Task<NetworkType>()>([]() -> QCoro::Task<NetworkType> {
#ifdef Q_OS_LINUX
        co_return readNetworkType(realSystemFiles());
#else
        co_return NetworkType::unknown;
#endif
      });
    });

const Value<std::function<QCoro::Task<std::optional<TunnelSetup>>()>> tunnelSetupReaderProvider(
    "tunnelSetupReaderProvider", [](Ref&) {
      return std::function<QCoro::Task<std::optional<TunnelSetup>>()>(
          []() -> QCoro::Task<std::optional<TunnelSetup>> {
#ifdef Q_OS_LINUX
            co_return readTunnelSetup(realSystemFiles());
#else
            co_return std::nullopt;
#endif
          });
    });

const Value<std::shared_ptr<desktop::TunnelFirewall>> tunnelFirewallProvider(
    "tunnelFirewallProvider", [](Ref& ref) -> std::shared_ptr<desktop::TunnelFirewall> {
      // Null when the engine does not implement the firewall interface; otherwise it shares
      // ownership with the engine.
      return std::dynamic_pointer_cast<desktop::TunnelFirewall>(ref.read(engineProvider));
    });

const Value<LeakProber> leakProberProvider("leakProberProvider", [](Ref&) {
  return LeakProber([](desktop::LeakProbePlan plan) -> QCoro::Task<desktop::LeakProbeReport> {
#ifdef Q_OS_LINUX
    // The worker thread gets its own copy of the plan, so it does not depend on the coroutine's
    // parameter.
    auto future = QtConcurrent::run([plan] { return desktop::sendLeakProbes(plan); });
    co_return co_await std::move(future);
#else
    co_return desktop::LeakProbeReport{};
#endif
  });
});

const Value<ControlChannelCall> controlChannelProvider("controlChannelProvider", [](Ref&) {
  return ControlChannelCall(
      [](std::string, ChannelValue) -> QCoro::Task<std::optional<ChannelValue>> {
        co_return std::nullopt;
      });
});

const Value<std::shared_ptr<AutoConnectChannel>> autoConnectChannelProvider(
    "autoConnectChannelProvider", [](Ref& ref) {
      return std::make_shared<AutoConnectChannel>(ref.watch(controlChannelProvider));
    });

// While false, run does not ask the auto-connect channel and judge gives no Wi-Fi warning.
const Value<bool> autoConnectSupportedProvider("autoConnectSupportedProvider",
                                               [](Ref&) { return false; });

const Controller<SecurityCheckController> securityCheckProvider(
    "securityCheckProvider",
    [](Ref& ref) {
      // The callbacks run after this builder has returned, so they hold the graph and not ref; the
      // graph must outlive every call to them.
      Graph& g = ref.graph();
      SecurityCheckDeps d;
      d.tunnelState = [&g] { return g.read(connectionProvider); };
      d.traceFetcher = [&g] { return g.read(traceFetcherProvider); };
      d.autoConnectSupported = [&g] { return g.read(autoConnectSupportedProvider); };
      d.autoConnectEnabled = [&g] {
        return autoConnectEnabled(g.read(autoConnectChannelProvider));
      };
      d.networkType = [&g] { return g.read(networkTypeReaderProvider)(); };
      d.selectedLine = [&g] { return g.read(lineProvider); };
      d.tunnelSetup = [&g] { return g.read(tunnelSetupReaderProvider)(); };
      d.helperStatus = [&g] { return firewallStatusOf(g.read(tunnelFirewallProvider)); };
      d.leakProber = ref.read(leakProberProvider);
      const AppConfig config = ref.read(configProvider);
      d.probeAddress4 = config.leakProbeAddress4.toStdString();
      d.probeAddress6 = config.leakProbeAddress6.toStdString();
      auto controller = std::make_shared<SecurityCheckController>(std::move(d));
      // A run still waiting finds the flag set and publishes nothing.
      ref.onDispose([controller] { controller->dispose(); });
      return controller;
    },
    true);

}  // namespace velmora
