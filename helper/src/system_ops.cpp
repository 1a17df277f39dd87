#include "system_ops.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "resolv_conf.h"

namespace orvik {

std::string freeTunnelDeviceName() {
  for (int n = 0; n < 100; ++n) {
    const std::string name = "orvik" + std::to_string(n);
    if (::if_nametoindex(name.c_str()) == 0) return name;
  }
  return {};
}

int createTunDevice(const std::string& name, std::string& error) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    error = std::string("cannot open /dev/net/tun: ") + std::strerror(errno);
    return -1;
  }
  ifreq ifr{};
  // Each packet comes with a virtio header, so that the core can ask for segmentation and
  // checksum offloads; a core that does not look for it would read garbage, so both ship together.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    error = "cannot create " + name + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  // Another process may have taken the name meanwhile and the kernel then attached to it.
  if (name != ifr.ifr_name) {
    error = "cannot create " + name + ": the name is taken";
    ::close(fd);
    return -1;
  }
  return fd;
}

bool isTunDevice(const std::string& name) {
  if (!isInterfaceName(name)) return false;
  struct stat st {};
  return ::stat(("/sys/class/net/" + name + "/tun_flags").c_str(), &st) == 0;
}

int runTool(const std::string& path, const std::vector<std::string>& arguments,
            std::chrono::milliseconds limit) {
  if (path.empty() || path[0] != '/') return -1;
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char* envp[] = {nullptr};
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::close_range(3, ~0U, 0);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(path.c_str(), argv.data(), envp);
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (true) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool isTunnelResolvConf(const std::string& content) {
  return content == tunnelResolvConf(false) || content == tunnelResolvConf(true);
}

void undoEntry(nl::Socket& netlink, fw::Firewall& firewall, const JournalEntry& entry,
               const std::function<void(const std::string&)>& report) {
  using Kind = JournalEntry::Kind;
  switch (entry.kind) {
    case Kind::Link: {
      const unsigned index = ::if_nametoindex(entry.name.c_str());
      // Gone with the descriptors that held it, or never made: nothing to do. A device of that
      // name that is not a TUN device is someone else's.
      if (index == 0 || !isTunDevice(entry.name)) return;
      const int e = netlink.change(nl::buildLinkDelete(static_cast<int>(index)));
      if (e && e != ENODEV) report("cannot delete " + entry.name + ": " + std::strerror(e));
      return;
    }
    case Kind::Route: {
      int oif = 0;
      if (!entry.route.device.empty()) {
        oif = static_cast<int>(::if_nametoindex(entry.route.device.c_str()));
        if (oif == 0) return;  // its device is gone, and the route with it
      }
      const int e = netlink.change(nl::buildRoute(RTM_DELROUTE, entry.route, oif, false));
      if (e && e != ESRCH && e != ENOENT && e != ENODEV) {
        report("cannot delete the route " + formatEntry(entry) + ": " + std::strerror(e));
      }
      return;
    }
    case Kind::ResolvConf: {
      const auto saved = readPrivateFile(kSavedResolvConfPath);
      if (!saved) return;
      if (contentDigest(*saved) != entry.digest) {
        report("the saved DNS configuration is not the one this tunnel saved; left as it is");
        return;
      }
      std::string error;
      const auto current = readResolvConf(kResolvConfPath, error);
      if (!current) {
        report("cannot restore the DNS configuration: " + error);
        return;  // the copy stays for a later try or by hand
      }
      // Someone wrote it after the helper stopped watching: theirs is newer than the copy.
      if (!isTunnelResolvConf(*current)) {
        report("the DNS configuration was rewritten meanwhile; the newer one stays");
        ::unlink(kSavedResolvConfPath);
        return;
      }
      if (!rewriteInPlace(kResolvConfPath, *saved, error)) {
        report("cannot restore the DNS configuration: " + error);
        return;
      }
      ::unlink(kSavedResolvConfPath);
      return;
    }
    case Kind::Resolved:
      if (::if_nametoindex(entry.name.c_str()) == 0) return;  // resolved forgets a gone link
      if (runTool(kResolvectl, {"revert", entry.name}) != 0) {
        report("resolvectl revert " + entry.name + " failed");
      }
      return;
    case Kind::Firewall: {
      std::string why;
      if (!firewall.remove(why)) report("cannot delete the firewall table: " + why);
      return;
    }
    case Kind::Policy:
    case Kind::ServiceRoute:
      return;  // records, not changes
  }
}

}  // namespace orvik
