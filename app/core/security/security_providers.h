#pragma once

// Graph entries of the network safety check, of smart auto-connect, and of the helper's firewall
// that the check and the settings screen talk to.

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "core/security/auto_connect.h"
#include "core/security/security_check.h"
#include "core/security/security_check_controller.h"
#include "core/security/trace_client.h"
#include "core/util/graph.h"
#include "core/vpn/desktop/tunnel_firewall.h"

namespace velmora {

// The trace function over its own client (the compiled trace addresses), closed on disposal.
extern const Value<TraceFetcher> traceFetcherProvider;
// The type of the network behind the default route (Linux: /proc and /sys).
extern const Value<std::function<QCoro::Task<NetworkType>()>> networkTypeReaderProvider;
// Whether the system-wide tunnel's routes and DNS are in place; none where it cannot be told.
extern const Value<std::function<QCoro::Task<std::optional<TunnelSetup>>()>>
    tunnelSetupReaderProvider;

// The helper's firewall: the engine when it has one (the desktop engine), else none.
extern const Value<std::shared_ptr<desktop::TunnelFirewall>> tunnelFirewallProvider;
// Sends the safety check's leak probes off the event loop (Linux; elsewhere nothing is sent).
extern const Value<LeakProber> leakProberProvider;

// The control channel; in the desktop programs nothing answers it.
extern const Value<ControlChannelCall> controlChannelProvider;
extern const Value<std::shared_ptr<AutoConnectChannel>> autoConnectChannelProvider;
// Auto-connect needs a native tunnel service that starts the tunnel by itself; the desktop
// programs (Windows and Linux) have none, so it is false there.
extern const Value<bool> autoConnectSupportedProvider;

// Created when a screen first listens, disposed when none listens any more.
extern const Controller<SecurityCheckController> securityCheckProvider;

}  // namespace velmora
