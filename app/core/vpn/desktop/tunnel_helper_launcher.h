#pragma once

// The launcher channel "com.velmora.vpn/desktop_tun" answered in-process: the application asks
// "startTunnelHelper" with {"workingDirectory"} and gets {"status", "message", "errorCode"}. On
// Linux the runner checks the request, the helper and the control port's owner, then starts the
// helper through pkexec (directly when already root).

#include <sys/stat.h>

#include <QtCore/QString>
#include <QtCore/QVariantMap>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/util/graph.h"
#include "core/vpn/desktop/portable/desktop_tun_types.h"

namespace velmora::desktop {

class TunnelHelperLauncher {
 public:
  virtual ~TunnelHelperLauncher() = default;
  // The reply map; never throws.
  virtual QCoro::Task<QVariantMap> startTunnelHelper(QVariantMap request) = 0;
};

using LstatFunction = std::function<std::optional<struct ::stat>(const std::filesystem::path&)>;

// The system calls behind the Linux checks, replaceable in tests.
struct LinuxLauncherOps {
  std::function<std::filesystem::path()> helperFile;
  std::function<bool(const std::filesystem::path&)> isRegularFile;
  // lstat(2) of one path; nothing when it fails.
  LstatFunction lstatPath;
  // Dev builds run the helper from the developer's own build tree: a helper that others than
  // root could replace is then started with a warning instead of refused.
  bool allowUnprotectedHelper = false;
  std::function<DesktopTunHelperInspection(const std::filesystem::path&)> inspectHelper;
  std::function<bool(const std::filesystem::path&)> isDirectory;
  // Nothing when no program listens on the port.
  std::function<std::optional<DesktopTunPortOwner>(std::uint16_t,
                                                   const std::filesystem::path& workingDirectory)>
      portOwner;
  std::function<DesktopTunHelperLaunchResult(const std::filesystem::path& helper,
                                             const std::string& workingDirectory)>
      startElevated;
};

// The start of the reply message when the helper is refused for its owner or permissions.
inline constexpr const char* kUnprotectedHelperMessage = "Linux TUN helper is not protected";

// Why someone other than root could replace `helper` before it runs as root, or nothing when
// only root can: the file and every directory above it are root's, no symbolic link, and not
// writable by group or others. The path must be absolute and plain (no "." or "..").
std::optional<std::string> unprotectedHelperReason(const std::filesystem::path& helper,
                                                   const LstatFunction& lstatPath);

// The checks in their fixed order; the first that fails gives the reply. Error numbers are
// errno values.
QVariantMap handleLinuxStartTunnelHelper(const QVariantMap& request, const LinuxLauncherOps& ops,
                                         std::uint16_t port = kHelperControlPort);

QVariantMap tunnelHelperReplyMap(const QString& status, const QString& message = {},
                                 qint64 errorCode = 0);

// The production operations: lstat for the helper's protection (waived in dev builds), /proc for
// the owner and pkexec for the start.
LinuxLauncherOps systemLinuxLauncherOps(std::filesystem::path helperFile);

class LinuxTunnelHelperLauncher final : public TunnelHelperLauncher {
 public:
  explicit LinuxTunnelHelperLauncher(LinuxLauncherOps ops, std::uint16_t port = kHelperControlPort);
  // Runs the checks and the start off the event loop: pkexec waits for the user.
  QCoro::Task<QVariantMap> startTunnelHelper(QVariantMap request) override;

 private:
  std::shared_ptr<const LinuxLauncherOps> ops_;
  std::uint16_t port_;
};

// The installed helper of the build settings; in dev builds "OrvikCli" beside the running
// program.
std::filesystem::path defaultHelperFile();

extern const Value<std::shared_ptr<TunnelHelperLauncher>> tunnelHelperLauncherProvider;

}  // namespace velmora::desktop
