// The system-wide tunnel against the mixed port, through the same node in one run:
//   tunnel_throughput [--mib N] [--rounds N]
// Needs root: it builds a client and a world namespace of its own (see tests/integration/tun),
// runs a v2ray shadowsocks aes-128-gcm node and an HTTP target in the world, and the real helper
// and core (through DesktopVpnEngine) in the client. Each round downloads N MiB (default 1024)
// once straight to the target's address (through the tunnel) and once through SOCKS5 on the
// mixed port 127.0.0.1:13434, in alternating order; every byte is checked. CPU seconds are those
// of the process holding the core (user + system, from /proc), so neither the load generator nor
// the node counts. Absolute figures on a shared machine are noise; the ratios are the point.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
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

int benchmark(unsigned long long mib, int rounds) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "needs root: namespaces, the helper and its routes\n");
    return 2;
  }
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
  run(ns.inClient({std::string(VELMORA_HELPER_DIR) + "/OrvikCli", "-D", dir, "tunnel", "exit",
                   "--auth-token-file", dir + "/tunnel-auth-token"}));
  std::filesystem::remove_all(dir);

  std::printf("\nshadowsocks aes-128-gcm node (v2ray), %llu MiB per download, %d round(s)\n", mib,
              rounds);
  // Other work on the machine skews both paths; the load says how much to trust one run.
  std::ifstream load("/proc/loadavg");
  std::string oneMinute;
  load >> oneMinute;
  std::printf("load average (1 min) at the end: %s on %ld CPUs\n", oneMinute.c_str(),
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
  return tunnel.failed + mixed.failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const int role = runRoleIfAsked(argc, argv);
  if (role >= 0) return role;
  unsigned long long mib = 1024;
  int rounds = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--mib") {
      mib = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (flag == "--rounds") {
      rounds = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: tunnel_throughput [--mib N] [--rounds N]\n");
      return 2;
    }
  }
  if (mib == 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: tunnel_throughput [--mib N] [--rounds N]\n");
    return 2;
  }
  return benchmark(mib, rounds);
}
