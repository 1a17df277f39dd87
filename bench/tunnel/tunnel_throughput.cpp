// The system-wide tunnel against the mixed port, through the same node in one run, and the
// tunnel at scale:
//   tunnel_throughput [--mib N] [--rounds N] [--scale N] [--hold S] [--scale-mib N]
//                     [--rows all|throughput|scale]
// Needs root: it builds a client and a world namespace of its own (see tests/integration/tun),
// runs a v2ray shadowsocks aes-128-gcm node and an HTTP target in the world, and the real helper
// and core (through DesktopVpnEngine) in the client. Each round downloads N MiB (default 1024)
// once straight to the target's address (through the tunnel) and once through SOCKS5 on the
// mixed port 127.0.0.1:13434, in alternating order; every byte is checked. CPU seconds are those
// of the process holding the core (user + system, from /proc), so neither the load generator nor
// the node counts. Absolute figures on a shared machine are noise; the ratios are the point.
//
// The scale row opens --scale connections (default 10,000) through the tunnel to an echo server
// in the world, holds them --hold seconds (default 30) with a --scale-mib download (default 256)
// started beside them, then sends 1 KiB on each and reads it back. The client starts at a soft
// open-file limit of 1024 (and this process's hard limit, which it does not raise), once keeping
// it and once raising it as the application does at start. Each connect must end within 1 s,
// connected or refused; one that takes longer counts as hanging.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client_role.h"
#include "loopback_kit.h"
#include "tun_kit.h"

namespace {

using namespace velmora::tuntest;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = kMiB * 1024.0;
constexpr uint16_t kMixedPort = 13434;

bool sendAll(int fd, const std::string& data) {
  for (size_t off = 0; off < data.size();) {
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool recvExact(int fd, unsigned char* into, size_t size) {
  for (size_t got = 0; got < size;) {
    const ssize_t n = ::recv(fd, into + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

struct Download {
  unsigned long long body = 0;
  bool intact = false;
  std::string error;
  double seconds = 0, cpu = 0;
};

// GET /bytes/n from the target, straight or through SOCKS5 on the mixed port, from a socket in
// the client; the body is read and compared with the pattern as it comes.
Download download(const Namespaces& ns, bool viaMixedPort, unsigned long long n, pid_t core) {
  Download d;
  const int fd = socketIn(ns.clientFd(), AF_INET, SOCK_STREAM);
  if (fd < 0) {
    d.error = std::string("socket: ") + std::strerror(errno);
    return d;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  ::inet_pton(AF_INET, viaMixedPort ? "127.0.0.1" : kTargetV4, &at.sin_addr);
  at.sin_port = htons(viaMixedPort ? kMixedPort : kTargetPort);

  const double cpuBefore = velmora::testkit::processCpuSeconds(core);
  const auto start = Clock::now();
  auto finish = [&] {
    d.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    d.cpu = velmora::testkit::processCpuSeconds(core) - cpuBefore;
    ::close(fd);
    return d;
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    d.error = std::string("connect: ") + std::strerror(errno);
    return finish();
  }
  if (viaMixedPort) {
    unsigned char reply[10];
    std::string request("\x05\x01\x00", 3);
    unsigned char target[4];
    ::inet_pton(AF_INET, kTargetV4, target);
    request += std::string("\x05\x01\x00\x01", 4);
    request.append(reinterpret_cast<const char*>(target), 4);
    request += static_cast<char>(kTargetPort >> 8);
    request += static_cast<char>(kTargetPort & 0xFF);
    if (!sendAll(fd, request) || !recvExact(fd, reply, 2) || !recvExact(fd, reply, 10) ||
        reply[1] != 0) {
      d.error = "SOCKS5 refused";
      return finish();
    }
  }
  const std::string get = "GET /bytes/" + std::to_string(n) + " HTTP/1.1\r\nHost: " + kTargetV4 +
                          "\r\nConnection: close\r\n\r\n";
  if (!sendAll(fd, get)) {
    d.error = "send failed";
    return finish();
  }
  static const std::vector<unsigned char> block = [] {
    std::vector<unsigned char> b((1 << 20) + kBodyPeriod);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(i % kBodyPeriod);
    return b;
  }();
  std::vector<unsigned char> buf(1 << 20);
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
    if (got <= 0) {
      d.error = "no answer";
      return finish();
    }
    head.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(got));
  }
  const size_t bodyStart = head.find("\r\n\r\n") + 4;
  auto check = [&](const unsigned char* data, size_t size) {
    if (std::memcmp(data, block.data() + d.body % kBodyPeriod, size) != 0) return false;
    d.body += size;
    return true;
  };
  bool ok = check(reinterpret_cast<const unsigned char*>(head.data()) + bodyStart,
                  head.size() - bodyStart);
  while (ok && d.body < n) {
    const ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
    if (got <= 0) {
      d.error = got == 0 ? "cut" : "stalled";
      return finish();
    }
    ok = check(buf.data(), static_cast<size_t>(got));
  }
  if (!ok) d.error = "wrong bytes";
  d.intact = ok && d.body == n;
  return finish();
}

struct Totals {
  double bytes = 0, seconds = 0, cpu = 0;
  int failed = 0;
  void add(const Download& d) {
    if (!d.intact) {
      ++failed;
      return;
    }
    bytes += static_cast<double>(d.body);
    seconds += d.seconds;
    cpu += d.cpu;
  }
  double mibPerSecond() const { return seconds > 0 ? bytes / kMiB / seconds : 0; }
  double cpuPerGiB() const { return bytes > 0 ? cpu / (bytes / kGiB) : 0; }
};

// ---------------------------------------------------------------------------------------------
// Scale

constexpr uint16_t kScaleEchoPort = 9207;
constexpr size_t kExchangeBytes = 1024;
constexpr auto kConnectLimit = 1s;
// Connects under way at once: a browser or a download manager opens its connections a few hundred
// at a time, not ten thousand in one burst.
constexpr size_t kConnectsInFlight = 256;
// What desktop sessions start a program with (systemd's default soft limit).
constexpr rlim_t kDesktopSoft = 1024;

// Echoes every byte on kTargetV4:kScaleEchoPort in the world: a process of its own (its ends of
// the connections do not count against this one's open-file limit), all connections on one epoll
// loop. It ends when the pipe from us closes.
class EchoServer {
 public:
  explicit EchoServer(int worldFd) {
    const int listenFd = socketIn(worldFd, AF_INET, SOCK_STREAM | SOCK_NONBLOCK);
    int one = 1;
    ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(kScaleEchoPort);
    ::inet_pton(AF_INET, kTargetV4, &at.sin_addr);
    int stop[2];
    if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listenFd, 4096) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) {
      throw std::runtime_error(std::string("echo server: ") + std::strerror(errno));
    }
    std::vector<epoll_event> events(512);
    std::vector<char> buf(64 * 1024);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here: the parent has threads.
      ::close(stop[1]);
      const int ep = ::epoll_create1(EPOLL_CLOEXEC);
      epoll_event ev{EPOLLIN, {.fd = listenFd}};
      ::epoll_ctl(ep, EPOLL_CTL_ADD, listenFd, &ev);
      ev = {EPOLLIN, {.fd = stop[0]}};
      ::epoll_ctl(ep, EPOLL_CTL_ADD, stop[0], &ev);
      for (;;) {
        const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
        for (int i = 0; i < n; ++i) {
          const int fd = events[i].data.fd;
          if (fd == stop[0]) ::_exit(0);
          if (fd == listenFd) {
            for (int c;
                 (c = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
              epoll_event add{EPOLLIN, {.fd = c}};
              ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &add);
            }
            continue;
          }
          const ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
          if (got > 0) {
            // 1 KiB answers always fit the socket's buffer: no write queue needed.
            (void)!::send(fd, buf.data(), static_cast<size_t>(got), MSG_NOSIGNAL);
          } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            ::close(fd);
          }
        }
      }
    }
    ::close(stop[0]);
    ::close(listenFd);
    stop_ = stop[1];
    if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  }
  ~EchoServer() {
    ::close(stop_);
    ::waitpid(pid_, nullptr, 0);
  }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
};

struct ScaleResult {
  size_t opened = 0, connected = 0, refused = 0, hung = 0, otherError = 0;
  size_t worked = 0, closedDuringHold = 0;
  // How held connections that did not work failed: reset, ended, no answer within 30 s, or an
  // answer other than what was sent.
  size_t reset = 0, ended = 0, silent = 0, wrong = 0;
  double slowestConnectMs = 0;
  Download download;
};

// Opens `count` connections from the client to the echo server, at most kConnectsInFlight
// connecting at once, and sorts each by how its connect ended within kConnectLimit.
std::vector<int> openConnections(const Namespaces& ns, size_t count, ScaleResult& r) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(kScaleEchoPort);
  ::inet_pton(AF_INET, kTargetV4, &at.sin_addr);
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<int> held;
  std::map<int, Clock::time_point> pending;
  auto settle = [&](int fd, bool timedOut, Clock::time_point started) {
    ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    pending.erase(fd);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (timedOut) {
      ++r.hung;
    } else if (error == 0) {
      ++r.connected;
      r.slowestConnectMs = std::max(r.slowestConnectMs, ms);
      held.push_back(fd);
      return;
    } else if (error == ECONNREFUSED || error == ECONNRESET) {
      ++r.refused;
      r.slowestConnectMs = std::max(r.slowestConnectMs, ms);
    } else {
      ++r.otherError;
    }
    ::close(fd);
  };
  std::vector<epoll_event> events(512);
  while (r.opened < count || !pending.empty()) {
    while (r.opened < count && pending.size() < kConnectsInFlight) {
      const int fd = socketIn(ns.clientFd(), AF_INET, SOCK_STREAM | SOCK_NONBLOCK);
      if (fd < 0) {
        std::fprintf(stderr, "socket: %s\n", std::strerror(errno));
        count = r.opened;
        break;
      }
      ++r.opened;
      const auto started = Clock::now();
      if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 && errno != EINPROGRESS) {
        pending[fd] = started;
        settle(fd, false, started);
        continue;
      }
      pending[fd] = started;
      epoll_event ev{EPOLLOUT, {.fd = fd}};
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 20);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      auto it = pending.find(fd);
      if (it != pending.end()) settle(fd, false, it->second);
    }
    const auto now = Clock::now();
    for (auto it = pending.begin(); it != pending.end();) {
      const auto [fd, started] = *it++;
      if (now - started >= kConnectLimit) settle(fd, true, started);
    }
  }
  ::close(ep);
  return held;
}

// Sends 1 KiB on every held connection and reads it back; counts those that answered it whole
// and right, and how the others failed.
void exchangeOnAll(const std::vector<int>& fds, ScaleResult& r) {
  std::string payload(kExchangeBytes, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::map<int, std::string> got;
  for (int fd : fds) {
    char probe;
    const ssize_t peeked = ::recv(fd, &probe, 1, MSG_DONTWAIT | MSG_PEEK);
    // Closed while held: a connection accepted and then ended without data.
    if (peeked == 0) {
      ++r.closedDuringHold;
      continue;
    }
    if ((peeked < 0 && errno != EAGAIN) ||
        ::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(payload.size())) {
      ++r.reset;
      continue;
    }
    got[fd];
    epoll_event ev{EPOLLIN, {.fd = fd}};
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
  size_t waiting = got.size();
  std::vector<epoll_event> events(512);
  std::vector<char> buf(4096);
  const auto deadline = Clock::now() + 30s;
  while (waiting > 0 && Clock::now() < deadline) {
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      std::string& in = got[fd];
      const ssize_t k = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (k > 0) in.append(buf.data(), static_cast<size_t>(k));
      if (k > 0 && in.size() < payload.size()) continue;
      if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
      --waiting;
      if (in == payload) {
        ++r.worked;
      } else if (k < 0) {
        ++r.reset;
      } else if (k == 0) {
        ++r.ended;
      } else {
        ++r.wrong;
      }
    }
  }
  r.silent = waiting;
  ::close(ep);
}

void setOpenFileLimit(rlim_t soft, rlim_t hard) {
  const rlimit limit{soft, hard};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    throw std::runtime_error(std::string("setrlimit: ") + std::strerror(errno));
  }
}

ScaleResult scaleRun(const Namespaces& ns, const std::string& dir, bool raise, size_t count,
                     int holdSeconds, unsigned long long downloadMiB, rlim_t ownLimit) {
  ScaleResult r;
  // The client starts as a desktop session starts the application (soft 1024, the hard limit
  // this machine gives); this process keeps its own limit for its ends of the connections.
  rlimit current{};
  ::getrlimit(RLIMIT_NOFILE, &current);
  setOpenFileLimit(kDesktopSoft, current.rlim_max);
  auto client = std::make_unique<ClientProcess>(ns, dir, raise);
  setOpenFileLimit(ownLimit, current.rlim_max);
  const std::string connected = client->request("connect " + dir + "/config.json", 150s);
  if (connected != "connected") {
    std::fprintf(stderr, "connect: %s\n%s\n", connected.c_str(), client->log().c_str());
    r.download.error = "not connected";
    return r;
  }
  const pid_t core = client->pid();
  std::vector<int> held = openConnections(ns, count, r);
  std::printf("  %s: %zu opened, %zu connected, %zu refused, %zu hung, %zu other errors\n",
              raise ? "raised" : "kept 1024", r.opened, r.connected, r.refused, r.hung,
              r.otherError);
  std::fflush(stdout);
  std::thread downloader([&] { r.download = download(ns, false, downloadMiB << 20, core); });
  std::this_thread::sleep_for(std::chrono::seconds(holdSeconds));
  exchangeOnAll(held, r);
  downloader.join();
  for (int fd : held) ::close(fd);
  client->request("disconnect", 60s);
  client.reset();
  return r;
}

struct ScaleVerdict {
  bool noneHangs, enoughWork, downloadIntact;
};

ScaleVerdict printScaleRow(const char* label, const ScaleResult& r, size_t count) {
  const size_t needed = (count * 99 + 99) / 100;  // 9,900 of 10,000
  const ScaleVerdict v{r.hung == 0 && r.otherError == 0 && r.closedDuringHold == 0,
                       r.worked >= needed, r.download.intact};
  std::printf("%-22s %8zu %9zu %8zu %6zu %7zu %10.0f %9s\n", label, r.opened, r.worked, r.refused,
              r.hung, r.closedDuringHold, r.slowestConnectMs,
              r.download.intact ? "intact"
                                : (r.download.error.empty() ? "failed" : r.download.error.c_str()));
  std::printf(
      "  every connect works or is refused within 1 s (none hangs, none closed unused): "
      "%s\n",
      v.noneHangs ? "met" : "MISSED");
  std::printf("  working connections %zu of %zu (target >= %zu): %s\n", r.worked, count, needed,
              v.enoughWork ? "met" : "MISSED");
  std::printf("  of the connected ones: %zu reset, %zu ended, %zu silent, %zu wrong bytes\n",
              r.reset, r.ended, r.silent, r.wrong);
  std::printf("  download beside them intact: %s\n", v.downloadIntact ? "met" : "MISSED");
  return v;
}

int scaleBenchmark(const Namespaces& ns, const std::string& dir, size_t count, int holdSeconds,
                   unsigned long long downloadMiB, rlim_t ownLimit) {
  EchoServer echo(ns.worldFd());
  std::printf(
      "\nscale: %zu connections held %d s, then 1 KiB each way, a %llu MiB download "
      "beside them; client soft limit 1024 (hard %llu) at start\n",
      count, holdSeconds, downloadMiB, static_cast<unsigned long long>(ownLimit));
  // Each tunnel connection holds two descriptors in the core (its own and the node's), so a hard
  // limit below about twice the count caps it before the core's own caps do.
  if (ownLimit < 2 * count + 2048) {
    std::printf(
        "note: this machine's hard limit of %llu holds fewer than %zu tunnel connections "
        "in one process\n",
        static_cast<unsigned long long>(ownLimit), count);
  }
  std::fflush(stdout);
  const ScaleResult kept = scaleRun(ns, dir, false, count, holdSeconds, downloadMiB, ownLimit);
  const ScaleResult raised = scaleRun(ns, dir, true, count, holdSeconds, downloadMiB, ownLimit);
  std::printf("%-22s %8s %9s %8s %6s %7s %10s %9s\n", "client limit", "opened", "working",
              "refused", "hung", "closed", "slowest ms", "download");
  printScaleRow("1024, not raised", kept, count);
  const ScaleVerdict v = printScaleRow("1024, raised at start", raised, count);
  const bool met = v.noneHangs && v.enoughWork && v.downloadIntact;
  std::printf("scale targets (with the raise): %s\n", met ? "met" : "MISSED");
  return met ? 0 : 1;
}

struct Settings {
  unsigned long long mib = 1024;
  int rounds = 2;
  size_t scale = 10000;
  int hold = 30;
  unsigned long long scaleMib = 256;
  bool throughput = true, scaleRow = true;
};

int throughputRows(const Namespaces& ns, const std::string& dir, unsigned long long mib,
                   int rounds) {
  Totals tunnel, mixed;
  {
    ClientProcess client(ns, dir);
    const std::string connected = client.request("connect " + dir + "/config.json", 150s);
    if (connected != "connected") {
      std::fprintf(stderr, "connect: %s\n%s\n", connected.c_str(), client.log().c_str());
      return 1;
    }
    const unsigned long long n = mib << 20;
    for (int round = 0; round < rounds; ++round) {
      // Alternate which goes first, so that a slow moment of the machine hits both.
      for (int i = 0; i < 2; ++i) {
        const bool viaMixed = (round + i) % 2 == 1;
        const Download d = download(ns, viaMixed, n, client.pid());
        std::printf("round %d %-10s %s %.1f MiB in %.2f s, %.2f CPU s\n", round + 1,
                    viaMixed ? "mixed port" : "tunnel", d.intact ? "intact" : d.error.c_str(),
                    static_cast<double>(d.body) / kMiB, d.seconds, d.cpu);
        std::fflush(stdout);
        (viaMixed ? mixed : tunnel).add(d);
      }
    }
    client.request("disconnect", 60s);
  }

  std::printf("\nshadowsocks aes-128-gcm node (v2ray), %llu MiB per download, %d round(s)\n", mib,
              rounds);
  // Other work on the machine skews both paths; the load says how much to trust one run.
  std::ifstream load("/proc/loadavg");
  std::string oneMinute;
  load >> oneMinute;
  std::printf("load average (1 min): %s on %ld CPUs\n", oneMinute.c_str(),
              ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("%-12s %10s %12s %8s\n", "path", "MiB/s", "CPU s/GiB", "failed");
  std::printf("%-12s %10.1f %12.2f %8d\n", "tunnel", tunnel.mibPerSecond(), tunnel.cpuPerGiB(),
              tunnel.failed);
  std::printf("%-12s %10.1f %12.2f %8d\n", "mixed port", mixed.mibPerSecond(), mixed.cpuPerGiB(),
              mixed.failed);
  if (tunnel.bytes == 0 || mixed.bytes == 0) {
    std::printf("no intact download on one path: no verdict\n");
    return 1;
  }
  const double speed = tunnel.mibPerSecond() / mixed.mibPerSecond();
  const double cpu = tunnel.cpuPerGiB() / mixed.cpuPerGiB();
  std::printf("throughput tunnel/mixed port: %.2f (target >= 0.60): %s\n", speed,
              speed >= 0.6 ? "met" : "MISSED");
  std::printf("CPU per GiB tunnel/mixed port: %.2f (target <= 2.00): %s\n", cpu,
              cpu <= 2.0 ? "met" : "MISSED");
  std::fflush(stdout);
  return tunnel.failed + mixed.failed == 0 ? 0 : 1;
}

int benchmark(const Settings& settings) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "needs root: namespaces, the helper and its routes\n");
    return 2;
  }
  // The scale row's connections hold descriptors here and in the node, which inherits this: as
  // many as the hard limit allows (raising that needs CAP_SYS_RESOURCE, which is not asked for).
  rlimit current{};
  ::getrlimit(RLIMIT_NOFILE, &current);
  const rlim_t own = current.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : current.rlim_max;
  setOpenFileLimit(own, current.rlim_max);
  Namespaces ns("vbench");
  const std::string dir = velmora::testkit::makeTempDir("velmora-tunnel-bench");
  Nodes nodes(ns, dir);
  HttpTarget target(ns.worldFd());
  const nlohmann::ordered_json config = {
      {"outbounds", nlohmann::ordered_json::array(
                        {{{"tag", "select"}, {"type", "selector"}, {"outbounds", {"orvik-1"}}},
                         nlohmann::ordered_json::parse(nodes.outboundJson("shadowsocks"))})},
      {"route", {{"rules", nlohmann::ordered_json::array()}}}};
  velmora::testkit::writeFile(dir + "/config.json", config.dump());

  int status = 0;
  if (settings.throughput) status |= throughputRows(ns, dir, settings.mib, settings.rounds);
  if (settings.scaleRow) {
    status |= scaleBenchmark(ns, dir, settings.scale, settings.hold, settings.scaleMib, own);
  }
  run(ns.inClient({std::string(VELMORA_HELPER_DIR) + "/OrvikCli", "-D", dir, "tunnel", "exit",
                   "--auth-token-file", dir + "/tunnel-auth-token"}));
  std::filesystem::remove_all(dir);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const int role = runRoleIfAsked(argc, argv);
  if (role >= 0) return role;
  const char* usage =
      "usage: tunnel_throughput [--mib N] [--rounds N] [--scale N] [--hold S] [--scale-mib N] "
      "[--rows all|throughput|scale]\n";
  Settings settings;
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s", usage);
      return 2;
    }
    const std::string value = argv[i + 1];
    if (flag == "--mib") {
      settings.mib = std::strtoull(value.c_str(), nullptr, 10);
    } else if (flag == "--rounds") {
      settings.rounds = std::atoi(value.c_str());
    } else if (flag == "--scale") {
      settings.scale = std::strtoull(value.c_str(), nullptr, 10);
    } else if (flag == "--hold") {
      settings.hold = std::atoi(value.c_str());
    } else if (flag == "--scale-mib") {
      settings.scaleMib = std::strtoull(value.c_str(), nullptr, 10);
    } else if (flag == "--rows" && (value == "all" || value == "throughput" || value == "scale")) {
      settings.throughput = value != "scale";
      settings.scaleRow = value != "throughput";
    } else {
      std::fprintf(stderr, "%s", usage);
      return 2;
    }
  }
  if (settings.mib == 0 || settings.rounds <= 0 || settings.scale == 0 || settings.hold < 0 ||
      settings.scaleMib == 0) {
    std::fprintf(stderr, "%s", usage);
    return 2;
  }
  return benchmark(settings);
}
