#pragma once

// Everything the desktop tunnel service needs from the operating system: the helper "OrvikCli"
// ("OrvikCli.exe" on Windows) beside the running program, its token file, the elevated start
// through the launcher channel, the route table, the control-port probe and owner check, and the
// exit command. The platform is chosen at build time: a Windows build answers "windows" and uses
// the Windows reads (route print -4, netstat/tasklist), every other build the Linux ones. Both
// branches are compiled everywhere; only the chosen one is linked. Blocking system calls run
// off the event loop.

#include <QtCore/QString>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/vpn/desktop/desktop_tun_service.h"
#include "core/vpn/desktop/portable/method_channel.h"
#include "core/vpn/desktop/tunnel_helper_launcher.h"

namespace velmora::desktop {

// The launcher channel "com.velmora.vpn/desktop_tun" called in process, as the Windows program
// does: the runner's TunnelHelperChannel answers on `channels`. A missing handler or the
// not-implemented reply becomes a "failed" reply with the error's text. The call returns when the
// handler has (after the elevation prompt on Windows).
class ChannelTunnelHelperLauncher final : public TunnelHelperLauncher {
 public:
  explicit ChannelTunnelHelperLauncher(std::shared_ptr<const MethodChannelRegistry> channels);
  QCoro::Task<QVariantMap> startTunnelHelper(QVariantMap request) override;

 private:
  std::shared_ptr<const MethodChannelRegistry> channels_;
};

class DesktopTunPlatformAdapter : public std::enable_shared_from_this<DesktopTunPlatformAdapter> {
 public:
  // `helperDirectory` empty: the directory of defaultHelperFile() (Linux) or of the running
  // program (Windows).
  DesktopTunPlatformAdapter(QString workingDirectory,
                            std::shared_ptr<TunnelHelperLauncher> launcher,
                            QString helperDirectory = {});

  static constexpr DesktopTunPlatform kPlatform =
#ifdef _WIN32
      DesktopTunPlatform::windows;
#else
      DesktopTunPlatform::linux;
#endif

  DesktopTunPlatform platform() const { return kPlatform; }
  const QString& workingDirectory() const { return workingDirectory_; }
  const QString& helperDirectory() const { return helperDirectory_; }
  // The token file in the working directory, joined with this platform's separator.
  QString authTokenPath() const;

  std::optional<std::filesystem::path> _findHelper() const;
  std::optional<QString> _ensureAuthToken() const;

  QCoro::Task<DesktopTunHelperLaunchResult> launchHelper();
  QCoro::Task<DesktopTunHelperInspection> inspectHelper();
  QCoro::Task<std::optional<std::string>> readRouteTable();
  QCoro::Task<std::optional<std::string>> readHelperLogTail();
  QCoro::Task<bool> isPortOpen(std::uint16_t port);
  QCoro::Task<DesktopTunPortOwner> inspectPortOwner(std::uint16_t port);
  QCoro::Task<std::string> describePortOwner(std::uint16_t port);
  QCoro::Task<std::optional<std::string>> exitHelper();
  // One control request with the token of the working directory; off the event loop.
  QCoro::Task<std::optional<std::string>> helperRequest(std::uint16_t port,
                                                        std::vector<std::string> words);

  // The operations bound to this adapter, for DesktopTunService.
  DesktopTunOperations operations();

 private:
  QString workingDirectory_;
  std::shared_ptr<TunnelHelperLauncher> launcher_;
  QString helperDirectory_;
};

}  // namespace velmora::desktop
