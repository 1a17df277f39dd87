#pragma once

// The engine logic shared by every platform that drives the proxy core through its service: it
// prepares the service once, writes the configuration as the core's profile, turns the core's
// status reports into TunnelState values and, while connected, follows the traffic statistics
// and outbound groups. Starting and stopping the tunnel are hooks of the platform engine.

#include <QtCore/QString>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/models/api_failure.h"
#include "core/util/async.h"
#include "core/util/clock.h"
#include "core/util/json_readers.h"
#include "core/vpn/vpn_engine.h"
#include "core/vpn/vpn_selection.h"
#include "qx_singbox_plugin/singbox/service/singbox_service.h"

namespace velmora {

class SingboxVpnEngine : public VpnEngine, public std::enable_shared_from_this<SingboxVpnEngine> {
 public:
  static constexpr qint64 kPrepareLimitMs = 12'000;
  static constexpr qint64 kLatencyLimitMs = 15'000;

  SingboxVpnEngine(std::unique_ptr<singbox::SingboxService> service, std::shared_ptr<Clock> clock);
  ~SingboxVpnEngine() override;

  BroadcastStream<TunnelState> states() const override { return states_.stream(); }
  QCoro::Task<void> initialize() override;
  QCoro::Task<void> connect(nlohmann::ordered_json config) override;
  QCoro::Task<void> disconnect() override;
  QCoro::Task<void> clearProfile() override;
  QCoro::Task<void> refreshLatency() override;
  void dispose() override;

  const TunnelState& currentState() const { return current_; }
  // Whether the application's own requests go through the core's local proxy.
  virtual bool usesLocalProxy() const { return current_.phase == TunnelPhase::connected; }

  singbox::SingboxService& service() const { return *service_; }

 protected:
  // Hooks of the platform engine.
  virtual QCoro::Task<void> prepareService();
  virtual std::optional<QString> profileFile() = 0;
  virtual QString rootGroupTag() const { return QStringLiteral("proxy"); }
  virtual Json profileForm(const Json& config) const { return config; }
  virtual QCoro::Task<void> startTunnel(QString file, Json config,
                                        std::function<bool()> isCurrent) = 0;
  virtual QCoro::Task<void> stopTunnel() = 0;
  virtual QCoro::Task<void> afterInitialize();
  // Whether the core's "started" report alone makes the tunnel connected. An engine whose tunnel
  // is up only once its start step has succeeded answers false: the report then waits for the
  // successful end of startTunnel in the current connect.
  virtual bool connectedOnCoreReport() const { return true; }
  virtual QCoro::Task<void> urlTestAuto();
  virtual QCoro::Task<void> selectAuto();
  // The core reported that the helper holding its tunnel is gone; once per loss.
  virtual void tunnelLost() {}

  std::shared_ptr<Clock> clock() const { return clock_; }

 private:
  struct WatchFlags {
    bool selecting = false;
    bool autoTested = false;
  };

  QCoro::Task<void> runInitialize();
  void onStatus(const singbox::SingboxStatus& status);
  void publish(TunnelState next);
  void publishStarted();
  void startStats();
  void endStats();
  void onStats(quint64 epoch, const singbox::SingboxStats& stats);
  void onGroups(quint64 epoch, const std::shared_ptr<WatchFlags>& flags,
                const singbox::SingboxGroups& groups);
  void releaseLatencyWaiter();
  static QCoro::Task<void> runSelectAuto(std::shared_ptr<SingboxVpnEngine> self,
                                         std::shared_ptr<WatchFlags> flags);
  static QCoro::Task<void> runUrlTestQuietly(std::shared_ptr<SingboxVpnEngine> self);

  std::unique_ptr<singbox::SingboxService> service_;
  std::shared_ptr<Clock> clock_;
  Broadcast<TunnelState> states_;
  std::vector<singbox::Subscription> statusSubscriptions_;
  singbox::Subscription statsSubscription_;
  singbox::Subscription groupsSubscription_;
  std::optional<VpnSelection> selection_;
  quint64 statsEpoch_ = 0;
  std::shared_ptr<Completer<bool>> latencyWaiter_;
  TunnelState current_;
  std::optional<QString> profilePath_;
  std::shared_ptr<Completer<bool>> initialization_;
  quint64 connectEpoch_ = 0;
  // The core's last report was "started".
  bool coreStarted_ = false;
  // The core's last report was "stopped", as its state is before any report.
  bool coreStopped_ = true;
  // startTunnel of the current connect succeeded.
  bool startConfirmed_ = false;
  bool disposed_ = false;
};

// The engine that runs the core in this process: the service is set up with its folders under
// `baseDir`, the profile is "<baseDir>/core-profile.json", and the tunnel is the core's own
// start and stop.
class LocalCoreVpnEngine : public SingboxVpnEngine {
 public:
  LocalCoreVpnEngine(std::unique_ptr<singbox::SingboxService> service, std::shared_ptr<Clock> clock,
                     QString baseDir);

 protected:
  QCoro::Task<void> prepareService() override;
  std::optional<QString> profileFile() override;
  QCoro::Task<void> startTunnel(QString file, Json config,
                                std::function<bool()> isCurrent) override;
  QCoro::Task<void> stopTunnel() override;

 private:
  QString baseDir_;
  bool setUp_ = false;
};

}  // namespace velmora
