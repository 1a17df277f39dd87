// The leak probes on loopback: "lo" stands in for the uplink, and a listener of the test's own
// answers, or keeps silent, on the probe port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/vpn/desktop/portable/leak_probe.h"

namespace velmora::desktop {
namespace {

using namespace std::chrono_literals;

// A UDP socket on a loopback port (and, when `tcp`, a TCP listener on the same port); when
// `echo`, every datagram goes back to its sender.
class ProbeTarget {
 public:
  ProbeTarget(int family, bool tcp, bool echo) : echo_(echo) {
    // The UDP port is the kernel's choice; the same TCP port may be another program's, so a
    // busy one is given back and another tried.
    for (int attempt = 0; attempt < 50 && port_ == 0; ++attempt) {
      udp_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_storage at = loopback(family, 0);
      if (::bind(udp_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        throw std::runtime_error("no loopback port");
      }
      socklen_t len = sizeof at;
      ::getsockname(udp_, reinterpret_cast<sockaddr*>(&at), &len);
      const std::uint16_t port =
          ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&at)->sin_port
                                  : reinterpret_cast<sockaddr_in6*>(&at)->sin6_port);
      if (!tcp) {
        port_ = port;
        break;
      }
      tcp_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int on = 1;
      ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_storage same = loopback(family, port);
      if (::bind(tcp_, reinterpret_cast<sockaddr*>(&same), sizeof same) == 0 &&
          ::listen(tcp_, 8) == 0) {
        port_ = port;
        break;
      }
      ::close(tcp_);
      ::close(udp_);
      tcp_ = udp_ = -1;
    }
    if (port_ == 0) throw std::runtime_error("no TCP listener");
    thread_ = std::thread([this] { serve(); });
  }
  ~ProbeTarget() {
    stop_ = true;
    thread_.join();
    ::close(udp_);
    if (tcp_ >= 0) ::close(tcp_);
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> datagrams() {
    std::lock_guard<std::mutex> lock(mutex_);
    return datagrams_;
  }

  static sockaddr_storage loopback(int family, std::uint16_t port) {
    sockaddr_storage s{};
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&s);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&s);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      a->sin6_addr = in6addr_loopback;
    }
    return s;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{udp_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      char buf[1500];
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        datagrams_.emplace_back(buf, static_cast<std::size_t>(n));
      }
      if (echo_) ::sendto(udp_, buf, n, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  bool echo_;
  int udp_ = -1;
  int tcp_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> datagrams_;
  std::thread thread_;
};

// Binding to a device needs CAP_NET_RAW on older kernels.
bool canBindToLoopback() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const bool ok = ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "lo", 2) == 0;
  ::close(fd);
  return ok;
}

TEST(LeakProbes, CountWhatWasSentAndWhatCameBack) {
  if (!canBindToLoopback()) GTEST_SKIP() << "SO_BINDTODEVICE is not allowed here";
  struct Case {
    const char* name;
    int family;
    bool tcp;   // a TCP listener on the probe port
    bool echo;  // datagrams answered
    std::string uplink;
    std::string tunnelDevice;
    LeakProbeReport report;
  };
  const Case cases[] = {
      // Normal and bound: TCP, UDP and DNS each way.
      {"everything answers", AF_INET, true, true, "lo", "orvik0", {6, 6}},
      {"everything answers over IPv6", AF_INET6, true, true, "lo", "orvik0", {6, 6}},
      // A refused connect is an answer too: the packet got out.
      {"silent datagrams, refused connects", AF_INET, false, false, "lo", "orvik0", {6, 2}},
      {"silent everywhere", AF_INET, true, false, "lo", "orvik0", {6, 2}},
      // Routing hands the normal probes to the tunnel: only the bound ones count.
      {"normal way goes into the tunnel", AF_INET, true, true, "lo", "lo", {3, 3}},
      {"no uplink, where the tunnel is cannot be told", AF_INET, true, true, "", "", {0, 0}},
      {"an uplink that does not exist", AF_INET, true, true, "nosuchdev0", "lo", {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeTarget target(c.family, c.tcp, c.echo);
    LeakProbePlan plan;
    (c.family == AF_INET ? plan.address4 : plan.address6) =
        c.family == AF_INET ? "127.0.0.1" : "::1";
    (c.family == AF_INET ? plan.uplink4 : plan.uplink6) = c.uplink;
    plan.tunnelDevice = c.tunnelDevice;
    plan.port = target.port();
    plan.wait = 400ms;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(sendLeakProbes(plan), c.report);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    // Datagrams sent are the plain one and the DNS query, once per way.
    if (c.report.sent > 0) {
      const auto got = target.datagrams();
      EXPECT_EQ(got.size(), static_cast<std::size_t>(c.report.sent / 3 * 2));
    }
  }
}

TEST(LeakProbes, NothingWithoutAUsableAddress) {
  LeakProbePlan plan;
  plan.address4 = "not an address";
  plan.address6 = "203.0.113.53";  // not IPv6
  plan.uplink4 = "lo";
  plan.uplink6 = "lo";
  plan.tunnelDevice = "orvik0";
  plan.wait = 5s;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(sendLeakProbes(plan), (LeakProbeReport{0, 0}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "nothing to wait for";
}

// One standard A question for leak-probe.invalid: the id, one question, no other records.
TEST(LeakProbes, TheQueryAsksForANameThatCannotExist) {
  const std::vector<unsigned char> q = leakProbeQuery(0x1234);
  const std::vector<unsigned char> expected = {
      0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      10,   'l',  'e',  'a',  'k',  '-',  'p',  'r',  'o',  'b',  'e',  7,
      'i',  'n',  'v',  'a',  'l',  'i',  'd',  0x00, 0x00, 0x01, 0x00, 0x01};
  EXPECT_EQ(q, expected);
}

}  // namespace
}  // namespace velmora::desktop
