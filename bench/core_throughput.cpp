// Throughput, CPU cost, request latency and memory of libcore next to other shadowsocks
// aes-128-gcm clients, in one run:
//   core_throughput [--gib N] [--requests N] [--streams N] [--ss-streams N]
// First against a local v2ray server, next to a v2ray client; then against shadowsocks-libev's
// ss-server, which sends full-size chunks (16,383-byte payloads where v2ray sends about 8 KiB),
// next to ss-local. Every download is checked for its length and its bytes: one that falls short
// is printed as such and left out of the speed and CPU figures.
// Everything runs on 127.0.0.1. CPU time and peak RSS are read from /proc for the client process
// only (core_host for libcore, the other client's own process), so the load generator and the
// servers do not count. Absolute figures on a shared machine are noisy; the ratios are the point.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "codecs.hpp"
#include "loopback_kit.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using velmora::testkit::Child;
using velmora::testkit::freePort;
using velmora::testkit::processCpuSeconds;
using velmora::testkit::waitForPort;
using velmora::testkit::writeFile;

constexpr double kNotMeasured = std::numeric_limits<double>::quiet_NaN();
constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = kMiB * 1024.0;
// A transfer that gets nothing for this long is given up as stalled; a one-byte request sooner.
constexpr int kStallSeconds = 10, kRequestStallSeconds = 2;

// A client connection as the load generator uses it: no Nagle delay, and a read or write that
// waits `stall` seconds fails instead of hanging the benchmark.
int connectLoopback(uint16_t port, int stall = kStallSeconds) {
  int fd = velmora::testkit::connectLoopback(port);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{stall, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

double statusMiB(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::strlen(key))) / 1024.0;
  }
  return kNotMeasured;
}

// The target's bodies: byte i is i % kPeriod. AEAD chunk sizes (16,383, 8,192, ...) are not
// multiples of the period, so a chunk lost, repeated or swapped changes the bytes, not only the
// length. The block is one MiB plus a period, so a send can start at any phase.
constexpr size_t kPeriod = 251;
const std::vector<char>& pattern() {
  static const std::vector<char> block = [] {
    std::vector<char> b((1 << 20) + kPeriod);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i % kPeriod);
    return b;
  }();
  return block;
}

// Serves "GET /bytes/N" with N bytes of the pattern, one thread per connection.
class BlobServer {
 public:
  BlobServer() {
    fd_ = velmora::testkit::listenLoopback(512);
    if (fd_ < 0) throw std::runtime_error("cannot listen on loopback");
    port_ = velmora::testkit::localPort(fd_);
    std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([c] { serve(c); }).detach();
      }
    }).detach();
  }
  uint16_t port() const { return port_; }

 private:
  static void serve(int c) {
    std::string head;
    char buf[2048];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    size_t pos = head.find("/bytes/");
    unsigned long long want =
        pos == std::string::npos ? 0 : std::strtoull(head.c_str() + pos + 7, nullptr, 10);
    std::string h = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(want) +
                    "\r\nConnection: close\r\n\r\n";
    ::send(c, h.data(), h.size(), MSG_NOSIGNAL);
    const auto& block = pattern();
    unsigned long long done = 0;
    while (done < want) {
      size_t n = static_cast<size_t>(std::min<unsigned long long>(want - done, 1 << 20));
      ssize_t sent = ::send(c, block.data() + done % kPeriod, n, MSG_NOSIGNAL);
      if (sent <= 0) break;
      done += static_cast<unsigned long long>(sent);
    }
    ::shutdown(c, SHUT_WR);
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
  }
  int fd_ = -1;
  uint16_t port_ = 0;
};

// How one download through a proxy ended, and how much of its body arrived intact.
struct Fetched {
  enum class End { Intact, NoStream, Cut, Stalled, Wrong } end = End::NoStream;
  unsigned long long body = 0;
  bool intact() const { return end == End::Intact; }
};

std::string describe(const Fetched& f) {
  char text[40] = "";
  const double mib = static_cast<double>(f.body) / kMiB;
  switch (f.end) {
    case Fetched::End::Intact:
      return "yes";
    case Fetched::End::NoStream:
      return "no stream";
    case Fetched::End::Cut:
      std::snprintf(text, sizeof text, "cut at %.1f MiB", mib);
      break;
    case Fetched::End::Stalled:
      std::snprintf(text, sizeof text, "stall at %.1f MiB", mib);
      break;
    case Fetched::End::Wrong:
      std::snprintf(text, sizeof text, "wrong at %.1f MiB", mib);
      break;
  }
  return text;
}

// SOCKS5 CONNECT to 127.0.0.1:target, "GET /bytes/n", and the body read and checked against the
// pattern until n bytes have come, the stream ends, a byte differs or the deadline passes.
Fetched fetch(uint16_t proxy, uint16_t target, unsigned long long n, Clock::time_point deadline,
              int stall = kStallSeconds) {
  Fetched f;
  int fd = connectLoopback(proxy, stall);
  if (fd < 0) return f;
  const auto hi = static_cast<unsigned char>(target >> 8);
  const auto lo = static_cast<unsigned char>(target & 0xFF);
  const unsigned char req[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, hi, lo};
  auto readFully = [fd](unsigned char* into, size_t size) {
    for (size_t got = 0; got < size;) {
      ssize_t r = ::recv(fd, into + got, size - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  };
  // Greeting and request are sent together; both replies arrive in order. The reply's bound
  // address is IPv4 (4 bytes) or IPv6 (16).
  unsigned char reply[24];
  bool ok = ::send(fd, req, sizeof req, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof req) &&
            readFully(reply, 12) && reply[1] == 0 && reply[3] == 0 &&
            (reply[5] == 1 || (reply[5] == 4 && readFully(reply + 12, 12)));
  const std::string get =
      "GET /bytes/" + std::to_string(n) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (!ok || ::send(fd, get.data(), get.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(get.size())) {
    ::close(fd);
    return f;
  }
  const auto& expected = pattern();
  // Takes body bytes while they match; false at the first that does not, or past n.
  auto take = [&](const char* data, size_t size) {
    if (f.body + size > n || std::memcmp(data, expected.data() + f.body % kPeriod, size) != 0) {
      f.end = Fetched::End::Wrong;
      return false;
    }
    f.body += size;
    return true;
  };
  static thread_local std::vector<char> buf(256 * 1024);
  std::string head;
  bool inBody = false;
  f.end = Fetched::End::Cut;
  while (!(inBody && f.body == n)) {
    if (Clock::now() > deadline) {
      f.end = Fetched::End::Stalled;
      break;
    }
    ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) f.end = Fetched::End::Stalled;
    if (r <= 0) break;
    if (inBody) {
      if (!take(buf.data(), static_cast<size_t>(r))) break;
      continue;
    }
    head.append(buf.data(), static_cast<size_t>(r));
    size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos && head.size() < 8192) continue;
    if (end == std::string::npos || head.rfind("HTTP/1.1 200 ", 0) != 0) {
      f.end = Fetched::End::Wrong;
      break;
    }
    inBody = true;
    if (!take(head.data() + end + 4, head.size() - end - 4)) break;
  }
  if (inBody && f.body == n) f.end = Fetched::End::Intact;
  ::close(fd);
  return f;
}

// Room for a transfer of this size at a slow but working pace; a stall ends it sooner.
Clock::time_point deadlineFor(unsigned long long bytes) {
  return Clock::now() + 30s + std::chrono::milliseconds(bytes / 10'000);
}

// "GET /bytes/1" straight to the target, no proxy: the part of a request that no client adds.
double directRequestMs(uint16_t target, int requests) {
  std::vector<double> t;
  std::string get = "GET /bytes/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  char buf[4096];
  for (int i = 0; i < requests; ++i) {
    auto r0 = Clock::now();
    int fd = connectLoopback(target);
    if (fd < 0) continue;
    ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - r0).count());
  }
  std::sort(t.begin(), t.end());
  return t.empty() ? kNotMeasured : t[t.size() / 2];
}

// The same request in shadowsocks straight from this process to the server: no client process,
// no second loopback hop. No client can be faster; its time over v2ray's is the best ratio
// this benchmark can show.
class NoClientRequest {
 public:
  NoClientRequest(uint16_t server, const std::string& password, uint16_t target)
      : server_(server), key_(velmora::core::bytesToKey(password, 16)), in_(64 * 1024) {
    plain_ = {
        1, 127, 0, 0, 1, static_cast<uint8_t>(target >> 8), static_cast<uint8_t>(target & 0xFF)};
    const std::string get = "GET /bytes/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    plain_.insert(plain_.end(), get.begin(), get.end());
  }

  // One request; its time in ms, or NaN when it got no answer.
  double once() {
    using namespace velmora::core;
    auto r0 = Clock::now();
    int fd = connectLoopback(server_, kRequestStallSeconds);
    if (fd < 0) return kNotMeasured;
    SsEncoder enc;
    enc.init(AeadKind::Aes128Gcm, key_);
    Bytes wire(enc.bound(plain_.size()));
    wire.resize(enc.encode(plain_.data(), plain_.size(), wire.data()));
    ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
    SsDecoder dec;
    dec.init(AeadKind::Aes128Gcm, key_);
    size_t have = 0, payload = 0;
    for (;;) {
      ssize_t r = ::recv(fd, in_.data() + have, in_.size() - have, 0);
      if (r <= 0) break;
      have += static_cast<size_t>(r);
      size_t used = 0;
      for (;;) {
        FrameStep step = dec.next(in_.data() + used, have - used);
        used += step.consumed;
        if (step.result != FrameResult::Payload) break;
        payload += step.payloadSize;
      }
      std::memmove(in_.data(), in_.data() + used, have - used);
      have -= used;
    }
    ::close(fd);
    if (payload == 0) return kNotMeasured;
    return std::chrono::duration<double, std::milli>(Clock::now() - r0).count();
  }

 private:
  uint16_t server_;
  velmora::core::Bytes key_;
  velmora::core::Bytes plain_;
  std::vector<uint8_t> in_;
};

struct Client {
  const char* name;
  Child& process;
  uint16_t proxy;
};

struct Download {
  Fetched result;
  double mbps = kNotMeasured, cpuPerGiB = kNotMeasured, rssIdle = kNotMeasured;
};

// A 1 MiB warm-up, then the timed download; speed and CPU only when every byte arrived.
Download download(Client& c, uint16_t target, unsigned long long bytes) {
  Download d;
  d.rssIdle = statusMiB(c.process.pid(), "VmRSS:");
  fetch(c.proxy, target, 1 << 20, deadlineFor(1 << 20));
  double cpu0 = processCpuSeconds(c.process.pid());
  auto t0 = Clock::now();
  d.result = fetch(c.proxy, target, bytes, deadlineFor(bytes));
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = processCpuSeconds(c.process.pid()) - cpu0;
  if (d.result.intact()) {
    d.mbps = static_cast<double>(bytes) / secs / 1e6;
    d.cpuPerGiB = cpu / (static_cast<double>(bytes) / kGiB);
  }
  return d;
}

struct Parallel {
  int intact = 0, streams = 0;
  double peakRss = kNotMeasured;  // the client's peak over its whole life, this phase included
  std::string lost;               // how the others ended, e.g. "8 cut, 1 stall"
};

Parallel parallel(Client& c, uint16_t target, int streams, unsigned long long each) {
  std::vector<Fetched> results(static_cast<size_t>(streams));
  const auto deadline = deadlineFor(each * static_cast<unsigned long long>(streams));
  std::vector<std::thread> threads;
  for (auto& r : results) {
    threads.emplace_back([&] { r = fetch(c.proxy, target, each, deadline); });
  }
  for (auto& t : threads) t.join();
  Parallel p;
  p.streams = streams;
  for (const auto& r : results) p.intact += r.intact() ? 1 : 0;
  const std::pair<Fetched::End, const char*> kinds[] = {{Fetched::End::NoStream, "no stream"},
                                                        {Fetched::End::Cut, "cut"},
                                                        {Fetched::End::Stalled, "stall"},
                                                        {Fetched::End::Wrong, "wrong"}};
  for (const auto& [end, name] : kinds) {
    auto n = std::count_if(results.begin(), results.end(),
                           [end = end](const Fetched& r) { return r.end == end; });
    if (n == 0) continue;
    p.lost += (p.lost.empty() ? "" : ", ") + std::to_string(n) + " " + name;
  }
  p.peakRss = statusMiB(c.process.pid(), "VmHWM:");
  return p;
}

struct Requests {
  double medianMs = kNotMeasured, cpuMs = kNotMeasured;
  int failed = 0;
};

struct RequestFigures {
  Requests a, b;
  double serverCpuMs = kNotMeasured;  // the server's CPU time per request, over every request
  double noClientMs = kNotMeasured;   // median of the no-client requests
  int noClientFailed = 0;
};

double median(std::vector<double>& t) {
  std::sort(t.begin(), t.end());
  return t.empty() ? kNotMeasured : t[t.size() / 2];
}

// The two clients (and the no-client request) take turns, request by request, so all meet the
// same server state and the same background load; timing one after the other let the second
// client meet a warmer server. Failed requests are counted, not timed; a client that has failed
// kGiveUp of them is not asked again (each may take kRequestStallSeconds) and fails the rest.
RequestFigures requestTimes(Client& a, Client& b, NoClientRequest& floor, pid_t server,
                            uint16_t target, int requests) {
  RequestFigures out;
  std::vector<double> ta, tb, tf;
  constexpr int kGiveUp = 10;
  auto once = [&](Client& c, std::vector<double>& times, int& failed) {
    auto r0 = Clock::now();
    if (failed < kGiveUp &&
        fetch(c.proxy, target, 1, deadlineFor(1), kRequestStallSeconds).intact()) {
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - r0).count());
    } else {
      ++failed;
    }
  };
  double cpuA = processCpuSeconds(a.process.pid()), cpuB = processCpuSeconds(b.process.pid());
  double cpuServer = processCpuSeconds(server);
  for (int i = 0; i < requests; ++i) {
    if (i % 2 == 0) {
      once(a, ta, out.a.failed);
      once(b, tb, out.b.failed);
    } else {
      once(b, tb, out.b.failed);
      once(a, ta, out.a.failed);
    }
    double t = floor.once();
    if (std::isnan(t)) {
      ++out.noClientFailed;
    } else {
      tf.push_back(t);
    }
  }
  // Each client is idle while the other is timed, so its CPU time here is its own requests'.
  out.a.cpuMs = (processCpuSeconds(a.process.pid()) - cpuA) * 1000.0 / requests;
  out.b.cpuMs = (processCpuSeconds(b.process.pid()) - cpuB) * 1000.0 / requests;
  out.serverCpuMs = (processCpuSeconds(server) - cpuServer) * 1000.0 / (3.0 * requests);
  out.a.medianMs = median(ta);
  out.b.medianMs = median(tb);
  out.noClientMs = median(tf);
  return out;
}

// Output: a label and two clients' values with their ratio; "-" where nothing was measured.
std::string num(double v, const char* format) {
  if (!std::isfinite(v)) return "-";
  char text[32];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

std::string ratio(double a, double b) { return b > 0 ? num(a / b, "%.2f") : "-"; }

std::string count(int intact, int of) { return std::to_string(intact) + "/" + std::to_string(of); }

void row(const char* label, const std::string& a, const std::string& b = "",
         const std::string& r = "") {
  char line[160];
  std::snprintf(line, sizeof line, "%-28s %17s %17s %8s", label, a.c_str(), b.c_str(), r.c_str());
  std::string text(line);
  text.erase(text.find_last_not_of(' ') + 1);
  std::printf("%s\n", text.c_str());
}

void parallelRows(const Parallel& a, const Parallel& b) {
  row("parallel streams intact", count(a.intact, a.streams), count(b.intact, b.streams));
  if (!a.lost.empty() || !b.lost.empty()) row("  the others", a.lost, b.lost);
}

std::string randomPassword() {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 16; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", rd() & 0xFF);
    out += hex;
  }
  return out;
}

std::string coreOptions(uint16_t port, uint16_t target) {
  return R"({"mixed-port":)" + std::to_string(port) +
         R"(,"bypass-lan":false,"region":"other","connection-test-url":"http://127.0.0.1:)" +
         std::to_string(target) + R"(/bytes/0","url-test-interval":600})";
}

std::string coreProfile(uint16_t server, const std::string& password) {
  return R"({"outbounds":[{"tag":"orvik-1","type":"shadowsocks","server":"127.0.0.1","server_port":)" +
         std::to_string(server) + R"(,"method":"aes-128-gcm","password":")" + password + R"("}]})";
}

void usage() {
  std::fprintf(stderr,
               "usage: core_throughput [--gib N] [--requests N] [--streams N] [--ss-streams N]\n");
}

int run(int argc, char** argv) {
  double gib = 1.0;
  int requests = 200, streams = 128, ssStreams = 12;
  constexpr unsigned long long kStreamBytes = 16ull << 20, kSsStreamBytes = 4ull << 20;
  for (int i = 1; i < argc; i += 2) {
    std::string a = argv[i];
    if (i + 1 >= argc) {
      usage();
      return 2;
    }
    if (a == "--gib") {
      gib = std::atof(argv[i + 1]);
    } else if (a == "--requests") {
      requests = std::atoi(argv[i + 1]);
    } else if (a == "--streams") {
      streams = std::atoi(argv[i + 1]);
    } else if (a == "--ss-streams") {
      ssStreams = std::atoi(argv[i + 1]);
    } else {
      usage();
      return 2;
    }
  }
  if (!(gib > 0) || requests < 1 || streams < 1 || ssStreams < 1) {
    usage();
    return 2;
  }
  const auto bytes = static_cast<unsigned long long>(gib * kGiB);
  signal(SIGPIPE, SIG_IGN);
  const auto binDir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  const std::string lib = (binDir / "../lib/libcore.so").string();
  const std::string host = (binDir / "core_host").string();
  const std::string dir = velmora::testkit::makeTempDir("velmora-bench");
  const std::string password = randomPassword();
  BlobServer blob;
  const uint16_t target = blob.port();
  bool allIntact = true;
  auto ready = [&](std::initializer_list<uint16_t> ports) {
    for (uint16_t p : ports) {
      if (!waitForPort(p, 10s)) {
        std::fprintf(stderr, "a peer did not start; logs in %s\n", dir.c_str());
        return false;
      }
    }
    // Let the core's start-up URL test finish before anything is timed.
    std::this_thread::sleep_for(300ms);
    return true;
  };
  auto gone = [&](Client& c) {
    if (c.process.alive()) return;
    allIntact = false;
    std::printf("%s exited during the run\n", c.name);
  };

  // v2ray server: libcore next to a v2ray client.
  Download lcDown, v2Down;
  RequestFigures req;
  double directMs = kNotMeasured;
  Parallel lcPar, v2Par;
  {
    const uint16_t server = freePort(), v2client = freePort(), core = freePort();
    const std::string policy = R"("policy":{"levels":{"0":{"uplinkOnly":0,"downlinkOnly":0}}})";
    writeFile(dir + "/server.json",
              R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" +
                  std::to_string(server) +
                  R"(,"protocol":"shadowsocks","settings":{"method":"aes-128-gcm","password":")" +
                  password + R"(","network":"tcp"}}],"outbounds":[{"protocol":"freedom"}],)" +
                  policy + "}");
    writeFile(
        dir + "/client.json",
        R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" +
            std::to_string(v2client) +
            R"(,"protocol":"socks","settings":{"auth":"noauth","udp":false}}],)"
            R"("outbounds":[{"protocol":"shadowsocks","settings":{"servers":[{"address":"127.0.0.1","port":)" +
            std::to_string(server) + R"(,"method":"aes-128-gcm","password":")" + password +
            R"("}]}}],)" + policy + "}");
    writeFile(dir + "/options.json", coreOptions(core, target));
    writeFile(dir + "/profile.json", coreProfile(server, password));

    Child serverProc({"v2ray", "-config", dir + "/server.json"}, dir + "/server.log");
    Child v2Proc({"v2ray", "-config", dir + "/client.json"}, dir + "/client.log");
    Child coreProc({host, lib, dir + "/options.json", dir + "/profile.json"}, dir + "/core.log");
    if (!ready({server, v2client, core})) return 1;

    Client lc{"libcore", coreProc, core};
    Client v2{"v2ray client", v2Proc, v2client};
    lcDown = download(lc, target, bytes);
    v2Down = download(v2, target, bytes);
    NoClientRequest noClient(server, password, target);
    req = requestTimes(lc, v2, noClient, serverProc.pid(), target, requests);
    directMs = directRequestMs(target, requests);
    lcPar = parallel(lc, target, streams, kStreamBytes);
    v2Par = parallel(v2, target, streams, kStreamBytes);
    gone(lc);
    gone(v2);
  }

  // ss-server: libcore next to ss-local.
  Download lcSsDown, ssDown;
  Parallel lcSsPar, ssPar;
  {
    const uint16_t server = freePort(), local = freePort(), core = freePort();
    const std::string common = R"("server":"127.0.0.1","server_port":)" + std::to_string(server) +
                               R"(,"password":")" + password +
                               R"(","method":"aes-128-gcm","mode":"tcp_only","timeout":60)";
    writeFile(dir + "/ss_server.json", "{" + common + "}");
    writeFile(dir + "/ss_local.json", R"({"local_address":"127.0.0.1","local_port":)" +
                                          std::to_string(local) + "," + common + "}");
    writeFile(dir + "/options-ss.json", coreOptions(core, target));
    writeFile(dir + "/profile-ss.json", coreProfile(server, password));

    Child serverProc({"ss-server", "-c", dir + "/ss_server.json"}, dir + "/ss_server.log");
    Child localProc({"ss-local", "-c", dir + "/ss_local.json"}, dir + "/ss_local.log");
    Child coreProc({host, lib, dir + "/options-ss.json", dir + "/profile-ss.json"},
                   dir + "/core-ss.log");
    if (!ready({server, local, core})) return 1;

    Client lc{"libcore (ss-server rows)", coreProc, core};
    Client ss{"ss-local", localProc, local};
    lcSsDown = download(lc, target, bytes);
    ssDown = download(ss, target, bytes);
    lcSsPar = parallel(lc, target, ssStreams, kSsStreamBytes);
    ssPar = parallel(ss, target, ssStreams, kSsStreamBytes);
    gone(lc);
    gone(ss);
  }

  for (const auto* d : {&lcDown, &v2Down, &lcSsDown, &ssDown}) allIntact &= d->result.intact();
  for (const auto* p : {&lcPar, &v2Par, &lcSsPar, &ssPar}) allIntact &= p->intact == p->streams;
  allIntact &= req.a.failed == 0 && req.b.failed == 0 && req.noClientFailed == 0;

  std::printf(
      "shadowsocks aes-128-gcm on loopback, %.2f GiB downloads\n"
      "v2ray server: %d requests, %d parallel %llu MiB streams\n",
      gib, requests, streams, kStreamBytes >> 20);
  row("", "libcore", "v2ray client", "ratio");
  row("download MB/s", num(lcDown.mbps, "%.0f"), num(v2Down.mbps, "%.0f"),
      ratio(lcDown.mbps, v2Down.mbps));
  row("client CPU s per GiB", num(lcDown.cpuPerGiB, "%.3f"), num(v2Down.cpuPerGiB, "%.3f"),
      ratio(lcDown.cpuPerGiB, v2Down.cpuPerGiB));
  row("download intact", describe(lcDown.result), describe(v2Down.result));
  row("fresh request median ms", num(req.a.medianMs, "%.3f"), num(req.b.medianMs, "%.3f"),
      ratio(req.a.medianMs, req.b.medianMs));
  if (req.a.failed + req.b.failed > 0) {
    row("fresh requests failed", std::to_string(req.a.failed), std::to_string(req.b.failed));
  }
  if (req.noClientFailed > 0) row("no-client requests failed", std::to_string(req.noClientFailed));
  row("client CPU ms per request", num(req.a.cpuMs, "%.3f"), num(req.b.cpuMs, "%.3f"),
      ratio(req.a.cpuMs, req.b.cpuMs));
  // What every request through either client also pays: the server's work and the target. The
  // no-client row sends shadowsocks from this process; its ratio bounds any client's.
  row("server CPU ms per request", num(req.serverCpuMs, "%.3f"));
  row("no-proxy request median ms", num(directMs, "%.3f"));
  row("no-client request median ms", num(req.noClientMs, "%.3f"), "",
      ratio(req.noClientMs, req.b.medianMs));
  const double lcAdded = req.a.medianMs - req.noClientMs, v2Added = req.b.medianMs - req.noClientMs;
  row("added by the client ms", num(lcAdded, "%.3f"), num(v2Added, "%.3f"),
      ratio(lcAdded, v2Added));
  row("RSS idle MiB", num(lcDown.rssIdle, "%.1f"), num(v2Down.rssIdle, "%.1f"));
  row("peak RSS MiB, parallel", num(lcPar.peakRss, "%.1f"), num(v2Par.peakRss, "%.1f"));
  parallelRows(lcPar, v2Par);

  std::printf("ss-server (16,383-byte chunks): %d parallel %llu MiB streams\n", ssStreams,
              kSsStreamBytes >> 20);
  row("", "libcore", "ss-local", "ratio");
  row("download MB/s", num(lcSsDown.mbps, "%.0f"), num(ssDown.mbps, "%.0f"),
      ratio(lcSsDown.mbps, ssDown.mbps));
  row("client CPU s per GiB", num(lcSsDown.cpuPerGiB, "%.3f"), num(ssDown.cpuPerGiB, "%.3f"),
      ratio(lcSsDown.cpuPerGiB, ssDown.cpuPerGiB));
  row("download intact", describe(lcSsDown.result), describe(ssDown.result));
  parallelRows(lcSsPar, ssPar);

  // Targets, each against the v2ray rows. A figure that was not measured misses its target.
  int met = 0;
  auto verdict = [&](const char* what, const std::string& value, bool ok, const std::string& why) {
    met += ok ? 1 : 0;
    std::printf("target %-38s %11s  %s%s\n", what, value.c_str(), ok ? "met" : "MISSED",
                why.empty() ? "" : ("  (" + why + ")").c_str());
  };
  {
    const double r = lcDown.cpuPerGiB / v2Down.cpuPerGiB;
    const bool measured = std::isfinite(r);
    verdict("client CPU per GiB <= 0.5x v2ray's", num(r, "%.2fx"), measured && r <= 0.5,
            measured ? "" : "a download was not intact");
  }
  {
    const double r = v2Added > 0 ? lcAdded / v2Added : kNotMeasured;
    std::string why;
    if (!std::isfinite(r)) why = "v2ray's added time is not above zero";
    if (req.a.failed > 0) why = std::to_string(req.a.failed) + " libcore requests failed";
    verdict("added request time <= 0.4x v2ray's", num(r, "%.2fx"),
            std::isfinite(r) && r <= 0.4 && req.a.failed == 0, why);
  }
  {
    std::string why;
    if (lcPar.intact < lcPar.streams) why = count(lcPar.intact, lcPar.streams) + " intact";
    if (streams != 128) why = "ran " + std::to_string(streams) + " streams, not 128";
    verdict("peak RSS at 128 streams <= 16 MiB", num(lcPar.peakRss, "%.1f MiB"),
            why.empty() && lcPar.peakRss <= 16.0, why);
  }
  std::printf("targets overall: %s (%d of 3 met)\n", met == 3 ? "met" : "MISSED", met);

  if (allIntact) {
    std::filesystem::remove_all(dir);
  } else {
    std::printf("not every transfer was intact; logs in %s\n", dir.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Caught, so that the peers already started are stopped on the way out.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "core_throughput: %s\n", e.what());
    return 1;
  }
}
