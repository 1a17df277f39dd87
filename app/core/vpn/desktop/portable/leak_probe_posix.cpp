/*
 * Sends TCP, UDP and DNS probes to numeric addresses and counts how many drew an answer. For each
 * address family, sendLeakProbes builds a target and a list of devices, then fire opens one
 * non-blocking socket per probe and appends it to a shared vector. awaitAnswers polls the pending
 * entries of that vector against a single deadline. The sockets stay open until the final count,
 * which closes each one.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "core/vpn/desktop/portable/leak_probe.h"

namespace velmora::desktop {

namespace {

enum class Kind { tcp, udp, dns };

struct Target {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
};

// A kept probe is in one of three states: pending while a reply may still come, answered, or
// neither when the firewall refused it at once. The last still counts as sent.
struct Probe {
  int fd = -1;
  Kind kind = Kind::udp;
  bool pending = false;
  bool answered = false;
};

// inet_pton takes numeric addresses only, so no name lookup happens here. An empty or malformed
// literal gives nothing, and the caller then skips the whole family.
std::optional<Target> targetOf(const std::string& literal, int family, std::uint16_t port) {
  if (literal.empty()) return std::nullopt;
  Target t;
  t.family = family;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, literal.c_str(), &a.sin_addr) != 1) return std::nullopt;
    std::memcpy(&t.address, &a, sizeof a);
    t.length = sizeof a;
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    if (::inet_pton(AF_INET6, literal.c_str(), &a.sin6_addr) != 1) return std::nullopt;
    std::memcpy(&t.address, &a, sizeof a);
    t.length = sizeof a;
  }
  return t;
}

const sockaddr* raw(const Target& t) { return reinterpret_cast<const sockaddr*>(&t.address); }

// Errors that only a reply from the network gives: the target or a router on the way answered.
bool isAnswer(int error) {
  return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH;
}

// Only the address bytes are compared, because the local port chosen for the socket has no
// counterpart in the interface list. An interface entry may carry no address, hence the null
// check.
bool sameAddress(const sockaddr* a, const sockaddr_storage& b) {
  if (!a || a->sa_family != b.ss_family) return false;
  if (a->sa_family == AF_INET) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in*>(a)->sin_addr,
                       &reinterpret_cast<const sockaddr_in*>(&b)->sin_addr, sizeof(in_addr)) == 0;
  }
  return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                     &reinterpret_cast<const sockaddr_in6*>(&b)->sin6_addr, sizeof(in6_addr)) == 0;
}

// The device routing takes to `t` now, told by the source address it picks for a connected
// datagram socket (connecting sends nothing); empty when it cannot be told.
std::string routedDevice(const Target& t) {
  const int fd = ::socket(t.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  const bool routed = ::connect(fd, raw(t), t.length) == 0 &&
                      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0;
  ::close(fd);
  if (!routed) return {};
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string device;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    if (i->ifa_name && sameAddress(i->ifa_addr, local)) {
      device = i->ifa_name;
      break;
    }
  }
  ::freeifaddrs(list);
  return device;
}

// Opens and fires one probe; a probe that could not go on its way is not kept.
void fire(std::vector<Probe>& probes, const Target& t, Kind kind, const std::string& device,
          std::uint16_t id) {
  const int type = kind == Kind::tcp ? SOCK_STREAM : SOCK_DGRAM;
  // Non-blocking, so a TCP connect returns with EINPROGRESS and the probes wait side by side
  // instead of one after another.
  const int fd = ::socket(t.family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  Probe p;
  p.fd = fd;
  p.kind = kind;
  bool sent = false;
  // An empty device skips the bind and leaves the choice to routing. When the bind fails, `sent`
  // stays false and the socket is closed below.
  if (!device.empty() && ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.data(),
                                      static_cast<socklen_t>(device.size())) != 0) {
    // Not this device, or not allowed to bind: nothing goes out.
  } else if (kind == Kind::tcp) {
    if (::connect(fd, raw(t), t.length) == 0) {
      sent = p.answered = true;
    } else if (errno == EINPROGRESS) {
      sent = p.pending = true;
    } else {
      // EPERM: our own firewall refused the SYN at once, which is what a stopped probe looks
      // like; anything else (no route) means nothing left.
      sent = errno == EPERM;
    }
  } else if (::connect(fd, raw(t), t.length) == 0) {
    // The datagram socket is connected first so that it receives only from the target, and so that
    // ICMP errors come back as errno on a later recv.
    static const char kDatagram[] = "velmora leak probe";
    const std::vector<unsigned char> query = leakProbeQuery(id);
    const ssize_t n = kind == Kind::dns ? ::send(fd, query.data(), query.size(), MSG_NOSIGNAL)
                                        : ::send(fd, kDatagram, sizeof kDatagram - 1, MSG_NOSIGNAL);
    if (n >= 0) {
      sent = p.pending = true;
    } else {
      sent = errno == EPERM;
    }
  }
  if (!sent) {
    ::close(fd);
    return;
  }
  probes.push_back(p);
}

// Waits for the pending probes until `deadline`; each one ends at its first event.
void awaitAnswers(std::vector<Probe>& probes, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Probe*> waiting;
    for (Probe& p : probes) {
      if (!p.pending) continue;
      // A finished connect, successful or not, shows as writable; a datagram reply shows as
      // readable.
      fds.push_back({p.fd, static_cast<short>(p.kind == Kind::tcp ? POLLOUT : POLLIN), 0});
      waiting.push_back(&p);
    }
    if (fds.empty()) return;
    // The time left is worked out anew each round, so neither an early event nor an interrupted
    // poll stretches the total wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // On a timeout the remaining probes keep `answered` false, which the report counts as sent
    // without an answer.
    if (ready <= 0) return;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Probe& p = *waiting[i];
      if (p.kind == Kind::tcp) {
        int error = 0;
        socklen_t length = sizeof error;
        // SO_ERROR holds the outcome of the connect: 0 means connected and ECONNREFUSED means the
        // target replied, while ETIMEDOUT is no answer.
        if (::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        p.pending = false;
        p.answered = error == 0 || isAnswer(error);
        continue;
      }
      char buffer[512];
      const ssize_t n = ::recv(p.fd, buffer, sizeof buffer, 0);
      // Zero counts too, since an empty datagram is still a reply. EAGAIN or EINTR leaves the
      // probe pending for the next round.
      if (n >= 0) {
        p.pending = false;
        p.answered = true;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        p.pending = false;
        p.answered = isAnswer(errno);
      }
    }
  }
}

}  // namespace

LeakProbeReport sendLeakProbes(const LeakProbePlan& plan) {
  std::vector<Probe> probes;
  // Each probe takes the next id, though only DNS uses it: with two devices in the first family,
  // the queries carry 0x564e and 0x5651.
  std::uint16_t id = 0x564c;
  // Taken before the first probe is sent, so the time spent sending counts towards `wait`.
  const auto start = std::chrono::steady_clock::now();
  const struct {
    const std::string& address;
    int family;
    const std::string& uplink;
  } families[] = {{plan.address4, AF_INET, plan.uplink4}, {plan.address6, AF_INET6, plan.uplink6}};
  for (const auto& f : families) {
    const auto target = targetOf(f.address, f.family, plan.port);
    if (!target) continue;
    std::vector<std::string> devices;
    // The normal way counts only where routing leaves the tunnel out.
    if (!plan.tunnelDevice.empty()) {
      const std::string routed = routedDevice(*target);
      // The empty entry stands for an unbound probe. With tunnel device "tun0", uplink "eth0" and
      // routing to "eth0", the list is "" and "eth0", making up to six probes; with routing to
      // "tun0" it is "eth0" alone, up to three.
      if (!routed.empty() && routed != plan.tunnelDevice) devices.emplace_back();
    }
    if (!f.uplink.empty()) devices.push_back(f.uplink);
    for (const std::string& device : devices) {
      for (Kind kind : {Kind::tcp, Kind::udp, Kind::dns}) fire(probes, *target, kind, device, id++);
    }
  }
  awaitAnswers(probes, start + plan.wait);
  LeakProbeReport report;
  for (const Probe& p : probes) {
    ++report.sent;
    if (p.answered) ++report.answered;
    ::close(p.fd);
  }
  return report;
}

}  // namespace velmora::desktop
