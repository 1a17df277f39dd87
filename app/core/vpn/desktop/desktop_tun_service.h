#pragma once

// Decides whether the system-wide tunnel may start and brings its pieces up in order: the helper
// must fit the machine and be the program on its control port, no other VPN may hold the default
// route, and only then is the core started. Every outcome is a DesktopTunOperationResult.

#include <QtCore/QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/util/clock.h"
#include "core/vpn/desktop/portable/desktop_tun_types.h"

namespace velmora::desktop {

enum class DesktopTunFailureCode {
  helperIncompatible,
  helperMissing,
  routeConflict,
  helperLaunchFailed,
  authorizationCancelled,
  helperTimeout,
  portOccupied,
  helperForeign,
  helperVerificationFailed,
  coreStartFailed,
  coreStopFailed,
  helperExitFailed,
  tunnelCloseFailed,
  policyFailed,
};

const char* toString(DesktopTunFailureCode code);

struct DesktopTunOperationResult {
  std::optional<DesktopTunFailureCode> code;  // absent: success
  // Diagnostic only, never shown: the helper's or the core's own text, else the user key of
  // the failure (see desktopTunUserError).
  std::optional<QString> message;
  bool ok() const { return !code.has_value(); }
  static DesktopTunOperationResult success() { return {}; }
  static DesktopTunOperationResult failure(DesktopTunFailureCode c, QString m) {
    return {c, std::move(m)};
  }
};

// The core's start fails with a text that begins with this when it reached the helper but the
// system-wide interface, its routes or DNS could not be set up.
inline constexpr const char* kTunFailurePrefix = "tun: ";

// The message key the user sees for a result.
QString desktopTunUserError(const DesktopTunOperationResult& result);

// The core as the service sees it: nothing on success, else the core's error text.
class DesktopTunRuntime {
 public:
  virtual ~DesktopTunRuntime() = default;
  virtual QCoro::Task<std::optional<QString>> start(QString profilePath) = 0;
  virtual QCoro::Task<std::optional<QString>> stop() = 0;
};

// What the service needs from the operating system, one callable per operation.
struct DesktopTunOperations {
  std::function<QCoro::Task<DesktopTunHelperInspection>()> inspectHelper;
  std::function<QCoro::Task<std::optional<std::string>>()> readRouteTable;
  std::function<QCoro::Task<bool>(std::uint16_t)> isPortOpen;
  // May throw; a throw counts as no verdict.
  std::function<QCoro::Task<DesktopTunPortOwner>(std::uint16_t)> inspectPortOwner;
  // Who holds the port as far as this user can see (pid, uid, program), for the log line of a
  // port that is not the verified helper's. Optional.
  std::function<QCoro::Task<std::string>(std::uint16_t)> describePortOwner;
  std::function<QCoro::Task<DesktopTunHelperLaunchResult>()> launchHelper;
  std::function<QCoro::Task<std::optional<std::string>>()> exitHelper;
  std::function<QCoro::Task<std::optional<std::string>>()> readHelperLogTail;
  // One authenticated control request (command word first); the answer line, nothing without
  // one. Only ever called after the port owner was verified as the helper.
  std::function<QCoro::Task<std::optional<std::string>>(std::uint16_t, std::vector<std::string>)>
      helperRequest;
};

struct DesktopTunServiceSettings {
  DesktopTunPlatform platform = DesktopTunPlatform::linux;
  std::uint16_t helperPort = kHelperControlPort;
  int readyProbeAttempts = 60;
  int exitProbeAttempts = 20;
  qint64 probeIntervalMs = 250;
};

class DesktopTunService {
 public:
  DesktopTunService(DesktopTunServiceSettings settings, std::shared_ptr<DesktopTunRuntime> runtime,
                    DesktopTunOperations ops, std::shared_ptr<Clock> clock);

  QCoro::Task<DesktopTunOperationResult> ensureReady();
  QCoro::Task<DesktopTunOperationResult> connect(QString profilePath);
  QCoro::Task<DesktopTunOperationResult> disconnect();
  QCoro::Task<DesktopTunOperationResult> shutdown();
  QCoro::Task<DesktopTunOperationResult> exitPersistentHelper();
  // What the helper holds for the tunnel. With no helper running: blocked when the routes show
  // the block a killed helper left (its firewall stands too, and its next start keeps both),
  // else idle; nothing when the port is not the verified helper's or the answer is unusable.
  QCoro::Task<std::optional<HelperTunnelStatus>> tunnelStatus();
  // Has the verified helper undo its tunnel, open or blocked ("tun.close"). A block left by a
  // killed helper is undone by starting the helper again (which may prompt) and asking it.
  QCoro::Task<DesktopTunOperationResult> closeTunnel();
  // The tunnel is about to be closed only to open another (a line or mode switch): with the
  // kill switch on the helper keeps traffic blocked in between ("tun.hold"). Best effort.
  QCoro::Task<void> holdForSwitch();
  // Applies "Allow local network" to the firewall of a tunnel that stands or is blocked
  // ("tun.policy lan=on|off"). With no helper running or no tunnel held there is nothing to
  // change (the next tunnel takes the choice when it opens): success without a request.
  QCoro::Task<DesktopTunOperationResult> setLocalNetwork(bool allow);

  const DesktopTunServiceSettings& settings() const { return settings_; }

 private:
  QCoro::Task<DesktopTunOperationResult> verifyPortOwner();
  QCoro::Task<std::optional<std::string>> readHelperLogTailSafely();
  QCoro::Task<bool> leftoverBlock();
  QCoro::Task<void> logPortOwner(DesktopTunPortOwner owner);

  DesktopTunServiceSettings settings_;
  std::shared_ptr<DesktopTunRuntime> runtime_;
  DesktopTunOperations ops_;
  std::shared_ptr<Clock> clock_;
  // The last verdict logged, so that a status poll does not repeat the same line.
  std::optional<DesktopTunPortOwner> loggedOwner_;
};

// The core's stop answers for a core that is not running count as a completed stop.
bool isAlreadyStoppedText(const QString& text);

}  // namespace velmora::desktop
