/*
 * Records the configurations given to connect and counts initializes, disconnects and latency
 * refreshes. States reach the listeners only through publish, which the test calls and disconnect
 * calls with a default state. connect emits nothing, so a test that wants the tunnel to come up
 * must publish the states itself.
 */
#pragma once

// An engine whose states the test publishes, for screens above the connection controller.
// Disconnects end at once unless held.

#include <QtCore/QString>
#include <vector>

#include "core/models/api_failure.h"
#include "core/vpn/broadcast.h"
#include "core/vpn/vpn_engine.h"

namespace velmora::testing {

class ScriptedEngine final : public VpnEngine {
 public:
  BroadcastStream<TunnelState> states() const override { return states_.stream(); }
  QCoro::Task<void> initialize() override {
    ++initializes;
    // Thrown after the count, so a failed attempt is counted too.
    if (initializeFailure) throw ApiFailure(-11, QStringLiteral("vpnPermissionOrServiceError"));
    co_return;
  }
  QCoro::Task<void> connect(nlohmann::ordered_json config) override {
    connects.push_back(std::move(config));
    co_return;
  }
  QCoro::Task<void> disconnect() override {
    ++disconnects;
    // When held, the task still completes; only the state is missing until the test publishes it.
    if (!holdDisconnect) publish(TunnelState{});
    co_return;
  }
  QCoro::Task<void> clearProfile() override { co_return; }
  QCoro::Task<void> refreshLatency() override {
    ++latencyRefreshes;
    if (latencyFailure) throw ApiFailure(-1, QStringLiteral("latencyTestFailed"));
    co_return;
  }
  void dispose() override { states_.close(); }

  void publish(const TunnelState& s) { states_.add(s); }

  int initializes = 0;
  bool initializeFailure = false;
  std::vector<nlohmann::ordered_json> connects;  // the configurations, in order
  int disconnects = 0;
  bool holdDisconnect = false;
  int latencyRefreshes = 0;
  bool latencyFailure = false;

 private:
  Broadcast<TunnelState> states_;
};

}  // namespace velmora::testing
