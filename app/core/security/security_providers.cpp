/*
 * Wires the safety check and the auto-connect channel into the dependency graph. The check's
 * controller receives callbacks instead of values, and each callback looks its provider up when a
 * run asks for it. The network and tunnel readers are themselves stored as functions, so the
 * system is inspected anew on each call, not once when the entry is built. As wired here,
 * auto-connect is unsupported and its control channel answers no method.
 */
#include "core/security/security_providers.h"

#include "core/security/system_network.h"
#include "core/vpn/connection_providers.h"
#include "core/vpn/vpn_providers.h"

namespace velmora {

namespace {

// The channel is taken by value so the coroutine frame keeps it alive while waiting. A failed read
// passes through as an exception, which the controller turns into false.
QCoro::Task<bool> autoConnectEnabled(std::shared_ptr<AutoConnectChannel> channel) {
  const AutoConnectSettings settings = co_await channel->get();
  co_return settings.enabled;
}

}  // namespace

const Value<TraceFetcher> traceFetcherProvider("traceFetcherProvider", [](Ref& ref) {
  auto client = std::make_shared<TraceClient>(createDesktopHttpClient(false, kTraceLimits),
                                              TraceUrls::compiled());
  // The closure shares ownership, so the client still exists when the entry is disposed and can be
  // closed then.
  ref.onDispose([client] { client->close(); });
  return client->fetcher();
});

const Value<std::function<QCoro::Task<NetworkType>()>> networkTypeReaderProvider(
    "networkTypeReaderProvider", [](Ref&) {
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
            // No answer means "cannot tell", which judge() does not hold against the tunnel.
            co_return std::nullopt;
#endif
          });
    });

const Value<ControlChannelCall> controlChannelProvider("controlChannelProvider", [](Ref&) {
  return ControlChannelCall(
      [](std::string, ChannelValue) -> QCoro::Task<std::optional<ChannelValue>> {
        // Having no value is the not-implemented answer, which AutoConnectChannel::call() turns
        // into an "unsupportedOperation" failure.
        co_return std::nullopt;
      });
});

const Value<std::shared_ptr<AutoConnectChannel>> autoConnectChannelProvider(
    "autoConnectChannelProvider", [](Ref& ref) {
      return std::make_shared<AutoConnectChannel>(ref.watch(controlChannelProvider));
    });

// While this is false, a run never asks the channel for the flag, and judge() gives no
// auto-connect warning on Wi-Fi.
const Value<bool> autoConnectSupportedProvider("autoConnectSupportedProvider",
                                               [](Ref&) { return false; });

const Controller<SecurityCheckController> securityCheckProvider(
    "securityCheckProvider",
    [](Ref& ref) {
      // The callbacks run long after this builder has returned, so they capture the graph and not
      // ref. The graph must therefore outlive the controller's use of them.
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
      auto controller = std::make_shared<SecurityCheckController>(std::move(d));
      // A run still waiting at that moment then finishes without publishing.
      ref.onDispose([controller] { controller->dispose(); });
      return controller;
    },
    true);

}  // namespace velmora
