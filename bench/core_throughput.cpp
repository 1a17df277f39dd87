// Throughput, CPU cost, request latency and memory of libcore next to a v2ray client, both
// talking shadowsocks aes-128-gcm to the same local v2ray server, in one run:
//   core_throughput [--gib N] [--requests N] [--streams N]
// Everything runs on 127.0.0.1. CPU time and peak RSS are read from /proc for the client process
// only (core_host for libcore, the v2ray client for the peer), so the load generator and the
// server do not count. Absolute figures on a shared machine are noisy; the ratios are the point.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "codecs.hpp"
#include "loopback_kit.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

using velmora::testkit::freePort;
using velmora::testkit::waitForPort;
using velmora::testkit::writeFile;

// A client connection as the load generator uses it: no Nagle delay, reads give up after 30 s.
int connectLoopback(uint16_t port) {
  int fd = velmora::testkit::connectLoopback(port);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + argv[0]);
  }
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void terminate(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  auto close = s.rfind(')');
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15; ++i) {
    rest >> field;
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double statusMiB(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::strlen(key))) / 1024.0;
  }
  return 0;
}

// Serves "GET /bytes/N" with N bytes from a static block, one thread per connection.
class BlobServer {
 public:
  BlobServer() : block_(1 << 20, 'x') {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 512);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([this, c] { serve(c); }).detach();
      }
    }).detach();
  }
  uint16_t port() const { return port_; }

 private:
  void serve(int c) {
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
    while (want > 0) {
      size_t n = static_cast<size_t>(std::min<unsigned long long>(want, block_.size()));
      ssize_t sent = ::send(c, block_.data(), n, MSG_NOSIGNAL);
      if (sent <= 0) break;
      want -= static_cast<unsigned long long>(sent);
    }
    ::shutdown(c, SHUT_WR);
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
  }
  std::string block_;
  int fd_ = -1;
  uint16_t port_ = 0;
};

// SOCKS5 CONNECT to 127.0.0.1:target, "GET /bytes/n", read to the end; returns bytes read.
unsigned long long fetch(uint16_t proxy, uint16_t target, unsigned long long n) {
  int fd = connectLoopback(proxy);
  if (fd < 0) return 0;
  unsigned char req[] = {5,
                         1,
                         0,
                         5,
                         1,
                         0,
                         1,
                         127,
                         0,
                         0,
                         1,
                         static_cast<unsigned char>(target >> 8),
                         static_cast<unsigned char>(target & 0xFF)};
  std::string get = "GET /bytes/" + std::to_string(n) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  unsigned char reply[12];
  size_t got = 0;
  // Greeting and request are sent together; both replies arrive in order.
  if (::send(fd, req, sizeof req, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req)) {
    ::close(fd);
    return 0;
  }
  while (got < sizeof reply) {
    ssize_t r = ::recv(fd, reply + got, sizeof reply - got, 0);
    if (r <= 0) {
      ::close(fd);
      return 0;
    }
    got += static_cast<size_t>(r);
  }
  if (reply[3] != 0) {
    ::close(fd);
    return 0;
  }
  ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
  static thread_local std::vector<char> buf(256 * 1024);
  unsigned long long total = 0;
  for (;;) {
    ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r <= 0) break;
    total += static_cast<unsigned long long>(r);
  }
  ::close(fd);
  return total;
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
  return t.empty() ? 0 : t[t.size() / 2];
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

  // One request; returns its time in ms.
  double once() {
    using namespace velmora::core;
    auto r0 = Clock::now();
    int fd = connectLoopback(server_);
    if (fd < 0) return 0;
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
    if (payload == 0) std::fprintf(stderr, "no-client request got no answer\n");
    return std::chrono::duration<double, std::milli>(Clock::now() - r0).count();
  }

 private:
  uint16_t server_;
  velmora::core::Bytes key_;
  velmora::core::Bytes plain_;
  std::vector<uint8_t> in_;
};

struct Figures {
  double mbps = 0, cpuPerGiB = 0, requestMs = 0, requestCpuMs = 0, rssIdle = 0, rss128 = 0;
};

struct Client {
  const char* name;
  pid_t pid;
  uint16_t proxy;
  Figures f;
};

void download(Client& c, uint16_t target, double gib) {
  c.f.rssIdle = statusMiB(c.pid, "VmRSS:");
  // Warm up, then the large download.
  fetch(c.proxy, target, 1 << 20);
  auto bytes = static_cast<unsigned long long>(gib * 1024 * 1024 * 1024);
  double cpu0 = cpuSeconds(c.pid);
  auto t0 = Clock::now();
  unsigned long long got = fetch(c.proxy, target, bytes);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = cpuSeconds(c.pid) - cpu0;
  if (got < bytes) std::fprintf(stderr, "%s: download short: %llu of %llu\n", c.name, got, bytes);
  c.f.mbps = static_cast<double>(got) / secs / 1e6;
  c.f.cpuPerGiB = cpu / (static_cast<double>(got) / (1024.0 * 1024 * 1024));
}

struct SharedFigures {
  double serverCpuMs = 0;  // the server's CPU time per request, over every request
  double noClientMs = 0;   // median of the no-client requests
};

// The two clients (and the no-client request) take turns, request by request, so all meet the
// same server state and the same background load; timing one after the other let the second
// client meet a warmer server.
SharedFigures requestTimes(Client& a, Client& b, NoClientRequest& floor, pid_t server,
                           uint16_t target, int requests) {
  std::vector<double> ta, tb, tf;
  auto once = [&](Client& c, std::vector<double>& out) {
    auto r0 = Clock::now();
    fetch(c.proxy, target, 1);
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - r0).count());
  };
  double cpuA = cpuSeconds(a.pid), cpuB = cpuSeconds(b.pid), cpuServer = cpuSeconds(server);
  for (int i = 0; i < requests; ++i) {
    if (i % 2 == 0) {
      once(a, ta);
      once(b, tb);
    } else {
      once(b, tb);
      once(a, ta);
    }
    tf.push_back(floor.once());
  }
  // Each client is idle while the other is timed, so its CPU time here is its own requests'.
  if (requests > 0) {
    a.f.requestCpuMs = (cpuSeconds(a.pid) - cpuA) * 1000.0 / requests;
    b.f.requestCpuMs = (cpuSeconds(b.pid) - cpuB) * 1000.0 / requests;
  }
  for (auto* t : {&ta, &tb, &tf}) std::sort(t->begin(), t->end());
  a.f.requestMs = ta.empty() ? 0 : ta[ta.size() / 2];
  b.f.requestMs = tb.empty() ? 0 : tb[tb.size() / 2];
  SharedFigures shared;
  shared.noClientMs = tf.empty() ? 0 : tf[tf.size() / 2];
  if (requests > 0)
    shared.serverCpuMs = (cpuSeconds(server) - cpuServer) * 1000.0 / (3.0 * requests);
  return shared;
}

void parallel(Client& c, uint16_t target, int streams) {
  std::vector<std::thread> threads;
  std::atomic<unsigned long long> moved{0};
  for (int i = 0; i < streams; ++i) {
    threads.emplace_back([&] { moved += fetch(c.proxy, target, 16ull << 20); });
  }
  for (auto& t : threads) t.join();
  c.f.rss128 = statusMiB(c.pid, "VmHWM:");
}

}  // namespace

int main(int argc, char** argv) {
  double gib = 1.0;
  int requests = 200, streams = 128;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--gib") gib = std::atof(argv[i + 1]);
    if (a == "--requests") requests = std::atoi(argv[i + 1]);
    if (a == "--streams") streams = std::atoi(argv[i + 1]);
  }
  signal(SIGPIPE, SIG_IGN);
  std::string self(argv[0]);
  std::string binDir = self.substr(0, self.rfind('/'));
  std::string lib = binDir + "/../lib/libcore.so";
  std::string host = binDir + "/core_host";
  char tmpl[] = "/tmp/velmora-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);

  BlobServer blob;
  uint16_t server = freePort(), v2client = freePort(), core = freePort();
  const std::string password = "bench-password";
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
  writeFile(dir + "/options.json", R"({"mixed-port":)" + std::to_string(core) +
                                       R"(,"bypass-lan":false,"region":"other",)"
                                       R"("connection-test-url":"http://127.0.0.1:)" +
                                       std::to_string(blob.port()) +
                                       R"(/bytes/0","url-test-interval":600})");
  writeFile(
      dir + "/profile.json",
      R"({"outbounds":[{"tag":"orvik-1","type":"shadowsocks","server":"127.0.0.1","server_port":)" +
          std::to_string(server) + R"(,"method":"aes-128-gcm","password":")" + password +
          R"("}]})");

  pid_t serverPid = spawn({"v2ray", "-config", dir + "/server.json"}, dir + "/server.log");
  pid_t v2Pid = spawn({"v2ray", "-config", dir + "/client.json"}, dir + "/client.log");
  pid_t corePid =
      spawn({host, lib, dir + "/options.json", dir + "/profile.json"}, dir + "/core.log");
  using namespace std::chrono_literals;
  if (!waitForPort(server, 10s) || !waitForPort(v2client, 10s) || !waitForPort(core, 10s)) {
    std::fprintf(stderr, "peers did not start; logs in %s\n", dir.c_str());
    terminate(corePid);
    terminate(v2Pid);
    terminate(serverPid);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  Client lc{"libcore", corePid, core, {}};
  Client v2{"v2ray", v2Pid, v2client, {}};
  download(lc, blob.port(), gib);
  download(v2, blob.port(), gib);
  NoClientRequest noClient(server, password, blob.port());
  SharedFigures shared = requestTimes(lc, v2, noClient, serverPid, blob.port(), requests);
  double directMs = directRequestMs(blob.port(), requests);
  const double serverCpuMs = shared.serverCpuMs, inlineMs = shared.noClientMs;
  parallel(lc, blob.port(), streams);
  parallel(v2, blob.port(), streams);
  const Figures& c = lc.f;
  const Figures& v = v2.f;

  terminate(corePid);
  terminate(v2Pid);
  terminate(serverPid);

  std::printf(
      "shadowsocks aes-128-gcm to a v2ray server, %.2f GiB download, %d requests, %d streams\n",
      gib, requests, streams);
  std::printf("%-28s %14s %14s %10s\n", "", "libcore", "v2ray client", "ratio");
  std::printf("%-28s %14.0f %14.0f %10.2f\n", "download MB/s", c.mbps, v.mbps, c.mbps / v.mbps);
  std::printf("%-28s %14.3f %14.3f %10.2f\n", "client CPU s per GiB", c.cpuPerGiB, v.cpuPerGiB,
              c.cpuPerGiB / v.cpuPerGiB);
  std::printf("%-28s %14.3f %14.3f %10.2f\n", "fresh request median ms", c.requestMs, v.requestMs,
              c.requestMs / v.requestMs);
  std::printf("%-28s %14.3f %14.3f %10.2f\n", "client CPU ms per request", c.requestCpuMs,
              v.requestCpuMs, c.requestCpuMs / v.requestCpuMs);
  // What every request through either client also pays: the server's work and the target. The
  // no-client row sends shadowsocks from this process; its ratio bounds any client's.
  std::printf("%-28s %14.3f\n", "server CPU ms per request", serverCpuMs);
  std::printf("%-28s %14.3f\n", "no-proxy request median ms", directMs);
  std::printf("%-28s %14.3f %14s %10.2f\n", "no-client request median ms", inlineMs, "",
              inlineMs / v.requestMs);
  std::printf("%-28s %14.3f %14.3f %10.2f\n", "added by the client ms", c.requestMs - inlineMs,
              v.requestMs - inlineMs, (c.requestMs - inlineMs) / (v.requestMs - inlineMs));
  std::printf("%-28s %14.1f %14.1f\n", "RSS idle MiB", c.rssIdle, v.rssIdle);
  std::printf("%-28s %14.1f %14.1f\n", "peak RSS MiB, parallel", c.rss128, v.rss128);
  bool ok =
      c.cpuPerGiB <= 0.5 * v.cpuPerGiB && c.requestMs <= 0.3 * v.requestMs && c.rss128 <= 16.0;
  std::printf("targets (CPU <= 0.5x, request <= 0.3x, RSS <= 16 MiB): %s\n", ok ? "met" : "MISSED");
  return 0;
}
