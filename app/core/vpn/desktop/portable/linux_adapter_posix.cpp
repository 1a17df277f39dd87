/*
 * Carries out the Linux operations that need sockets or child processes: the loopback port probe,
 * the route listing and the helper's exit command. Each has a time limit, and a program that
 * cannot be started becomes a return value, not an exception.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/vpn/desktop/portable/helper_launch.h"
#include "core/vpn/desktop/portable/linux_adapter.h"
#include "core/vpn/desktop/portable/process_runner.h"
#include "core/vpn/desktop/portable/windows_port_owner.h"

namespace velmora::desktop {

bool isLoopbackPortOpen(std::uint16_t port, std::chrono::milliseconds limit) {
  // Non-blocking, so that connect returns at once and the poll below can enforce the limit.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    open = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof error;
    // Becoming writable only means the attempt has ended. SO_ERROR tells how: 0 for a connection,
    // an error number for a refusal. A timeout makes poll return 0, which counts as closed.
    open = ::poll(&p, 1, static_cast<int>(limit.count())) == 1 &&
           ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
  }
  ::close(fd);  // at once: the probe is only a knock
  return open;
}

std::optional<std::string> readLinuxRouteTable() {
  try {
    const auto r =
        runDesktopTunProcess("ip", {"-4", "route", "show"}, std::chrono::seconds(2), false);
    // A timeout, another exit status and a failed start all end in the same empty result.
    if (r.completion == DesktopTunProcessCompletion::exited && r.exitCode == 0) return r.stdoutText;
  } catch (const ProcessStartError&) {
  }
  return std::nullopt;
}

std::optional<std::string> exitLinuxHelper(const std::filesystem::path& helperFile,
                                           const std::string& workingDirectory) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(helperFile, ec)) return std::string("TUN 提权组件缺失");
  try {
    const auto r = runDesktopTunProcess(
        helperFile.string(),
        buildTunnelHelperExitArguments(workingDirectory, DesktopTunPlatform::linux),
        std::chrono::seconds(5), false);
    return interpretTunnelHelperExit(r);
  } catch (const ProcessStartError& e) {
    // A helper that could not be started is reported by the exception's text, in the same form as
    // a failed exit command.
    return std::string(e.what());
  }
}

}  // namespace velmora::desktop
