// The helper's firewall against the kernel, as root. main() moves the process into a network
// namespace of its own first (CTest also starts it through in_netns), so the tables, links and
// routes made here are gone with it. A second namespace, "peer", stands for both the LAN (the
// uplink veth: its router, the nodes, the service and the internet behind it) and the far end
// of the tunnel (a second veth named like the TUN device); what it receives is what left.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "firewall.h"

namespace {

using namespace std::chrono_literals;
using namespace orvik;
using namespace orvik::fw;

constexpr auto kWait = 2s;

// Our side.
constexpr const char* kUplink = "up0";
constexpr const char* kTunnel = "orvik7";
constexpr const char* kOurV4 = "192.0.2.2";
constexpr const char* kOurV6 = "2001:db8:1::2";
constexpr const char* kOurTunnelV4 = "172.19.0.1";
// The peer: the LAN router, the tunnel's far end (and our resolver), and on its loopback the
// nodes, the service, and two internet hosts: one the tunnel's routes reach, one a hostile host
// route sends by the uplink.
constexpr const char* kRouterV4 = "192.0.2.1";
constexpr const char* kRouterV6 = "2001:db8:1::1";
constexpr const char* kResolverV4 = "172.19.0.2";
constexpr const char* kResolverV6 = "fdfe:dcba:9876::2";
constexpr const char* kNodeV4 = "203.0.113.10";
constexpr const char* kNodeV6 = "2001:db8:5::10";
constexpr const char* kServiceV4 = "198.51.100.80";
constexpr const char* kInternetV4 = "203.0.113.20";
constexpr const char* kHijackedV4 = "203.0.113.30";

int selfNs = -1;
int peerNs = -1;
std::string setupError;

struct Output {
  int status = -1;
  std::string text;
};

// Runs a program (no shell) in the calling thread's namespace; output and error together.
Output run(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  Output r;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) r.text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

template <typename F>
auto inPeer(F f) {
  ::setns(peerNs, CLONE_NEWNET);
  auto result = f();
  ::setns(selfNs, CLONE_NEWNET);
  return result;
}

std::string nft(const std::vector<std::string>& args) {
  std::vector<std::string> all{"nft"};
  all.insert(all.end(), args.begin(), args.end());
  return run(all).text;
}

// Both namespaces' links, addresses and routes; the first failure is kept in setupError.
bool buildTopology() {
  const auto must = [](std::vector<std::string> args) {
    const auto r = run(args);
    if (r.status != 0 && setupError.empty()) {
      std::string line;
      for (const auto& a : args) line += a + " ";
      setupError = line + ": " + r.text;
    }
    return r.status == 0;
  };
  const std::string peerPath = "/proc/self/fd/" + std::to_string(peerNs);
  bool ok =
      must({"ip", "link", "set", "lo", "up"}) &&
      must({"ip", "link", "add", kUplink, "type", "veth", "peer", "name", "peer0", "netns",
            peerPath}) &&
      must({"ip", "link", "add", kTunnel, "type", "veth", "peer", "name", "tpeer", "netns",
            peerPath}) &&
      must({"ip", "addr", "add", std::string(kOurV4) + "/24", "dev", kUplink}) &&
      must({"ip", "addr", "add", std::string(kOurV6) + "/64", "dev", kUplink, "nodad"}) &&
      must({"ip", "addr", "add", std::string(kOurTunnelV4) + "/30", "dev", kTunnel}) &&
      must({"ip", "addr", "add", "fdfe:dcba:9876::1/126", "dev", kTunnel, "nodad"}) &&
      must({"ip", "link", "set", kUplink, "up"}) && must({"ip", "link", "set", kTunnel, "up"}) &&
      // The tunnel's routes win over the uplink's default, as the helper sets them.
      must({"ip", "route", "add", "default", "via", kRouterV4, "dev", kUplink, "metric", "100"}) &&
      must({"ip", "route", "add", "default", "via", kResolverV4, "dev", kTunnel, "metric", "10"}) &&
      must({"ip", "-6", "route", "add", "default", "via", kRouterV6, "dev", kUplink, "metric",
            "100"}) &&
      must({"ip", "-6", "route", "add", "default", "via", kResolverV6, "dev", kTunnel, "metric",
            "10"}) &&
      // The nodes and the service by the uplink, as the helper excludes them.
      must({"ip", "route", "add", kNodeV4, "via", kRouterV4, "dev", kUplink}) &&
      must({"ip", "-6", "route", "add", kNodeV6, "via", kRouterV6, "dev", kUplink}) &&
      must({"ip", "route", "add", kServiceV4, "via", kRouterV4, "dev", kUplink}) &&
      // A hostile DHCP server's classless routes: an internet host and our own resolver.
      must({"ip", "route", "add", kHijackedV4, "via", kRouterV4, "dev", kUplink}) &&
      must({"ip", "route", "add", std::string(kResolverV4) + "/32", "via", kRouterV4, "dev",
            kUplink});
  if (!ok) return false;
  return inPeer([&] {
    bool peerOk =
        must({"ip", "link", "set", "lo", "up"}) &&
        must({"ip", "addr", "add", std::string(kRouterV4) + "/24", "dev", "peer0"}) &&
        must({"ip", "addr", "add", std::string(kRouterV6) + "/64", "dev", "peer0", "nodad"}) &&
        must({"ip", "addr", "add", std::string(kResolverV4) + "/30", "dev", "tpeer"}) &&
        must({"ip", "addr", "add", std::string(kResolverV6) + "/126", "dev", "tpeer", "nodad"}) &&
        must({"ip", "link", "set", "peer0", "up"}) && must({"ip", "link", "set", "tpeer", "up"});
    for (const auto* host : {kNodeV4, kServiceV4, kInternetV4, kHijackedV4}) {
      peerOk = peerOk && must({"ip", "addr", "add", std::string(host) + "/32", "dev", "lo"});
    }
    return peerOk &&
           must({"ip", "addr", "add", std::string(kNodeV6) + "/128", "dev", "lo", "nodad"});
  });
}

bool isV6(const std::string& address) { return address.find(':') != std::string::npos; }

sockaddr_storage socketAddress(const std::string& address, std::uint16_t port, socklen_t& length) {
  sockaddr_storage s{};
  if (isV6(address)) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&s);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&s);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    length = sizeof *a;
  }
  return s;
}

// A socket closed when it goes.
struct Socket {
  int fd = -1;
  Socket() = default;
  explicit Socket(int f) : fd(f) {}
  Socket(Socket&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Socket& operator=(Socket&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

Socket boundSocket(const std::string& address, std::uint16_t port, int type) {
  Socket s(::socket(isV6(address) ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const int one = 1;
  ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t length = 0;
  const auto a = socketAddress(address, port, length);
  if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&a), length) != 0) return Socket();
  if (type == SOCK_STREAM && ::listen(s.fd, 16) != 0) return Socket();
  return s;
}

std::uint16_t localPort(int fd) {
  sockaddr_storage s{};
  socklen_t length = sizeof s;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &length);
  return ntohs(s.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&s)->sin6_port
                                       : reinterpret_cast<sockaddr_in*>(&s)->sin_port);
}

bool readable(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
}

void drain(int fd) {
  char buf[512];
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

Policy connectedPolicy(bool allowLan) {
  Policy p;
  p.mode = Mode::Connected;
  p.tunnel = kTunnel;
  p.nodes = {{*parseIpAddress(kNodeV4), 443, Protocol::Tcp},
             {*parseIpAddress(kNodeV4), 8388, Protocol::Udp},
             {*parseIpAddress(kNodeV6), 8388, Protocol::Udp}};
  p.service = {{*parseIpAddress(kServiceV4), 443, Protocol::Tcp}};
  p.allowLan = allowLan;
  p.uplinkNets = {{*parseIpAddress(kOurV4), 24}, {*parseIpAddress(kOurV6), 64}};
  p.tunnelDns = {*parseIpAddress(kResolverV4), *parseIpAddress(kResolverV6)};
  return p;
}

Policy blockedPolicy() {
  Policy p = connectedPolicy(true);
  p.mode = Mode::Blocked;
  p.tunnel.clear();
  return p;
}

class FirewallKernel : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(setupError.empty()) << setupError;
    std::string why;
    ASSERT_TRUE(firewall_.remove(why)) << why;
    nft({"delete", "table", "inet", "other"});
  }
  void TearDown() override {
    std::string why;
    firewall_.remove(why);
    nft({"delete", "table", "inet", "other"});
  }

  std::uint64_t dropped() { return firewall_.droppedPackets().value_or(0); }

  // Our table without counter values or set contents that change as packets pass.
  std::string ourTable() { return nft({"-s", "list", "table", "inet", "velmora"}); }

  Firewall firewall_;
};

TEST_F(FirewallKernel, SwapsOnlyItsOwnTable) {
  // Someone else's table with a base chain on the same hook.
  ASSERT_EQ(run({"nft",
                 "add table inet other; add chain inet other out { type filter hook output "
                 "priority 10; policy accept; }; add rule inet other out meta l4proto udp "
                 "accept"})
                .status,
            0);
  const auto other = nft({"-s", "list", "table", "inet", "other"});
  ASSERT_NE(other.find("meta l4proto udp accept"), std::string::npos) << other;
  EXPECT_FALSE(firewall_.present());
  EXPECT_FALSE(firewall_.droppedPackets());

  std::string why;
  ASSERT_TRUE(firewall_.apply(connectedPolicy(true), why)) << why;
  EXPECT_TRUE(firewall_.present());
  auto listed = ourTable();
  EXPECT_NE(listed.find("oifname \"orvik7\" accept"), std::string::npos) << listed;
  EXPECT_NE(listed.find("203.0.113.10 . udp . 8388"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("198.51.100.80"), std::string::npos) << listed;
  EXPECT_EQ(nft({"-s", "list", "table", "inet", "other"}), other);

  ASSERT_TRUE(firewall_.apply(blockedPolicy(), why)) << why;
  listed = ourTable();
  EXPECT_EQ(listed.find("orvik7"), std::string::npos) << listed;
  EXPECT_NE(listed.find("198.51.100.80 . tcp . 443"), std::string::npos) << listed;
  EXPECT_EQ(nft({"-s", "list", "table", "inet", "other"}), other);

  ASSERT_TRUE(firewall_.remove(why)) << why;
  EXPECT_FALSE(firewall_.present());
  EXPECT_FALSE(firewall_.droppedPackets());
  EXPECT_EQ(nft({"list", "tables"}), "table inet other\n");
  EXPECT_EQ(nft({"-s", "list", "table", "inet", "other"}), other);
  // Nothing to remove is no failure.
  EXPECT_TRUE(firewall_.remove(why)) << why;
}

TEST_F(FirewallKernel, LoadsEveryShapeOfPolicy) {
  Policy bare;  // before the device exists, nothing to let out
  bare.allowLan = false;
  Policy crowded = connectedPolicy(true);
  for (int i = 1; i <= 250; ++i) {
    const std::string address = "198.51.100." + std::to_string(i);
    crowded.nodes.push_back({*parseIpAddress(address), 443, Protocol::Tcp});
    crowded.nodes.push_back({*parseIpAddress(address), 443, Protocol::Udp});
  }
  // Uplink subnets inside, around and beside the private ranges.
  crowded.uplinkNets = {{*parseIpAddress("192.168.1.9"), 24}, {*parseIpAddress("10.1.0.0"), 16},
                        {*parseIpAddress("172.0.0.0"), 8},    {*parseIpAddress("192.0.2.2"), 24},
                        {*parseIpAddress("fe80::1"), 64},     {*parseIpAddress("2001:db8::"), 32}};
  Policy v6Only = connectedPolicy(false);
  v6Only.nodes = {{*parseIpAddress(kNodeV6), 443, Protocol::Tcp}};
  v6Only.tunnelDns = {*parseIpAddress(kResolverV6)};
  Policy blockedNoLan = blockedPolicy();
  blockedNoLan.allowLan = false;
  const std::vector<std::pair<const char*, Policy>> cases = {
      {"connected", connectedPolicy(true)},
      {"without the local network", connectedPolicy(false)},
      {"blocked", blockedPolicy()},
      {"blocked without the local network", blockedNoLan},
      {"bare", bare},
      {"crowded", crowded},
      {"IPv6 only", v6Only}};
  for (const auto& [name, policy] : cases) {
    SCOPED_TRACE(name);
    std::string why;
    EXPECT_TRUE(firewall_.apply(policy, why)) << why << "\n" << renderTable(policy);
  }
}

TEST_F(FirewallKernel, CountsDropsAndKeepsTheCountAcrossASwap) {
  std::string why;
  ASSERT_TRUE(firewall_.apply(connectedPolicy(false), why)) << why;
  // An internet host that a hostile route sends by the uplink: dropped under every policy.
  const auto sendDropped = [] {
    Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    socklen_t length = 0;
    const auto to = socketAddress(kHijackedV4, 9, length);
    // A drop in the output hook is reported to the sender at once.
    return ::sendto(s.fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), length) < 0 &&
           errno == EPERM;
  };
  const auto before = dropped();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sendDropped()) << i;
  const auto after = dropped();
  // Anything else the namespace sends meanwhile (IPv6 multicast reports) may add to it.
  EXPECT_GE(after, before + 3);
  const auto listed = nft({"list", "counter", "inet", "velmora", "dropped"});
  EXPECT_NE(listed.find("packets "), std::string::npos) << listed;

  ASSERT_TRUE(firewall_.apply(blockedPolicy(), why)) << why;
  EXPECT_GE(dropped(), after);
  ASSERT_TRUE(sendDropped());
  ASSERT_TRUE(firewall_.apply(connectedPolicy(false), why)) << why;
  EXPECT_GE(dropped(), after + 1);

  // A fresh table starts from nothing again.
  ASSERT_TRUE(firewall_.remove(why)) << why;
  ASSERT_TRUE(firewall_.apply(connectedPolicy(false), why)) << why;
  EXPECT_LT(dropped(), after);
}

TEST_F(FirewallKernel, AFailedSwapLeavesThePreviousTable) {
  std::string why;
  ASSERT_TRUE(firewall_.apply(connectedPolicy(true), why)) << why;
  const auto standing = ourTable();

  // Refused by the kernel: the same swap from a process without the rights.
  const pid_t child = ::fork();
  if (child == 0) {
    // The library writes this refusal to standard error itself.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    Firewall unprivileged;
    std::string refusal;
    ::_exit(!unprivileged.apply(blockedPolicy(), refusal) && !refusal.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(ourTable(), standing);

  // Refused before the kernel is asked: a device name that cannot be written into a rule.
  Policy hostile = blockedPolicy();
  hostile.mode = Mode::Connected;
  hostile.tunnel = "up*";
  EXPECT_FALSE(firewall_.apply(hostile, why));
  EXPECT_EQ(ourTable(), standing);
}

// What the peer listens on: one socket per destination, made once.
class Peer {
 public:
  int at(const std::string& address, std::uint16_t port, int type) {
    auto& s = sockets_[{address, port, type}];
    if (s.fd < 0) s = inPeer([&] { return boundSocket(address, port, type); });
    return s.fd;
  }

 private:
  std::map<std::tuple<std::string, std::uint16_t, int>, Socket> sockets_;
};

enum class Verdict { Passed, Dropped, Lost };

std::string name(Verdict v) {
  return v == Verdict::Passed ? "passed" : v == Verdict::Dropped ? "dropped" : "lost";
}

constexpr Verdict P = Verdict::Passed;
constexpr Verdict D = Verdict::Dropped;

// The policies of the matrix, in the order of each row's verdicts.
const std::vector<std::pair<const char*, Policy>>& matrixPolicies() {
  static const std::vector<std::pair<const char*, Policy>> policies = {
      {"connected", connectedPolicy(true)},
      {"connected without the local network", connectedPolicy(false)},
      {"blocked", blockedPolicy()}};
  return policies;
}

struct Outgoing {
  const char* name;
  std::string to;
  std::uint16_t port;
  int type;
  bool marked;
  bool boundToUplink;
  Verdict expected[3];
};

TEST_F(FirewallKernel, LetsOutOnlyWhatThePolicyAllows) {
  const std::vector<Outgoing> rows = {
      {"a node", kNodeV4, 8388, SOCK_DGRAM, false, false, {P, P, P}},
      {"a node over tcp", kNodeV4, 443, SOCK_STREAM, false, false, {P, P, P}},
      // Neighbour discovery must pass for the node's packet to get there.
      {"a node over IPv6", kNodeV6, 8388, SOCK_DGRAM, false, false, {P, P, P}},
      {"another port of a node", kNodeV4, 9999, SOCK_DGRAM, false, false, {D, D, D}},
      {"a node's udp port over tcp", kNodeV4, 8388, SOCK_STREAM, false, false, {D, D, D}},
      {"the service", kServiceV4, 443, SOCK_STREAM, false, false, {D, D, P}},
      {"the internet through the tunnel", kInternetV4, 7, SOCK_DGRAM, false, false, {P, P, D}},
      {"the same, bound to the uplink", kInternetV4, 7, SOCK_DGRAM, false, true, {D, D, D}},
      {"by a hostile host route", kHijackedV4, 7, SOCK_DGRAM, false, false, {D, D, D}},
      {"marked for the core", kHijackedV4, 7, SOCK_DGRAM, true, false, {P, P, P}},
      {"the local network", kRouterV4, 7, SOCK_DGRAM, false, false, {P, D, P}},
      {"the local network, marked for the core", kRouterV4, 7, SOCK_DGRAM, true, false, {P, D, P}},
      {"the local network over IPv6", kRouterV6, 7, SOCK_DGRAM, false, false, {P, D, P}},
      {"DNS on the local network", kRouterV4, 53, SOCK_DGRAM, false, false, {D, D, D}},
      {"DNS over TLS on the local network", kRouterV4, 853, SOCK_STREAM, false, false, {D, D, D}},
      {"our resolver by a hostile host route",
       kResolverV4,
       53,
       SOCK_DGRAM,
       false,
       false,
       {D, D, D}},
      {"our resolver through the tunnel", kResolverV6, 53, SOCK_DGRAM, false, false, {P, P, D}},
  };
  Peer peer;
  const auto& policies = matrixPolicies();
  for (std::size_t column = 0; column < policies.size(); ++column) {
    SCOPED_TRACE(policies[column].first);
    std::string why;
    ASSERT_TRUE(firewall_.apply(policies[column].second, why)) << why;
    // Each policy has to let neighbour discovery through itself.
    ASSERT_EQ(run({"ip", "neigh", "flush", "dev", kUplink}).status, 0);
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      const int listener = peer.at(row.to, row.port, row.type);
      ASSERT_GE(listener, 0);
      drain(listener);
      Socket s(
          ::socket(isV6(row.to) ? AF_INET6 : AF_INET, row.type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (row.marked) {
        const std::uint32_t mark = kBypassMark;
        ASSERT_EQ(::setsockopt(s.fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark), 0);
      }
      if (row.boundToUplink) {
        ASSERT_EQ(::setsockopt(s.fd, SOL_SOCKET, SO_BINDTODEVICE, kUplink, std::strlen(kUplink)),
                  0);
      }
      socklen_t length = 0;
      const auto to = socketAddress(row.to, row.port, length);
      const auto before = dropped();
      Verdict verdict = Verdict::Lost;
      if (row.type == SOCK_DGRAM) {
        // A drop in the output hook fails the send at once.
        if (::sendto(s.fd, "probe", 5, 0, reinterpret_cast<const sockaddr*>(&to), length) < 0) {
          ASSERT_EQ(errno, EPERM) << std::strerror(errno);
          verdict = Verdict::Dropped;
        } else if (readable(listener, kWait)) {
          verdict = Verdict::Passed;
        }
      } else {
        // A dropped SYN is counted while connect() runs; a passed one reaches the listener.
        const int r = ::connect(s.fd, reinterpret_cast<const sockaddr*>(&to), length);
        ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << std::strerror(errno);
        if (dropped() > before && !readable(listener, 0ms)) {
          verdict = Verdict::Dropped;
        } else if (readable(listener, kWait)) {
          verdict = Verdict::Passed;
          Socket accepted(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        }
      }
      EXPECT_EQ(name(verdict), name(row.expected[column]));
      if (verdict == Verdict::Dropped) {
        EXPECT_GT(dropped(), before);
      }
    }
  }
}

TEST_F(FirewallKernel, AnAnsweredFlowGetsNoPassOutOfTheUplink) {
  // A flow with the local network, answered while that was allowed...
  std::string why;
  ASSERT_TRUE(firewall_.apply(connectedPolicy(true), why)) << why;
  Peer peer;
  const int router = peer.at(kRouterV4, 7, SOCK_DGRAM);
  ASSERT_GE(router, 0);
  Socket ours = boundSocket(kOurV4, 0, SOCK_DGRAM);
  socklen_t length = 0;
  const auto to = socketAddress(kRouterV4, 7, length);
  ASSERT_EQ(::sendto(ours.fd, "one", 3, 0, reinterpret_cast<const sockaddr*>(&to), length), 3);
  ASSERT_TRUE(readable(router, kWait));
  sockaddr_storage from{};
  socklen_t fromLength = sizeof from;
  char buf[16];
  ASSERT_EQ(::recvfrom(router, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLength),
            3);
  ASSERT_EQ(::sendto(router, "ack", 3, 0, reinterpret_cast<const sockaddr*>(&from), fromLength), 3);
  ASSERT_TRUE(readable(ours.fd, kWait));
  drain(ours.fd);

  // ...is stopped once it is not: established connections pass only coming in.
  ASSERT_TRUE(firewall_.apply(connectedPolicy(false), why)) << why;
  const auto sent = ::sendto(ours.fd, "two", 3, 0, reinterpret_cast<const sockaddr*>(&to), length);
  const int error = errno;
  EXPECT_LT(sent, 0);
  EXPECT_EQ(error, EPERM);
  ASSERT_EQ(::sendto(router, "ack", 3, 0, reinterpret_cast<const sockaddr*>(&from), fromLength), 3);
  EXPECT_TRUE(readable(ours.fd, kWait));
}

struct Incoming {
  const char* name;
  std::string from;  // the peer's address it is sent from
  std::string to;    // ours
  Verdict expected[3];
};

TEST_F(FirewallKernel, LetsInOnlyWhatThePolicyAllows) {
  const std::vector<Incoming> rows = {
      {"from the local network", kRouterV4, kOurV4, {P, D, P}},
      {"from the internet by the uplink", kHijackedV4, kOurV4, {D, D, D}},
      {"through the tunnel", kInternetV4, kOurTunnelV4, {P, P, D}},
  };
  Peer peer;
  const auto& policies = matrixPolicies();
  for (std::size_t column = 0; column < policies.size(); ++column) {
    SCOPED_TRACE(policies[column].first);
    std::string why;
    ASSERT_TRUE(firewall_.apply(policies[column].second, why)) << why;
    // A node's replies come in under every policy; sent after a probe by the same path, one
    // arriving says the probe had its chance too.
    const int node = peer.at(kNodeV4, 8388, SOCK_DGRAM);
    ASSERT_GE(node, 0);
    drain(node);
    Socket marker = boundSocket(kOurV4, 0, SOCK_DGRAM);
    socklen_t length = 0;
    const auto nodeAddress = socketAddress(kNodeV4, 8388, length);
    ASSERT_EQ(
        ::sendto(marker.fd, "hello", 5, 0, reinterpret_cast<const sockaddr*>(&nodeAddress), length),
        5);
    ASSERT_TRUE(readable(node, kWait));
    sockaddr_storage markerAddress{};
    socklen_t markerLength = sizeof markerAddress;
    char buf[16];
    ASSERT_EQ(::recvfrom(node, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&markerAddress),
                         &markerLength),
              5);

    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      Socket ours = boundSocket(row.to, 0, SOCK_DGRAM);
      ASSERT_GE(ours.fd, 0);
      Socket theirs = inPeer([&] { return boundSocket(row.from, 0, SOCK_DGRAM); });
      ASSERT_GE(theirs.fd, 0);
      const auto to = socketAddress(row.to, localPort(ours.fd), length);
      const auto before = dropped();
      ASSERT_EQ(::sendto(theirs.fd, "probe", 5, 0, reinterpret_cast<const sockaddr*>(&to), length),
                5);
      Verdict verdict = Verdict::Lost;
      if (row.expected[column] == Verdict::Passed) {
        if (readable(ours.fd, kWait)) verdict = Verdict::Passed;
      } else {
        // Wait for what follows a drop (the count, the marker), then look whether it came.
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (dropped() == before && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(::sendto(node, "mark", 4, 0, reinterpret_cast<const sockaddr*>(&markerAddress),
                           markerLength),
                  4);
        ASSERT_TRUE(readable(marker.fd, kWait)) << "the node's reply did not come in";
        drain(marker.fd);
        if (readable(ours.fd, 0ms)) {
          verdict = Verdict::Passed;
        } else if (dropped() > before) {
          verdict = Verdict::Dropped;
        }
      }
      EXPECT_EQ(name(verdict), name(row.expected[column]));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (::geteuid() == 0) {
    // A namespace of our own even when started by hand, so nothing here reaches the machine's
    // firewall; one CPU, so packets sent one after another are also handled in that order.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ::sched_setaffinity(0, sizeof one, &one);
    if (::unshare(CLONE_NEWNET) != 0) {
      std::perror("unshare");
      return 1;
    }
    selfNs = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (::unshare(CLONE_NEWNET) != 0) {
      std::perror("unshare");
      return 1;
    }
    peerNs = ::open("/proc/self/ns/net", O_RDONLY);  // inherited: `ip ... netns` takes its path
    ::setns(selfNs, CLONE_NEWNET);
    if (selfNs < 0 || peerNs < 0) {
      std::perror("namespace");
      return 1;
    }
    buildTopology();
  }
  return RUN_ALL_TESTS();
}
