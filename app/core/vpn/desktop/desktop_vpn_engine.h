#pragma once

// The desktop engine: the core runs in this process and takes its system-wide interface from
// the elevated helper, which DesktopTunService brings up. The core never sets the system proxy
// nor opens an interface itself; the application's own requests use its local mixed port while
// connected. "Connected" is published only once the core's start has succeeded, which means the
// interface, its routes and DNS are in place. Every failure that leaves the engine is an
// ApiFailure with code -11.

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <memory>
#include <optional>

#include "core/config/app_config.h"
#include "core/storage/preferences.h"
#include "core/vpn/desktop/desktop_core_profile.h"
#include "core/vpn/desktop/desktop_tun_service.h"
#include "core/vpn/desktop/tunnel_firewall.h"
#include "core/vpn/desktop/tunnel_helper_launcher.h"
#include "core/vpn/singbox_vpn_engine.h"
#include "core/vpn/tunnel_guard.h"

namespace velmora::desktop {

inline constexpr int kDesktopFailureCode = -11;

// The core as DesktopTunService sees it.
class SingboxDesktopTunRuntime final : public DesktopTunRuntime {
 public:
  explicit SingboxDesktopTunRuntime(singbox::SingboxService& service) : service_(service) {}
  QCoro::Task<std::optional<QString>> start(QString profilePath) override;
  QCoro::Task<std::optional<QString>> stop() override;

 private:
  singbox::SingboxService& service_;
};

struct DesktopEngineSettings {
  // Empty: the application's support directory.
  QString baseDir;
  // Empty: the directory of the installed helper (dev builds: of the running program).
  QString helperDirectory;
  std::shared_ptr<TunnelHelperLauncher> launcher;
  DesktopCorePorts corePorts;
  DesktopTunServiceSettings tun;
  qint64 shutdownLimitMs = 12'000;
  // Read at every connect: keep traffic blocked if the tunnel drops. Empty: on.
  std::function<bool()> killSwitch;
  // Read at every connect: the firewall lets the local network out. Empty: on.
  std::function<bool()> allowLocalNetwork;
  // "host:port" of the service's API, let out while traffic is blocked.
  QStringList serviceEndpoints;
  // Replaces the system adapter (tests).
  std::function<DesktopTunOperations(const QString& workingDirectory)> operations;
};

class DesktopVpnEngine : public SingboxVpnEngine, public TunnelGuard, public TunnelFirewall {
 public:
  DesktopVpnEngine(std::unique_ptr<singbox::SingboxService> service, std::shared_ptr<Clock> clock,
                   QStringList extraDirectHosts, DesktopEngineSettings settings = {});

  const QStringList& extraDirectHosts() const { return extraDirectHosts_; }
  const QString& baseDir() const { return baseDir_; }

  // Stops the tunnel before the application ends, within the shutdown limit; never fails.
  QCoro::Task<void> shutdown();
  // Ends the persistent helper (disconnecting first); true on success.
  QCoro::Task<bool> exitHelper();

  // The helper's hold on traffic, asked on its control port.
  QCoro::Task<TunnelGuardState> guardState() override;
  // Only while no tunnel of ours is up or coming up; otherwise there is nothing to release.
  QCoro::Task<void> releaseBlock() override;

  // With the kill switch on, the helper keeps traffic blocked between this tunnel and the next.
  QCoro::Task<void> holdForSwitch() override;

  QCoro::Task<std::optional<HelperTunnelStatus>> firewallStatus() override;
  QCoro::Task<void> applyLocalNetwork(bool allow) override;

 protected:
  QCoro::Task<void> prepareService() override;
  std::optional<QString> profileFile() override;
  QString rootGroupTag() const override {
    return QString::fromLatin1(DesktopCoreProfile::kRootGroupTag);
  }
  Json profileForm(const Json& config) const override;
  QCoro::Task<void> startTunnel(QString file, Json config,
                                std::function<bool()> isCurrent) override;
  QCoro::Task<void> stopTunnel() override;
  bool connectedOnCoreReport() const override { return false; }
  // Starts the helper again (which may prompt), so that whatever it left is held by a live one:
  // its start keeps the block of a kill switch. The tunnel itself comes back with a connect.
  void tunnelLost() override;

 private:
  static QCoro::Task<void> restartHelper(std::shared_ptr<DesktopVpnEngine> self,
                                         std::shared_ptr<DesktopTunService> tun);

  QStringList extraDirectHosts_;
  DesktopEngineSettings settings_;
  QString baseDir_;
  QString tempDir_;
  bool setUp_ = false;
  std::shared_ptr<DesktopTunService> tun_;
  // The restart after a loss; a connect waits for it rather than launching a second helper.
  std::shared_ptr<Completer<bool>> helperRestart_;
};

// The hosts that always bypass the tunnel: the file-storage host, the configured direct hosts,
// then the hosts of the two direct URLs when they parse.
QStringList desktopDirectHosts(const AppConfig& config);

// "host:port" of each valid API origin, in order and once each (443 when the origin names no
// port; an IPv6 host in brackets).
QStringList desktopServiceEndpoints(const AppConfig& config);

// The engine with the production core and launcher: swapping engineProvider to the desktop
// engine is one call of this.
std::shared_ptr<DesktopVpnEngine> makeDesktopVpnEngine(
    std::shared_ptr<Clock> clock, const AppConfig& config,
    std::shared_ptr<TunnelHelperLauncher> launcher, std::shared_ptr<Preferences> prefs);

}  // namespace velmora::desktop
