#pragma once

// Graph entries of the engine, the connection controller and membership gating.

#include <memory>
#include <optional>

#include "core/util/graph.h"
#include "core/vpn/connection_controller.h"
#include "core/vpn/membership_gating.h"
#include "core/vpn/tunnel_guard.h"
#include "core/vpn/vpn_engine.h"

namespace velmora {

// The engine this platform runs; engineProvider creates it once and disposes it with the graph.
std::shared_ptr<VpnEngine> createPlatformEngine(Ref& ref);

extern const Value<std::shared_ptr<VpnEngine>> engineProvider;
// Value: the published TunnelState.
extern const Controller<ConnectionController> connectionProvider;
// Rebuilt (closed) whenever the session epoch changes.
extern const Controller<MembershipPromptGate> membershipPromptOpenProvider;
// Reset to none whenever the session epoch changes.
extern const Controller<MembershipEntryController> membershipEntryProvider;

// The engine's hold on traffic outside this process; null where the engine has none.
extern const Value<std::shared_ptr<TunnelGuard>> tunnelGuardProvider;
// Value: traffic is blocked after the tunnel dropped, and no tunnel of ours is up.
extern const Controller<BlockedTrafficController> blockedTrafficProvider;

// Whether the engine's local proxy carries traffic; false before the engine exists.
bool engineUsesLocalProxy(Graph& graph);

}  // namespace velmora
