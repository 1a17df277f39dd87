#pragma once

// Runs the network safety check: reads the tunnel state once at the start, gathers the traces,
// the network type, the auto-connect flag and the tunnel's setup together, and publishes the
// verdicts and their score. One run at a time; nothing is published once disposed.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/models/line.h"
#include "core/security/security_check.h"
#include "core/security/trace_client.h"
#include "core/util/graph.h"
#include "core/vpn/desktop/portable/desktop_tun_types.h"
#include "core/vpn/desktop/portable/leak_probe.h"
#include "core/vpn/tunnel_state.h"

namespace velmora {

struct SecurityCheckState {
  bool running = false;
  std::optional<std::vector<CheckItem>> items;
  std::optional<int> score;
  bool operator==(const SecurityCheckState&) const = default;
};

// Sends the leak probes of a plan (off the event loop); never fails.
using LeakProber = std::function<QCoro::Task<desktop::LeakProbeReport>(desktop::LeakProbePlan)>;

struct SecurityCheckDeps {
  std::function<TunnelState()> tunnelState;
  std::function<TraceFetcher()> traceFetcher;
  std::function<bool()> autoConnectSupported;
  // Throws when it cannot be read (counts as not enabled).
  std::function<QCoro::Task<bool>()> autoConnectEnabled;
  std::function<QCoro::Task<NetworkType>()> networkType;
  std::function<std::optional<Line>()> selectedLine;
  // The system-wide tunnel's routes and DNS; none where the platform cannot tell.
  std::function<QCoro::Task<std::optional<TunnelSetup>>()> tunnelSetup;
  // The helper's report ("tun.status"); none without a helper to ask.
  std::function<QCoro::Task<std::optional<desktop::HelperTunnelStatus>>()> helperStatus;
  // Empty: no leak test.
  LeakProber leakProber;
  // Where the probes go (literal addresses; an empty one leaves its family out).
  std::string probeAddress4;
  std::string probeAddress6;
};

// The leak probes for what the helper reported: bound to its uplinks, and the normal way
// wherever routing does not hand them to its tunnel device.
desktop::LeakProbePlan leakProbePlan(const desktop::HelperTunnelStatus& status,
                                     const std::string& address4, const std::string& address6);

class SecurityCheckController : public StateNotifier<SecurityCheckState>,
                                public std::enable_shared_from_this<SecurityCheckController> {
 public:
  explicit SecurityCheckController(SecurityCheckDeps deps);

  // Never fails; returns at once while a run is in progress.
  QCoro::Task<void> run();
  // Later results are dropped.
  void dispose() { disposed_ = true; }

 private:
  SecurityCheckDeps deps_;
  bool disposed_ = false;
};

}  // namespace velmora
