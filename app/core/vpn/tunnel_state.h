#pragma once

// The one value that describes the tunnel, shared by the engine, the controller and the screens.

#include <QtCore/QDateTime>
#include <QtCore/QHashFunctions>
#include <QtCore/QString>
#include <cstddef>
#include <functional>
#include <optional>

namespace velmora {

enum class TunnelPhase { disconnected, connecting, connected, disconnecting, failed };

QString tunnelPhaseName(TunnelPhase phase);

// Error keys a TunnelState may carry; the screens look them up in the localised texts.
namespace tunnel_errors {
inline constexpr const char* kVpnPermissionOrServiceError = "vpnPermissionOrServiceError";
inline constexpr const char* kTunnelConfigInvalid = "tunnelConfigInvalid";
inline constexpr const char* kTunnelStartFailed = "tunnelStartFailed";
// Faults of a running tunnel: the core keeps retrying the line (shown while connecting), or the
// helper that holds the tunnel is gone (a failure: reconnecting starts it again).
inline constexpr const char* kServersNotAnswering = "serversNotAnswering";
inline constexpr const char* kHelperStopped = "helperStopped";
inline constexpr const char* kWaitingForNetwork = "waitingForNetwork";
inline constexpr const char* kConnectionTimeout = "connectionTimeout";
inline constexpr const char* kNoNodes = "noNodes";
inline constexpr const char* kInvalidNode = "invalidNode";
inline constexpr const char* kUnsupportedProtocol = "unsupportedProtocol";
}  // namespace tunnel_errors

struct TunnelState {
  TunnelPhase phase = TunnelPhase::disconnected;
  std::optional<QString> error;  // error key, or a service message shown as written
  std::optional<QDateTime> connectedAt;
  std::optional<qint64> upload;    // bytes per second
  std::optional<qint64> download;  // bytes per second
  std::optional<int> latencyMs;
  std::optional<QString> nodeId;

  // Copies with one field replaced; std::nullopt clears it.
  TunnelState withPhase(TunnelPhase p) const {
    TunnelState s = *this;
    s.phase = p;
    return s;
  }
  TunnelState withError(std::optional<QString> v) const {
    TunnelState s = *this;
    s.error = std::move(v);
    return s;
  }
  TunnelState withConnectedAt(std::optional<QDateTime> v) const {
    TunnelState s = *this;
    s.connectedAt = std::move(v);
    return s;
  }
  TunnelState withRates(std::optional<qint64> up, std::optional<qint64> down) const {
    TunnelState s = *this;
    s.upload = up;
    s.download = down;
    return s;
  }
  TunnelState withLatencyMs(std::optional<int> v) const {
    TunnelState s = *this;
    s.latencyMs = v;
    return s;
  }
  TunnelState withNodeId(std::optional<QString> v) const {
    TunnelState s = *this;
    s.nodeId = std::move(v);
    return s;
  }

  // The value as an engine may publish it: rates, delay and node only while connected, and no
  // start time in connecting, disconnected or failed.
  TunnelState normalized() const;

  bool isActive() const {
    return phase == TunnelPhase::connecting || phase == TunnelPhase::connected;
  }

  bool operator==(const TunnelState& o) const;
};

size_t qHash(const TunnelState& s, size_t seed = 0);

}  // namespace velmora

template <>
struct std::hash<velmora::TunnelState> {
  size_t operator()(const velmora::TunnelState& s) const { return velmora::qHash(s); }
};
