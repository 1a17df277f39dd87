/*
 * Wires the tunnel into the application graph. The engine is built from the clock, configuration,
 * helper launcher and preferences; the connection controller gets that engine plus a set of
 * closures that look up session, nodes, line and routing mode in the graph when they are called.
 * The guard and blocked-traffic entries are views on the same engine. A static initialiser at the
 * end hands the session layer its way to disconnect and to clear the line.
 */
#include "core/vpn/connection_providers.h"

#include "core/app_providers.h"
#include "core/config/app_config.h"
#include "core/network/business_repository.h"
#include "core/session_providers.h"
#include "core/vpn/desktop/desktop_vpn_engine.h"
#include "core/vpn/desktop/tunnel_helper_launcher.h"
#include "core/vpn/vpn_config_builder.h"
#include "core/vpn/vpn_providers.h"

namespace velmora {

namespace {

// A free coroutine rather than a capturing lambda: its parameters live in the coroutine frame, so
// the repository stays alive until the nodes have arrived.
QCoro::Task<std::vector<Json>> fetchNodes(std::shared_ptr<BusinessRepository> repository,
                                          std::optional<Line> line) {
  auto request = repository->nodes(std::move(line));
  auto nodes = co_await std::move(request);
  co_return nodes;
}

}  // namespace

std::shared_ptr<VpnEngine> createPlatformEngine(Ref& ref) {
  return desktop::makeDesktopVpnEngine(ref.read(clockProvider), ref.read(configProvider),
                                       ref.read(desktop::tunnelHelperLauncherProvider),
                                       ref.read(preferencesProvider));
}

const Value<std::shared_ptr<VpnEngine>> engineProvider("engineProvider",
                                                       [](Ref& ref) -> std::shared_ptr<VpnEngine> {
                                                         auto engine = createPlatformEngine(ref);
                                                         // The callback shares ownership, so the engine still
                                                         // exists when the graph disposes this entry.
                                                         ref.onDispose(
                                                             [engine] { engine->dispose(); });
                                                         return engine;
                                                       });

const Controller<ConnectionController> connectionProvider("connectionProvider", [](Ref& ref) {
  Graph& g = ref.graph();
  ConnectionDeps d;
  d.engine = ref.read(engineProvider);
  d.clock = ref.read(clockProvider);
  d.prefs = ref.read(preferencesProvider);
  d.storageNamespace = ref.read(configProvider).storageNamespace();
  // The closures from here on read through the graph at call time, so a sign-in or a new line is
  // seen without rebuilding the controller. They hold the graph by reference and may run only
  // while it lives.
  d.signedIn = [&g] { return signedInAccount(g.read(sessionProvider)).has_value(); };
  d.fetchNodes = [&g](std::optional<Line> line) {
    return fetchNodes(g.read(repositoryProvider), std::move(line));
  };
  d.buildConfig = [&g](const std::vector<Json>& nodes) {
    // Configuration and routing mode are read for each build, so a mode changed while connected
    // enters the next document that is built.
    const AppConfig config = g.read(configProvider);
    return VpnConfigBuilder().build(nodes, config, VpnConfigBuilder::directHostsFor(config),
                                    g.read(globalModeProvider));
  };
  d.connectionPreferences = [&g] { return g.read(connectionPreferencesProvider); };
  d.selectedLine = [&g] { return g.read(lineProvider); };
  d.setSelectedLine = [&g](std::optional<Line> line) {
    g.controller(lineProvider)->set(std::move(line));
  };
  const LatencyBusyFlag busy = ref.read(latencyBusyFlagProvider);
  d.latencyBusy = busy.get;
  d.setLatencyBusy = busy.set;
  d.resetTransport = [&g] {
    // The existence check keeps a transport reset from creating the service client merely to reset
    // it.
    if (g.exists(apiProvider)) g.read(apiProvider)->resetTransport();
  };
  auto controller = ConnectionController::create(std::move(d));
  ref.onDispose([controller] { controller->dispose(); });
  return controller;
});

const Value<std::shared_ptr<TunnelGuard>> tunnelGuardProvider(
    "tunnelGuardProvider", [](Ref& ref) -> std::shared_ptr<TunnelGuard> {
      // The cast gives null when the engine does not implement TunnelGuard, and that null is
      // passed on to BlockedTrafficController.
      return std::dynamic_pointer_cast<TunnelGuard>(ref.read(engineProvider));
    });

const Controller<BlockedTrafficController> blockedTrafficProvider(
    "blockedTrafficProvider", [](Ref& ref) {
      return std::make_shared<BlockedTrafficController>(ref.read(tunnelGuardProvider));
    });

const Controller<MembershipPromptGate> membershipPromptOpenProvider(
    "membershipPromptOpenProvider", [](Ref& ref) {
      // The value itself is not used; watching it is what makes the graph rebuild the gate.
      ref.watch(sessionEpochProvider);
      return std::make_shared<MembershipPromptGate>();
    });

const Controller<MembershipEntryController> membershipEntryProvider(
    "membershipEntryProvider", [](Ref& ref) {
      ref.watch(sessionEpochProvider);
      return std::make_shared<MembershipEntryController>();
    });

bool engineUsesLocalProxy(Graph& graph) {
  // Asking must not start anything: without this check the read below would create the engine. An
  // engine that is not a SingboxVpnEngine also answers false, through the null cast.
  if (!graph.exists(engineProvider)) return false;
  auto engine = std::dynamic_pointer_cast<SingboxVpnEngine>(graph.read(engineProvider));
  return engine && engine->usesLocalProxy();
}

namespace {
// The session sits below the tunnel and learns of it here; this file is linked whenever the
// connection controller is, so the link is made before any graph reads it.
[[maybe_unused]] const bool kSessionLinked = linkSessionTunnel(SessionTunnelLink{
    [](Graph& g) { return engineUsesLocalProxy(g); },
    [](Graph& g) {
      SessionTunnelHooks hooks;
      // The controller is looked up only when the hook runs, so making the hooks creates neither
      // it nor the engine.
      hooks.disconnect = [&g](bool report) {
        return g.controller(connectionProvider)->disconnect(report);
      };
      hooks.clearSelectedLine = [&g] { g.controller(lineProvider)->set(std::nullopt); };
      return hooks;
    }});
}  // namespace

}  // namespace velmora
