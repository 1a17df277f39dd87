#pragma once

// The tunnel engine abstraction: turns a proxy-core configuration document into a running tunnel
// and publishes TunnelState values. One instance serves the whole application (engineProvider).

#include <nlohmann/json.hpp>

#include <qcoro/qcorotask.h>

#include "core/vpn/broadcast.h"
#include "core/vpn/tunnel_state.h"

namespace velmora {

class VpnEngine {
 public:
  virtual ~VpnEngine() = default;

  // Every value the engine publishes; no replay for a late listener; closed by dispose().
  virtual BroadcastStream<TunnelState> states() const = 0;

  // Prepares the engine and the proxy core. Concurrent and repeated calls share one run; a failed
  // run is forgotten so that the next call tries again. Fails with the run's failure.
  virtual QCoro::Task<void> initialize() = 0;

  // Starts the tunnel with the configuration document (initialising first). Completes when the
  // platform's start step has completed; `connected` arrives later through states(). A later
  // connect or disconnect supersedes a running one, which then returns without further effect.
  virtual QCoro::Task<void> connect(nlohmann::ordered_json config) = 0;

  // Stops the tunnel and supersedes a running connect. Without a started (or with a failed)
  // initialisation it only publishes `disconnected`; otherwise the end of the stop arrives
  // through states().
  virtual QCoro::Task<void> disconnect() = 0;

  // Forgets the selection model of the last configuration and deletes the stored profile file.
  virtual QCoro::Task<void> clearProfile() = 0;

  // While connected: a new delay test of the automatic group; completes once it has finished and
  // a delay for the node in use has been seen (or the tunnel left `connected`). Fails at once when
  // the test fails, and after 15 seconds. Does nothing in other phases.
  virtual QCoro::Task<void> refreshLatency() = 0;

  // Called before a disconnect that a connect follows at once (a line or mode switch): an engine
  // whose platform can keep traffic blocked in between does so. Never fails.
  virtual QCoro::Task<void> holdForSwitch() { co_return; }

  // Cancels every subscription, releases a waiting refreshLatency and closes states().
  virtual void dispose() = 0;
};

}  // namespace velmora
