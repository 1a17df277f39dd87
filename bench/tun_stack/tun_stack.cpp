// Which user-space TCP stack the tunnel should use, measured:
//   A  address rewriting onto a listener of the kernel's own stack,
//   B  Debian's lwIP as a netif over the TUN descriptor (lwip_stack.cpp).
//
//   tun_stack [--mib N] [--conns N] [--mtu M]...        (root; defaults 512, 1000, 9000 and 1500)
//
// The first MTU is the tunnel's own (9000 unless given) and bulk transfer there decides the
// verdict. Setup time runs from connect() to the server's first byte.
//
// Every case runs in a child process that first unshares its network namespace; the namespace,
// the TUN device and its route go away with that child, whether it succeeds or fails, and nothing
// outside it is touched. Inside: a TUN device 172.19.0.1/30 with the given MTU and a route for
// 198.51.100.0/24 into it. A kernel client in the namespace downloads N MiB from 198.51.100.1:80,
// uploads N MiB to it, then opens short connections one after the other. Every byte is checked;
// a mismatch, an early close or ten seconds without progress fail the case.
//
// CPU is read from the clocks of the stack side's threads only: A's packet rewriter and server,
// B's TUN reader and lwIP's own thread (the server runs in lwIP's callbacks). The kernel work a
// write to the TUN triggers (delivery up to the receiving socket) runs in the writing thread, so it
// counts on the stack side in both cases alike. Absolute figures on a shared machine are noisy.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tun_stack.h"

namespace tunstack {

const uint8_t* pattern(uint64_t offset) {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(kPatternPeriod + kMaxChunk);
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < kPatternPeriod; ++i) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      b[i] = static_cast<uint8_t>(x);
    }
    for (size_t i = kPatternPeriod; i < b.size(); ++i) b[i] = b[i - kPatternPeriod];
    return b;
  }();
  return bytes.data() + offset % kPatternPeriod;
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kMiB = 1024.0 * 1024.0, kGiB = kMiB * 1024.0;
constexpr int kStallSeconds = 10;
constexpr uint32_t kTunAddr = __builtin_bswap32(kTunAddrHost);  // network byte order
constexpr uint32_t kTunPeer = __builtin_bswap32(kTunPeerHost);
constexpr uint32_t kTarget = __builtin_bswap32(0xC6336401);  // 198.51.100.1
constexpr uint16_t kTargetPort = 80;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

sockaddr_in ipv4(uint32_t addr, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = addr;
  a.sin_port = htons(port);
  return a;
}

// ---- The namespace's TUN device ----------------------------------------------------------------

int openTun(int mtu) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) fail("open /dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strcpy(ifr.ifr_name, "bench%d");
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) fail("TUNSETIFF");

  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto set = [&](unsigned long request, const char* what) {
    if (ioctl(s, request, &ifr) < 0) fail(what);
  };
  auto addr = [](sockaddr& sa, uint32_t host) {
    sockaddr_in a = ipv4(htonl(host), 0);
    std::memcpy(&sa, &a, sizeof a);
  };
  addr(ifr.ifr_addr, kTunAddrHost);
  set(SIOCSIFADDR, "address 172.19.0.1");
  addr(ifr.ifr_netmask, 0xFFFFFFFC);
  set(SIOCSIFNETMASK, "netmask /30");
  ifr.ifr_mtu = mtu;
  set(SIOCSIFMTU, "MTU");
  set(SIOCGIFFLAGS, "flags");
  ifr.ifr_flags |= IFF_UP;
  set(SIOCSIFFLAGS, "up");

  rtentry route{};
  addr(route.rt_dst, 0xC6336400);  // 198.51.100.0/24
  addr(route.rt_genmask, 0xFFFFFF00);
  route.rt_flags = RTF_UP;
  route.rt_dev = ifr.ifr_name;
  if (ioctl(s, SIOCADDRT, &route) < 0) fail("route 198.51.100.0/24");
  close(s);
  return fd;
}

// ---- A: address rewriting onto a kernel listener ------------------------------------------------

// RFC 1624: a one's-complement checksum after 16-bit words change. Words and sum are taken as
// they lie in the packet; the arithmetic is the same in either byte order.
uint16_t adjustChecksum(uint16_t sum, const uint16_t* from, const uint16_t* to, int words) {
  uint32_t s = static_cast<uint16_t>(~sum);
  for (int i = 0; i < words; ++i) s += static_cast<uint16_t>(~from[i]) + uint32_t{to[i]};
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

// A segment's addresses and ports in packet order (network byte order); 12 bytes, no padding.
struct Endpoints {
  uint32_t src, dst;
  uint16_t srcPort, dstPort;
};

// Reads packets from the TUN. A flow 172.19.0.1:s -> D:d leaves as 172.19.0.2:n -> 172.19.0.1:L,
// with n from the table; the listener's answers 172.19.0.1:L -> 172.19.0.2:n go back as
// D:d -> 172.19.0.1:s. Every other packet is dropped.
class Rewriter {
 public:
  Rewriter(int tun, uint16_t listenPort) : tun_(tun), listenPort_(htons(listenPort)) {}

  [[noreturn]] void run() {
    static uint8_t packet[65536];
    for (;;) {
      ssize_t n = read(tun_, packet, sizeof packet);
      if (n > 0 && rewrite(packet, static_cast<size_t>(n))) (void)!write(tun_, packet, n);
    }
  }

 private:
  bool rewrite(uint8_t* ip, size_t size) {
    if (size < 20 || ip[0] >> 4 != 4 || ip[9] != IPPROTO_TCP) return false;
    size_t headerSize = (ip[0] & 0x0f) * 4u;
    if (headerSize < 20 || size < headerSize + 20) return false;
    uint8_t* tcp = ip + headerSize;
    Endpoints from;
    std::memcpy(&from.src, ip + 12, 8);
    std::memcpy(&from.srcPort, tcp, 4);

    Endpoints to;
    if (from.src == kTunAddr && from.srcPort == listenPort_ && from.dst == kTunPeer) {
      const Original& o = originals_[ntohs(from.dstPort)];
      if (!o.used) return false;
      to = {o.dst, kTunAddr, o.dstPort, o.srcPort};
    } else if (from.src == kTunAddr) {
      uint64_t key = uint64_t{from.srcPort} << 48 | uint64_t{from.dst} << 16 | from.dstPort;
      auto it = nat_.find(key);
      if (it == nat_.end()) {
        bool syn = (tcp[13] & 0x12) == 0x02;  // SYN without ACK opens a flow
        if (!syn) return false;
        it = nat_.emplace(key, allocate(from)).first;
      }
      to = {kTunPeer, kTunAddr, htons(it->second), listenPort_};
    } else {
      return false;
    }

    uint16_t before[6], after[6], sum;
    std::memcpy(before, &from, sizeof before);
    std::memcpy(after, &to, sizeof after);
    std::memcpy(&sum, ip + 10, 2);
    sum = adjustChecksum(sum, before, after, 4);  // the IP header covers the addresses
    std::memcpy(ip + 10, &sum, 2);
    std::memcpy(&sum, tcp + 16, 2);
    sum = adjustChecksum(sum, before, after, 6);  // TCP: the pseudo-header's addresses and ports
    std::memcpy(tcp + 16, &sum, 2);
    std::memcpy(ip + 12, &to.src, 8);
    std::memcpy(tcp, &to.srcPort, 4);
    return true;
  }

  // Ports are handed out round the range and never expire: a benchmark opens far fewer flows.
  uint16_t allocate(const Endpoints& e) {
    uint16_t n = next_;
    next_ = next_ == 65535 ? kFirstPort : static_cast<uint16_t>(next_ + 1);
    originals_[n] = {e.dst, e.srcPort, e.dstPort, true};
    return n;
  }

  struct Original {
    uint32_t dst = 0;
    uint16_t srcPort = 0, dstPort = 0;
    bool used = false;
  };
  static constexpr uint16_t kFirstPort = 10000;
  int tun_;
  uint16_t listenPort_;  // network byte order
  uint16_t next_ = kFirstPort;
  std::unordered_map<uint64_t, uint16_t> nat_;  // (s, D, d) -> n
  std::vector<Original> originals_ = std::vector<Original>(65536);
};

bool readFully(int fd, uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = recv(fd, data, size, 0);
    if (n <= 0) return false;
    data += n, size -= static_cast<size_t>(n);
  }
  return true;
}

// A's server side: the accepted socket answers requests, one connection at a time.
void serveConnection(int c) {
  uint8_t request[kRequestSize];
  if (!readFully(c, request, sizeof request)) return;
  uint64_t length = 0;
  for (size_t i = 1; i < kRequestSize; ++i) length = length << 8 | request[i];
  uint8_t verdict = kVerified;
  if (request[0] == kDownload) {
    for (uint64_t done = 0; done < length;) {
      size_t n = std::min<uint64_t>(kMaxChunk, length - done);
      ssize_t sent = send(c, pattern(done), n, MSG_NOSIGNAL);
      if (sent <= 0) return;
      done += static_cast<uint64_t>(sent);
    }
  } else if (request[0] == kUpload) {
    static uint8_t buffer[kMaxChunk];
    for (uint64_t done = 0; done < length;) {
      ssize_t n = recv(c, buffer, std::min<uint64_t>(sizeof buffer, length - done), 0);
      if (n <= 0) return;
      if (std::memcmp(buffer, pattern(done), static_cast<size_t>(n)) != 0) verdict = kMismatch;
      done += static_cast<uint64_t>(n);
    }
  }
  if (request[0] != kDownload) send(c, &verdict, 1, MSG_NOSIGNAL);
  while (recv(c, request, sizeof request, 0) > 0) {
  }  // the client closes first
}

clockid_t threadClock(std::thread& t) {
  clockid_t clock;
  if (pthread_getcpuclockid(t.native_handle(), &clock) != 0) fail("thread CPU clock");
  return clock;
}

std::vector<clockid_t> startRewritingStack(int tun) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local = ipv4(kTunAddr, 0);
  socklen_t size = sizeof local;
  if (bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0 ||
      listen(listener, 128) < 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&local), &size) < 0) {
    fail("listener on 172.19.0.1");
  }
  static Rewriter rewriter(tun, ntohs(local.sin_port));
  std::thread rewriting([] { rewriter.run(); });
  std::thread serving([listener] {
    for (;;) {
      int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval stall{kStallSeconds, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &stall, sizeof stall);
      setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
      serveConnection(c);
      close(c);
    }
  });
  std::vector<clockid_t> clocks{threadClock(rewriting), threadClock(serving)};
  rewriting.detach();
  serving.detach();
  return clocks;
}

// ---- The kernel client -------------------------------------------------------------------------

// A connection to 198.51.100.1:80 with the request sent; reads and writes that wait
// kStallSeconds fail instead of hanging.
int dial(uint8_t kind, uint64_t length) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval stall{kStallSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &stall, sizeof stall);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in target = ipv4(kTarget, kTargetPort);
  if (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) < 0) {
    fail("connect to 198.51.100.1:80");
  }
  uint8_t request[kRequestSize] = {kind};
  for (size_t i = 1; i < kRequestSize; ++i)
    request[i] = static_cast<uint8_t>(length >> (64 - 8 * i));
  if (send(fd, request, sizeof request, MSG_NOSIGNAL) != sizeof request) fail("request");
  return fd;
}

[[noreturn]] void broken(const char* what, uint64_t at, ssize_t result) {
  if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    throw std::runtime_error(std::string(what) + " stalled at byte " + std::to_string(at));
  }
  if (result == 0) {
    throw std::runtime_error(std::string(what) + " closed early at byte " + std::to_string(at));
  }
  fail(std::string(what) + " at byte " + std::to_string(at));
}

uint8_t verdict(int fd, const char* what) {
  uint8_t v = 0;
  ssize_t n = recv(fd, &v, 1, 0);
  if (n != 1) broken(what, 0, n);
  return v;
}

// Seconds for each transfer, from connect to the last byte received or to the server's verdict.
double download(uint64_t length, int& mss) {
  auto start = Clock::now();
  int fd = dial(kDownload, length);
  socklen_t size = sizeof mss;
  getsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, &size);
  static uint8_t buffer[kMaxChunk];
  for (uint64_t done = 0; done < length;) {
    ssize_t n = recv(fd, buffer, std::min<uint64_t>(sizeof buffer, length - done), 0);
    if (n <= 0) broken("download", done, n);
    if (std::memcmp(buffer, pattern(done), static_cast<size_t>(n)) != 0) {
      throw std::runtime_error("download: wrong bytes near byte " + std::to_string(done));
    }
    done += static_cast<uint64_t>(n);
  }
  std::chrono::duration<double> took = Clock::now() - start;
  close(fd);
  return took.count();
}

double upload(uint64_t length) {
  auto start = Clock::now();
  int fd = dial(kUpload, length);
  for (uint64_t done = 0; done < length;) {
    size_t n = std::min<uint64_t>(kMaxChunk, length - done);
    ssize_t sent = send(fd, pattern(done), n, MSG_NOSIGNAL);
    if (sent <= 0) broken("upload", done, sent);
    done += static_cast<uint64_t>(sent);
  }
  if (verdict(fd, "upload verdict") != kVerified) {
    throw std::runtime_error("upload: the server received wrong bytes");
  }
  std::chrono::duration<double> took = Clock::now() - start;
  close(fd);
  return took.count();
}

// Microseconds from connect until the server's first byte, per connection.
std::vector<double> connectAll(int count) {
  std::vector<double> micros;
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    int fd = dial(kHello, 0);
    if (verdict(fd, "hello") != kVerified) {
      throw std::runtime_error("hello: wrong answer");
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    close(fd);
  }
  return micros;
}

// ---- One case in its own namespace -------------------------------------------------------------

struct Options {
  uint64_t bytes = 512ull << 20;
  int connections = 1000;
  std::vector<int> mtus;
};

// Plain data, written whole through a pipe from the child to the parent.
struct Figures {
  // The table's columns: MiB/s and stack CPU s/GiB each way; connection setup median and p99
  // (microseconds) and stack CPU microseconds per connection.
  static constexpr size_t kColumns = 7;
  double column[kColumns];
  double clientCpuPerGiB[2];  // down, up: where the rest of the kernel's work lands
  int mss;                    // the client's segment size: lwIP's compiled-in one caps it
  char failure[200];          // empty when every check passed
};

double cpuSeconds(const std::vector<clockid_t>& clocks) {
  double total = 0;
  for (clockid_t c : clocks) {
    timespec t;
    clock_gettime(c, &t);
    total += static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  }
  return total;
}

Figures measure(bool lwip, int mtu, const Options& options) {
  if (unshare(CLONE_NEWNET) < 0) fail("unshare(CLONE_NEWNET)");
  int tun = openTun(mtu);
  std::vector<clockid_t> stack = lwip ? startLwipStack(tun, mtu) : startRewritingStack(tun);
  std::vector<clockid_t> client{CLOCK_THREAD_CPUTIME_ID};
  Figures f{};
  double gib = static_cast<double>(options.bytes) / kGiB;
  auto transfer = [&](int direction, auto&& run) {
    double stackCpu = cpuSeconds(stack), clientCpu = cpuSeconds(client);
    double seconds = run();
    f.column[2 * direction] = static_cast<double>(options.bytes) / kMiB / seconds;
    f.column[2 * direction + 1] = (cpuSeconds(stack) - stackCpu) / gib;
    f.clientCpuPerGiB[direction] = (cpuSeconds(client) - clientCpu) / gib;
  };
  transfer(0, [&] { return download(options.bytes, f.mss); });
  transfer(1, [&] { return upload(options.bytes); });

  double stackCpu = cpuSeconds(stack);
  std::vector<double> micros = connectAll(options.connections);
  std::sort(micros.begin(), micros.end());
  f.column[4] = micros[micros.size() / 2];
  f.column[5] = micros[micros.size() * 99 / 100];
  f.column[6] = (cpuSeconds(stack) - stackCpu) * 1e6 / options.connections;
  return f;
}

// Runs one case in a child (the namespace is the child's) and returns its figures.
Figures runCase(bool lwip, int mtu, const Options& options) {
  int result[2];
  if (pipe2(result, O_CLOEXEC) < 0) fail("pipe");
  std::fflush(nullptr);
  pid_t child = fork();
  if (child < 0) fail("fork");
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    Figures f{};
    try {
      f = measure(lwip, mtu, options);
    } catch (const std::exception& e) {
      std::snprintf(f.failure, sizeof f.failure, "%s", e.what());
    }
    (void)!write(result[1], &f, sizeof f);
    _exit(f.failure[0] ? 1 : 0);  // the stack's threads, its TUN and the namespace end here
  }
  close(result[1]);
  Figures f{};
  ssize_t n = read(result[0], &f, sizeof f);
  close(result[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (n != sizeof f) {
    std::snprintf(f.failure, sizeof f.failure, "the case's process ended without figures (%s)",
                  WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "no signal");
  }
  return f;
}

// ---- Report ------------------------------------------------------------------------------------

void printRow(int mtu, const char* name, const double* v, bool ratio) {
  std::printf("%-5d %-16s", mtu, name);
  const int decimals[Figures::kColumns] = {1, 2, 1, 2, 0, 0, 1};
  for (size_t i = 0; i < Figures::kColumns; ++i) {
    if (ratio) {
      std::printf(" %9.2fx", v[i]);
    } else {
      std::printf(" %10.*f", decimals[i], v[i]);
    }
  }
  std::printf("\n");
}

// One clause of the verdict: how lwIP compares at one MTU.
std::string compare(int mtu, const double* r) {
  char text[400];
  std::snprintf(text, sizeof text,
                "at MTU %d lwIP moves %.2fx (down) and %.2fx (up) the throughput of address "
                "rewriting at %.2fx and %.2fx its CPU per GiB, and sets up a connection in %.2fx "
                "the time at %.2fx the CPU",
                mtu, r[0], r[2], r[1], r[3], r[4], r[6]);
  return text;
}

int report(const Options& options) {
  std::printf("%.0f MiB each way, %d connections; CPU of the stack side only\n",
              static_cast<double>(options.bytes) / kMiB, options.connections);
  std::printf("%-5s %-16s %10s %10s %10s %10s %10s %10s %10s\n", "MTU", "stack", "down MiB/s",
              "CPU s/GiB", "up MiB/s", "CPU s/GiB", "setup p50", "p99 us", "CPU us/c");
  std::string verdict;
  bool failed = false;
  std::vector<double> first;  // B/A at the first MTU, the one the tunnel runs with
  for (int mtu : options.mtus) {
    std::fprintf(stderr, "MTU %d: address rewriting...\n", mtu);
    Figures a = runCase(false, mtu, options);
    std::fprintf(stderr, "MTU %d: lwIP...\n", mtu);
    Figures b = runCase(true, mtu, options);
    for (auto [f, name] : {std::pair{&a, "A rewrite+kernel"}, std::pair{&b, "B lwIP"}}) {
      if (f->failure[0]) {
        std::printf("%-5d %-16s FAILED: %s\n", mtu, name, f->failure);
      } else {
        printRow(mtu, name, f->column, false);
      }
    }
    if (a.failure[0] || b.failure[0]) {
      failed = true;
      continue;
    }
    double ratio[Figures::kColumns];
    for (size_t i = 0; i < Figures::kColumns; ++i) ratio[i] = b.column[i] / a.column[i];
    printRow(mtu, "B/A", ratio, true);
    std::printf("%-22s client MSS A %d, B %d; client CPU s/GiB down/up A %.2f/%.2f, B %.2f/%.2f\n",
                "", a.mss, b.mss, a.clientCpuPerGiB[0], a.clientCpuPerGiB[1], b.clientCpuPerGiB[0],
                b.clientCpuPerGiB[1]);
    verdict += (verdict.empty() ? "" : "; ") + compare(mtu, ratio);
    if (first.empty()) first.assign(ratio, ratio + Figures::kColumns);
  }
  if (failed) {
    std::printf("Verdict: none, a case failed.\n");
    return 1;
  }
  // Bulk transfer at the tunnel's own MTU decides: it is what users feel and pay for in CPU.
  const std::vector<double>& r = first;
  bool lwipWins = r[0] > 1 && r[2] > 1 && r[1] < 1 && r[3] < 1;
  bool kernelWins = r[0] < 1 && r[2] < 1 && r[1] > 1 && r[3] > 1;
  std::printf("Verdict: %s. %s\n", verdict.c_str(),
              lwipWins     ? "At the first MTU lwIP is faster and cheaper both ways: choose lwIP."
              : kernelWins ? "At the first MTU the kernel's stack through address rewriting is "
                             "faster and cheaper both ways: choose address rewriting."
                           : "At the first MTU neither stack is faster and cheaper both ways.");
  return 0;
}

}  // namespace
}  // namespace tunstack

int main(int argc, char** argv) {
  tunstack::Options options;
  bool usable = argc % 2 == 1;
  for (int i = 1; usable && i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    long value = std::strtol(argv[i + 1], nullptr, 10);
    if (flag == "--mib" && value > 0) {
      options.bytes = static_cast<uint64_t>(value) << 20;
    } else if (flag == "--conns" && value > 0) {
      options.connections = static_cast<int>(value);
    } else if (flag == "--mtu" && value >= 576 && value <= 65535) {
      options.mtus.push_back(static_cast<int>(value));
    } else {
      usable = false;
    }
  }
  if (!usable) {
    std::fprintf(stderr, "usage: tun_stack [--mib N] [--conns N] [--mtu M]...\n");
    return 2;
  }
  if (options.mtus.empty()) options.mtus = {9000, 1500};
  if (geteuid() != 0) {
    std::fprintf(stderr, "tun_stack needs root (a network namespace and a TUN device)\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  tunstack::pattern(0);  // built once, before any fork
  return tunstack::report(options);
}
