#pragma once

// The single owner of connect and disconnect: publishes the refined TunnelState every screen
// watches, fetches the nodes of the selected line and builds the configuration on every connect,
// switches lines and limits how long a connect may take.

#include <QtCore/QDateTime>
#include <QtCore/QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/models/line.h"
#include "core/util/async.h"
#include "core/util/clock.h"
#include "core/util/graph.h"
#include "core/util/json_readers.h"
#include "core/vpn/tunnel_state.h"
#include "core/vpn/vpn_engine.h"

namespace velmora {

class Preferences;
class ConnectionPreferences;

// What the controller needs from the rest of the application; the graph entry fills it in.
struct ConnectionDeps {
  std::shared_ptr<VpnEngine> engine;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<Preferences> prefs;
  QString storageNamespace;
  std::function<bool()> signedIn;
  // The node objects of a line (none = the service's automatic choice).
  std::function<QCoro::Task<std::vector<Json>>(std::optional<Line>)> fetchNodes;
  // The configuration document for the nodes, with the current routing mode; throws ApiFailure.
  std::function<Json(const std::vector<Json>& nodes)> buildConfig;
  // The signed-in account's preferences; null when signed out.
  std::function<std::shared_ptr<ConnectionPreferences>()> connectionPreferences;
  std::function<std::optional<Line>()> selectedLine;
  std::function<void(std::optional<Line>)> setSelectedLine;
  std::function<bool()> latencyBusy;
  std::function<void(bool)> setLatencyBusy;
  // Rebuilds the service client's transport (the tunnel came up or went down).
  std::function<void()> resetTransport;
};

class ConnectionController : public StateNotifier<TunnelState>,
                             public std::enable_shared_from_this<ConnectionController> {
 public:
  static constexpr qint64 kConnectLimitMs = 35'000;
  static constexpr qint64 kFirstLatencyMs = 12'000;
  static constexpr qint64 kDisconnectLimitMs = 12'000;
  static constexpr qint64 kLatencyRefreshLimitMs = 15'000;

  // Listens to the engine's states at once.
  static std::shared_ptr<ConnectionController> create(ConnectionDeps deps);
  ~ConnectionController() override;

  QCoro::Task<void> initialize();
  QCoro::Task<void> initializeOrReport();
  QCoro::Task<void> connect();
  QCoro::Task<void> disconnect(bool report = true);
  QCoro::Task<void> selectLine(std::optional<Line> line);
  QCoro::Task<void> refreshLatency();
  void dispose();

  // "<storage namespace>.tunnel": prefix of the connection report keys removed here.
  QString reportKey() const;
  const std::optional<QString>& lastNodeId() const { return lastNodeId_; }
  const TunnelState& engineState() const { return engineState_; }

 private:
  explicit ConnectionController(ConnectionDeps deps);

  QCoro::Task<void> runConnect(quint64 attempt);
  QCoro::Task<void> runDisconnect();
  void onState(const TunnelState& s);
  void startConnectTimer();
  void cancelConnectTimer() { ++connectTimerGen_; }
  void stopLatency();
  void removeReportKeys(std::initializer_list<const char*> suffixes);
  void saveConnectedAt(const std::optional<QDateTime>& at);
  std::optional<QDateTime> readConnectedAt() const;
  static QCoro::Task<void> connectTimer(std::shared_ptr<ConnectionController> self,
                                        quint64 generation);
  static QCoro::Task<void> latencyTimer(std::weak_ptr<ConnectionController> self,
                                        quint64 generation);

  ConnectionDeps deps_;
  Subscription subscription_;
  TunnelState engineState_;
  std::optional<QString> lastNodeId_;
  std::shared_ptr<Completer<bool>> initialization_;
  std::shared_ptr<Completer<bool>> pendingDisconnect_;
  std::shared_ptr<Completer<bool>> connectCompletion_;
  bool switchingLine_ = false;
  quint64 attempt_ = 0;
  bool connecting_ = false;
  bool engineStarted_ = false;
  bool reportSuppressed_ = false;
  bool transportSwitched_ = false;
  bool reportKeysRemoved_ = false;
  bool disposed_ = false;
  quint64 connectTimerGen_ = 0;
  bool latencyTimerRunning_ = false;
  quint64 latencyTimerGen_ = 0;
  std::shared_ptr<int> latencyToken_;
};

}  // namespace velmora
