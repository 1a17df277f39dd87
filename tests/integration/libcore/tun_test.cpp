// The core serving the system-wide tunnel, inside network namespaces this test makes: "client"
// (where this process, the core and a fake helper live) and "world" (ss-server as the node, a TCP
// and a UDP server on a target address and a DNS server), joined by a veth pair. The fake helper
// speaks the helper's protocol: the control-port line, the TUN descriptor over its abstract
// socket, and "close". Nothing outside the two namespaces is touched. Needs root.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include <orvik/handover.h>
#include <orvik/protocol.h>
#include <velmora/libcore.h>

#include "core_start.hpp"
#include "peer_env.hpp"

namespace velmora::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kNodeAddress = "192.0.2.2";
constexpr const char* kClientAddress = "192.0.2.1";
constexpr const char* kTargetAddress = "203.0.113.10";
constexpr const char* kDnsServerAddress = "198.51.100.53";
constexpr const char* kTarget6Address = "2001:db8:1::10";
constexpr const char* kNamedAddress = kTargetAddress;  // what the world's DNS answers
constexpr uint16_t kNodePort = 8388;
constexpr uint16_t kPlainNodePort = 8389;  // a second node, without an outbound address
constexpr uint16_t kTcpPort = 8080;
constexpr uint16_t kUdpPort = 7070;
constexpr uint16_t kHoldPort = 8081;   // listens and never accepts: connections stay open
constexpr uint16_t kProbePort = 8090;  // answers HTTP: the core's delay tests

bool run(const std::string& command) {
  // The command goes through the shell, and its output is dropped. A command that cannot run and
  // one that exits non-zero both count as false.
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string randomHex(size_t bytes) {
  std::random_device rd;
  std::ostringstream s;
  // Two hex digits per byte, each from its own draw: randomHex(16) gives 32 characters.
  for (size_t i = 0; i < bytes; ++i) s << std::hex << ((rd() >> 4) & 0xF) << (rd() & 0xF);
  return s.str();
}

// A socket made in namespace ns (a socket keeps the namespace it was made in).
int socketIn(const std::string& ns, int domain, int type) {
  int fd = -1;
  // setns moves just the calling thread, so a short-lived thread enters the namespace and the
  // caller stays where it is. The join makes the captured references valid for the thread's whole
  // life. If opening or entering the namespace fails, fd stays -1.
  std::thread([&] {
    int nsFd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0) return;
    if (::setns(nsFd, CLONE_NEWNET) == 0) fd = ::socket(domain, type | SOCK_CLOEXEC, 0);
    ::close(nsFd);
  }).join();
  return fd;
}

sockaddr_in address(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

sockaddr_in6 address6(const char* ip, uint16_t port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  ::inet_pton(AF_INET6, ip, &a.sin6_addr);
  return a;
}

std::string peerText(const sockaddr_storage& a) {
  char text[INET6_ADDRSTRLEN] = {};
  // Families other than AF_INET6 are read as IPv4. The text form lets the tests compare peers
  // directly with the address constants.
  if (a.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, text, sizeof text);
  } else {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
  }
  return text;
}

bool readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  // poll also reports a hang-up or an error as an event, so true means the next recv or accept
  // will not block, not that data has come. A time-out and a failed poll both give false.
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// The world's servers, each on a thread: who they heard from is kept for the checks.
class World {
 public:
  explicit World(const std::string& ns) {
    tcp_ = socketIn(ns, AF_INET, SOCK_STREAM);
    tcp6_ = socketIn(ns, AF_INET6, SOCK_STREAM);
    udp_ = socketIn(ns, AF_INET, SOCK_DGRAM);
    dns_ = socketIn(ns, AF_INET, SOCK_DGRAM);
    int on = 1;
    ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(tcp6_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    auto t = address(kTargetAddress, kTcpPort), u = address(kTargetAddress, kUdpPort),
         d = address(kDnsServerAddress, 53);
    auto t6 = address6(kTarget6Address, kTcpPort);
    ok_ = ::bind(tcp_, reinterpret_cast<sockaddr*>(&t), sizeof t) == 0 && ::listen(tcp_, 16) == 0 &&
          ::bind(tcp6_, reinterpret_cast<sockaddr*>(&t6), sizeof t6) == 0 &&
          ::listen(tcp6_, 16) == 0 &&
          ::bind(udp_, reinterpret_cast<sockaddr*>(&u), sizeof u) == 0 &&
          ::bind(dns_, reinterpret_cast<sockaddr*>(&d), sizeof d) == 0;
    threads_.emplace_back([this] { serveTcp(tcp_, "tcp"); });
    threads_.emplace_back([this] { serveTcp(tcp6_, "tcp6"); });
    threads_.emplace_back([this] { serveUdp(); });
    threads_.emplace_back([this] { serveDns(); });
    dnsTcp_ = socketIn(ns, AF_INET, SOCK_STREAM);
    ::setsockopt(dnsTcp_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ok_ = ok_ && ::bind(dnsTcp_, reinterpret_cast<sockaddr*>(&d), sizeof d) == 0 &&
          ::listen(dnsTcp_, 16) == 0;
    threads_.emplace_back([this] { serveDnsTcp(); });
    hold_ = socketIn(ns, AF_INET, SOCK_STREAM);
    ::setsockopt(hold_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    auto h = address(kTargetAddress, kHoldPort);
    ok_ = ok_ && ::bind(hold_, reinterpret_cast<sockaddr*>(&h), sizeof h) == 0 &&
          ::listen(hold_, 4096) == 0;
    probe_ = socketIn(ns, AF_INET, SOCK_STREAM);
    ::setsockopt(probe_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    auto p = address(kTargetAddress, kProbePort);
    ok_ = ok_ && ::bind(probe_, reinterpret_cast<sockaddr*>(&p), sizeof p) == 0 &&
          ::listen(probe_, 16) == 0;
    threads_.emplace_back([this] { serveTcp(probe_, "probe"); });
  }
  ~World() {
    stopping_ = true;
    for (int fd : {tcp_, tcp6_, udp_, dns_, dnsTcp_, probe_}) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (int fd : {tcp_, tcp6_, udp_, dns_, dnsTcp_, hold_, probe_}) ::close(fd);
  }
  bool ok() const { return ok_; }
  std::vector<std::string> heard(const std::string& server) {
    std::lock_guard lock(mutex_);
    return heard_[server];
  }

 private:
  void note(const std::string& server, const sockaddr_storage& from) {
    std::lock_guard lock(mutex_);
    heard_[server].push_back(peerText(from));
  }
  void serveTcp(int fd, const std::string& label) {
    while (!stopping_) {
      if (!readable(fd, 200ms)) continue;
      sockaddr_storage from{};
      socklen_t size = sizeof from;
      int c = ::accept(fd, reinterpret_cast<sockaddr*>(&from), &size);
      if (c < 0) continue;
      note(label, from);
      char buf[256];
      std::string line;
      while (line.find('\n') == std::string::npos && readable(c, 5s)) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
      }
      std::string reply =
          label == "probe" ? std::string("HTTP/1.1 204 No Content\r\n\r\n") : "hello " + line;
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  void serveUdp() {
    char buf[2048];
    while (!stopping_) {
      if (!readable(udp_, 200ms)) continue;
      sockaddr_storage from{};
      socklen_t size = sizeof from;
      ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &size);
      if (n < 0) continue;
      note("udp", from);
      std::string reply = "echo:" + std::string(buf, static_cast<size_t>(n));
      ::sendto(udp_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
    }
  }
  // The answer to every query: one A record, kNamedAddress.
  static std::vector<uint8_t> answerTo(const uint8_t* query, size_t size) {
    std::vector<uint8_t> reply(query, query + size);
    reply[2] = 0x81;
    reply[3] = 0x80;
    reply[7] = 1;
    reply[9] = reply[11] = 0;
    in_addr a{};
    ::inet_pton(AF_INET, kNamedAddress, &a);
    const auto* ip = reinterpret_cast<const uint8_t*>(&a);
    reply.insert(reply.end(),
                 {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, ip[0], ip[1], ip[2], ip[3]});
    return reply;
  }
  void serveDns() {
    uint8_t buf[512];
    while (!stopping_) {
      if (!readable(dns_, 200ms)) continue;
      sockaddr_storage from{};
      socklen_t size = sizeof from;
      ssize_t n = ::recvfrom(dns_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &size);
      if (n < 17) continue;
      note("dns", from);
      auto reply = answerTo(buf, static_cast<size_t>(n));
      ::sendto(dns_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
    }
  }
  // DNS over TCP: one length-prefixed query per connection.
  void serveDnsTcp() {
    while (!stopping_) {
      if (!readable(dnsTcp_, 200ms)) continue;
      sockaddr_storage from{};
      socklen_t size = sizeof from;
      int c = ::accept(dnsTcp_, reinterpret_cast<sockaddr*>(&from), &size);
      if (c < 0) continue;
      note("dns-tcp", from);
      uint8_t buf[514];
      size_t got = 0;
      while (got < 2 || got < 2 + static_cast<size_t>(buf[0] << 8 | buf[1])) {
        if (!readable(c, 5s)) break;
        ssize_t n = ::recv(c, buf + got, sizeof buf - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      if (got > 2 + 17) {
        auto reply = answerTo(buf + 2, got - 2);
        uint8_t length[2] = {static_cast<uint8_t>(reply.size() >> 8),
                             static_cast<uint8_t>(reply.size())};
        reply.insert(reply.begin(), length, length + 2);
        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  int tcp_ = -1, tcp6_ = -1, udp_ = -1, dns_ = -1, dnsTcp_ = -1, hold_ = -1, probe_ = -1;
  bool ok_ = false;
  // Read by the server threads without the mutex, hence atomic. mutex_ guards heard_.
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> heard_;
  std::vector<std::thread> threads_;
};

// The helper's side of the protocol, as far as the core sees it: one tun.open on the control
// port (token checked), a TUN device with the helper's addresses and half-default routes in the
// client namespace, the descriptor over an abstract socket, and "close" answered.
class FakeHelper {
 public:
  FakeHelper(std::string ns, std::string token, std::string egress)
      : ns_(std::move(ns)), token_(std::move(token)), egress_(std::move(egress)) {
    control_ = listenLoopback(4);
    socketName_ = "velmora-test-tun-" + std::to_string(::getpid());
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeHelper() {
    stopping_ = true;
    ::shutdown(control_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(control_);
    if (tun_ >= 0) ::close(tun_);
  }
  uint16_t port() const { return localPort(control_); }
  std::string request() {
    std::lock_guard lock(mutex_);
    return request_;
  }
  bool closed() const { return closed_; }
  // A line for the tunnel's connection, as the real helper says "uplink ..." unasked.
  void say(const std::string& line) {
    std::lock_guard lock(mutex_);
    toSay_ += line + "\n";
  }
  std::string failure() {
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  void fail(const std::string& why) {
    std::lock_guard lock(mutex_);
    failure_ = why;
  }
  static std::string readLine(int fd, std::chrono::milliseconds limit) {
    std::string line;
    char c = 0;
    while (readable(fd, limit) && ::recv(fd, &c, 1, 0) == 1) {
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }
  bool makeTun() {
    tun_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (tun_ < 0) return false;
    ifreq req{};
    req.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(req.ifr_name, "orvik0", IFNAMSIZ - 1);
    if (::ioctl(tun_, TUNSETIFF, &req) != 0) return false;
    const std::string ip = "ip -n " + ns_ + " ";
    return run(ip + "addr add 172.19.0.1/30 dev orvik0") &&
           run(ip + "-6 addr add fdfe:dcba:9876::1/126 dev orvik0 nodad") &&
           run(ip + "link set orvik0 mtu 1500 up") &&
           run(ip + "route replace " + kNodeAddress + "/32 dev " + egress_) &&
           run(ip + "route add 0.0.0.0/1 dev orvik0") &&
           run(ip + "route add 128.0.0.0/1 dev orvik0") &&
           run(ip + "-6 route add ::/1 dev orvik0") && run(ip + "-6 route add 8000::/1 dev orvik0");
  }
  void serve() {
    if (!readable(control_, 30s)) return;
    int c = ::accept(control_, nullptr, nullptr);
    if (c < 0) return;
    std::string line = readLine(c, 10s);
    {
      std::lock_guard lock(mutex_);
      request_ = line;
    }
    // What the real helper would take: a well-formed line with the token and tun.open.
    const auto parsed = orvik::proto::parseRequest(line);
    if (!parsed || parsed->token != token_ || parsed->command != orvik::proto::cmd::kTunOpen) {
      fail("unexpected request");
      ::close(c);
      return;
    }
    if (!makeTun()) {
      fail("cannot make the TUN device");
      std::string err = "ERR tun_failed cannot%20make%20it\n";
      ::send(c, err.data(), err.size(), MSG_NOSIGNAL);
      ::close(c);
      return;
    }
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, socketName_.data(), socketName_.size());
    const auto size =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socketName_.size());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
        ::listen(listener, 1) != 0) {
      fail("cannot listen on the abstract socket");
      ::close(c);
      return;
    }
    std::string ok =
        "OK name=orvik0 addr4=172.19.0.1/30 peer4=172.19.0.2 addr6=fdfe:dcba:9876::1/126 "
        "peer6=fdfe:dcba:9876::2 dns4=172.19.0.2 dns6=fdfe:dcba:9876::2 egress4=" +
        egress_ + " egress6=- socket=" + socketName_ + "\n";
    ::send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
    ::close(c);
    if (!readable(listener, 10s)) {
      fail("the core did not connect to the abstract socket");
      ::close(listener);
      return;
    }
    int client = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    ucred cred{};
    socklen_t credSize = sizeof cred;
    if (client < 0 || ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &credSize) != 0 ||
        (cred.uid != 0 && cred.uid != ::getuid())) {
      fail("peer check failed");
      if (client >= 0) ::close(client);
      return;
    }
    namespace handover = orvik::proto::handover;
    if (!handover::sendWithDescriptor(client, std::string(handover::kTunLine) + "\n", tun_)) {
      fail("cannot send the descriptor");
    }
    // The client's socket: "close" ends the tunnel in order.
    while (!stopping_) {
      std::string lines;
      {
        std::lock_guard lock(mutex_);
        lines.swap(toSay_);
      }
      if (!lines.empty()) ::send(client, lines.data(), lines.size(), MSG_NOSIGNAL);
      if (!readable(client, 50ms)) continue;
      std::string got = readLine(client, 1s);
      if (got == handover::kCloseLine) {
        closed_ = true;
        const std::string done = std::string(handover::kClosedLine) + "\n";
        ::send(client, done.data(), done.size(), MSG_NOSIGNAL);
      }
      break;
    }
    ::close(client);
    ::close(tun_);
    tun_ = -1;
  }

  std::string ns_, token_, egress_, socketName_;
  int control_ = -1;
  int tun_ = -1;
  std::thread thread_;
  std::atomic<bool> stopping_{false}, closed_{false};
  std::mutex mutex_;
  std::string request_, failure_, toSay_;
};

struct Namespaces {
  std::string client, world, veth;
  bool made = false;
};
// Null until the suite starts making namespaces, which tells the teardown whether there is
// anything to remove. A non-empty skipReason makes SetUp skip each test.
Namespaces* spaces = nullptr;
std::string skipReason;

class TunService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      skipReason = "needs root";
      return;
    }
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
      skipReason = "no /dev/net/tun";
      return;
    }
    // Allocated before the commands run, so the suite's teardown also removes what a half-finished
    // setup left behind.
    spaces = new Namespaces;
    // The process id keeps parallel runs apart. The interface prefixes are two letters because
    // Linux limits interface names to 15 characters.
    const std::string id = std::to_string(::getpid());
    spaces->client = "vmtc" + id;
    spaces->world = "vmtw" + id;
    spaces->veth = "vc" + id;
    const std::string c = "ip -n " + spaces->client + " ", w = "ip -n " + spaces->world + " ";
    // The chain stops at the first failing command. The target and DNS addresses go on the world's
    // loopback, so the world accepts packets for them without further interfaces.
    spaces->made = run("ip netns add " + spaces->client) && run("ip netns add " + spaces->world) &&
                   run(c + "link add " + spaces->veth + " type veth peer name vw" + id + " netns " +
                       spaces->world) &&
                   run(c + "link set lo up") && run(w + "link set lo up") &&
                   run(c + "addr add " + kClientAddress + "/24 dev " + spaces->veth) &&
                   run(c + "link set " + spaces->veth + " up") &&
                   run(w + "addr add " + kNodeAddress + "/24 dev vw" + id) &&
                   run(w + "link set vw" + id + " up") &&
                   run(w + "addr add " + kTargetAddress + "/32 dev lo") &&
                   run(w + "addr add " + kDnsServerAddress + "/32 dev lo") &&
                   run(w + "addr add " + kTarget6Address + "/128 dev lo nodad");
    if (!spaces->made) {
      skipReason = "cannot make network namespaces";
      return;
    }
    // From here on this process (and every thread it starts, the core's included) lives in the
    // client namespace.
    int nsFd = ::open(("/run/netns/" + spaces->client).c_str(), O_RDONLY | O_CLOEXEC);
    // setns moves the calling thread, and threads created later inherit its namespace. It
    // therefore has to come before the core is set up in SetUp; threads that already existed would
    // stay outside.
    if (nsFd < 0 || ::setns(nsFd, CLONE_NEWNET) != 0) {
      skipReason = "cannot enter the client namespace";
      return;
    }
    ::close(nsFd);
  }

  static void TearDownTestSuite() {
    if (spaces == nullptr) return;
    stop();
    // Deleting the namespaces takes the veth pair, the TUN device and the routes with them.
    run("ip netns delete " + spaces->client);
    run("ip netns delete " + spaces->world);
    delete spaces;
    spaces = nullptr;
  }

  void SetUp() override {
    if (!skipReason.empty()) GTEST_SKIP() << skipReason;
    dir_ = makeTempDir();
    password_ = randomHex(16);
    token_ = randomHex(24);
    writeFile(dir_ + "/tunnel-auth-token", token_ + "\n");
    ::chmod((dir_ + "/tunnel-auth-token").c_str(), 0600);
    launchNodes();
    world_ = std::make_unique<World>(spaces->world);
    ASSERT_TRUE(world_->ok());
    static bool hostReady = false;
    if (!hostReady) {
      setUpCoreHost(dir_);
      hostReady = true;
    } else {
      ASSERT_STREQ(setup(dir_.c_str(), dir_.c_str(), "/tmp", kStatusPort, 0), "");
    }
  }

  void TearDown() override {
    // The core stops first, while the helper is still there to answer its close line and the
    // servers are still up. A test may already have called stop, so the result is ignored here.
    stop();
    helper_.reset();
    world_.reset();
    node_.reset();
    plainNode_.reset();
  }

  void launchNodes() {
    node_ = std::make_unique<Child>(
        std::vector<std::string>{"ip", "netns", "exec", spaces->world, "ss-server", "-s",
                                 kNodeAddress, "-p", std::to_string(kNodePort), "-k", password_,
                                 "-m", "chacha20-ietf-poly1305", "-u", "-b", kNodeAddress, "-d",
                                 kDnsServerAddress},
        dir_ + "/ss-server.log");
    // ss-server's outbound address is IPv4 only: IPv6 targets go through a node without one.
    plainNode_ = std::make_unique<Child>(
        std::vector<std::string>{"ip", "netns", "exec", spaces->world, "ss-server", "-s",
                                 kNodeAddress, "-p", std::to_string(kPlainNodePort), "-k",
                                 password_, "-m", "chacha20-ietf-poly1305"},
        dir_ + "/ss-server-plain.log");
    ASSERT_TRUE(nodeListening(kNodePort)) << "ss-server did not open";
    ASSERT_TRUE(nodeListening(kPlainNodePort)) << "the second ss-server did not open";
  }

  static bool nodeListening(uint16_t port) {
    // Up to 50 attempts with 100 ms pauses, about five seconds when connections are refused at
    // once. A fresh socket is used for each attempt, and the path is the veth, since no tunnel
    // exists yet.
    for (int i = 0; i < 50; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      auto a = address(kNodeAddress, port);
      bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (ok) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Starts the core with the tunnel on; returns start's result.
  std::string startTunnel(const json& extra = json::object()) {
    // The helper must be listening before its port is published in the environment, and both must
    // be done before start.
    helper_ = std::make_unique<FakeHelper>(spaces->client, token_, spaces->veth);
    setenv("ORVIKCLI_CONTROL_PORT", std::to_string(helper_->port()).c_str(), 1);
    json options = {{"mixed-port", freePort()},
                    {"bypass-lan", false},
                    {"enable-tun-service", true},
                    {"remote-dns-address", std::string("udp://") + kDnsServerAddress},
                    {"direct-dns-address", "local"},
                    {"mtu", 1500}};
    // Keys in extra replace the defaults above, so a test states just what differs.
    options.update(extra);
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. An empty string
    // from the core means success.
    EXPECT_STREQ(changeConfigOptions(options.dump().c_str()), "");
    const std::string profile = dir_ + "/profile.json";
    writeFile(profile, json{{"outbounds", json::array({node("orvik-1", kNodePort),
                                                       node("orvik-6", kPlainNodePort)})}}
                           .dump());
    return start(profile.c_str(), 0);
  }

  json node(const char* tag, uint16_t port) const {
    return {{"tag", tag},
            {"type", "shadowsocks"},
            {"server", kNodeAddress},
            {"server_port", port},
            {"method", "chacha20-ietf-poly1305"},
            {"password", password_}};
  }

  std::string dir_, password_, token_;
  std::unique_ptr<Child> node_, plainNode_;
  std::unique_ptr<World> world_;
  std::unique_ptr<FakeHelper> helper_;
};

// One TCP exchange with the target from this (client) namespace, no proxy settings.
std::string tcpExchange(const char* ip, uint16_t port, const std::string& line) {
  const bool v6 = std::strchr(ip, ':') != nullptr;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // On Linux the send time-out also bounds connect, so a dead tunnel costs seconds, not minutes.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  auto a = address(ip, port);
  auto a6 = address6(ip, port);
  // The server's close ends the read loop. An empty result covers a failed connect as well as a
  // connection that brought no data.
  std::string got;
  const int connected = v6 ? ::connect(fd, reinterpret_cast<sockaddr*>(&a6), sizeof a6)
                           : ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (connected == 0) {
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    char buf[256];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

// Sends one datagram and waits for one back.
std::vector<uint8_t> udpExchange(const char* ip, uint16_t port, const std::vector<uint8_t>& data) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto a = address(ip, port);
  std::vector<uint8_t> got;
  // UDP may lose a datagram, so it is sent up to three times with two seconds of waiting after
  // each, six at most. A resend can make a server hear the same request twice.
  for (int attempt = 0; attempt < 3 && got.empty(); ++attempt) {
    ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (!readable(fd, 2s)) continue;
    uint8_t buf[2048];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) got.assign(buf, buf + n);
  }
  ::close(fd);
  return got;
}

std::vector<uint8_t> dnsQuery(const std::string& name, uint16_t type) {
  // The ID is 0x1234, the flags ask for recursion, and there is one question. Each label follows
  // its length: "named.test" becomes 5 named 4 test 0, so the query is 12 + 12 + 4 = 28 bytes.
  // Type 1 asks for A and 28 for AAAA.
  std::vector<uint8_t> q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::stringstream labels(name);
  std::string label;
  while (std::getline(labels, label, '.')) {
    q.push_back(static_cast<uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
  }
  q.insert(q.end(), {0, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1});
  return q;
}

// The steps share one World, and its records accumulate, so their order matters: exact peer lists
// are checked before later steps add to them, and the connection by name needs the earlier DNS
// answer.
TEST_F(TunService, TrafficAndDnsOfTheNamespaceGoThroughTheNode) {
  ASSERT_EQ(startTunnel(), "") << helper_->failure();
  const std::string request = helper_->request();
  // The spaces around a field make the match exact, so mtu=15000 would not pass. strict_route is
  // matched without a trailing space, which also allows it to end the line.
  EXPECT_NE(request.find(" mtu=1500 "), std::string::npos) << request;
  EXPECT_NE(request.find(" ipv6=on "), std::string::npos) << request;
  EXPECT_NE(request.find(std::string(" exclude=") + kNodeAddress + " "), std::string::npos)
      << request;
  EXPECT_NE(request.find(" kill_switch=on "), std::string::npos) << request;
  EXPECT_NE(request.find(" strict_route=off"), std::string::npos) << request;

  // A plain TCP connection: the target sees the node, not this namespace.
  EXPECT_EQ(tcpExchange(kTargetAddress, kTcpPort, "tunnel\n"), "hello tunnel\n");
  EXPECT_EQ(world_->heard("tcp"), std::vector<std::string>{kNodeAddress});
  // Several at once, each its own flow.
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop changes it while the threads run.
    clients.emplace_back([&, i] {
      const std::string line = "n" + std::to_string(i) + "\n";
      if (tcpExchange(kTargetAddress, kTcpPort, line) == "hello " + line) ++good;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), 8);

  // A UDP exchange, relayed through the node's UDP.
  const std::string payload = "datagram";
  auto echo = udpExchange(kTargetAddress, kUdpPort, {payload.begin(), payload.end()});
  EXPECT_EQ(std::string(echo.begin(), echo.end()), "echo:" + payload);
  auto udpPeers = world_->heard("udp");
  ASSERT_FALSE(udpPeers.empty());
  EXPECT_EQ(udpPeers.front(), kNodeAddress);

  // A DNS query to any address is answered by the core, through the node to remote-dns-address.
  auto answer = udpExchange("203.0.113.250", 53, dnsQuery("named.test", 1));
  // Nothing in the world has the queried address, so an answer shows that the core took the query
  // itself. The checks below cover the echoed ID, result code 0 and the address, which is the
  // reply's last four bytes.
  ASSERT_GE(answer.size(), 16u);
  EXPECT_EQ(answer[0], 0x12);
  EXPECT_EQ(answer[1], 0x34);
  EXPECT_EQ(answer[3] & 0x0F, 0);
  in_addr expected{};
  ::inet_pton(AF_INET, kNamedAddress, &expected);
  EXPECT_EQ(std::memcmp(answer.data() + answer.size() - 4, &expected, 4), 0);
  auto dnsPeers = world_->heard("dns");
  ASSERT_EQ(dnsPeers.size(), 1u);
  EXPECT_EQ(dnsPeers.front(), kNodeAddress);

  // DNS over TCP to the tunnel's resolver address goes to the remote server through the node.
  {
    auto query = dnsQuery("named.test", 1);
    // The size is taken before the insertion: 28, sent as 0, 28. One low byte is enough because
    // the query is shorter than 256 bytes.
    query.insert(query.begin(), {0, static_cast<uint8_t>(query.size())});
    const std::string sent(query.begin(), query.end());
    const std::string got = tcpExchange("172.19.0.2", 53, sent);
    ASSERT_GE(got.size(), 2u + 16u);
    EXPECT_EQ(got.compare(got.size() - 4, 4, reinterpret_cast<const char*>(&expected), 4), 0);
    EXPECT_EQ(world_->heard("dns-tcp"), std::vector<std::string>{kNodeAddress});
  }

  // The core remembers the name it answered for the address: a connection there goes to the
  // node by name, so the node asks the world's DNS server itself.
  EXPECT_EQ(tcpExchange(kTargetAddress, kTcpPort, "by name\n"), "hello by name\n");
  // The first record came from the core's own lookup, so a further one shows the node resolving
  // the name.
  EXPECT_GT(world_->heard("dns").size(), 1u) << "the node was not given the name";

  // IPv6 goes through the tunnel too (the node is reached over IPv4), through the node the
  // "select" group chose.
  ASSERT_STREQ(selectOutbound("select", "orvik-6"), "");
  EXPECT_EQ(tcpExchange(kTarget6Address, kTcpPort, "six\n"), "hello six\n");
  auto sixPeers = world_->heard("tcp6");
  ASSERT_EQ(sixPeers.size(), 1u);
  // This node has no fixed outgoing address. The target is local to the world, so the kernel picks
  // that same address as the source, and the server sees its own address as the peer.
  EXPECT_EQ(sixPeers.front(), kTarget6Address) << "not from the node";

  // stop ends the tunnel with the helper before it returns.
  EXPECT_STREQ(stop(), "");
  EXPECT_TRUE(helper_->closed());
}

size_t openDescriptors() {
  // The count includes the descriptor opendir itself holds. If opendir fails, 0 - 2 wraps to a
  // huge value and the caller's upper bound fails instead of passing unnoticed.
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n - 2;  // "." and ".."
}

// Many more held connections than the core may serve: the tunnel's flow cap (fitted to a low
// descriptor limit) refuses the excess at the SYN with a reset, so no connect hangs and none is
// accepted only to be closed; the process never runs out of descriptors; and the refused flows
// leave no entry behind, so the tunnel serves again as soon as the flood is gone.
TEST_F(TunService, AFloodOfTunnelFlowsMeetsTheCapsWithResets) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = 640;  // 384 for the core: 33 mixed-port sessions, 99 tunnel flows
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{before};
  ASSERT_EQ(startTunnel(), "") << helper_->failure();

  // The flood comes from a child process: its sockets must not count against this one's limit.
  // It reports how its connects ended within a second of the last one: connected, refused, or
  // still waiting.
  constexpr int kFlood = 400;
  int report[2], release[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    ::close(release[1]);
    std::vector<pollfd> fds;
    for (int k = 0; k < kFlood; ++k) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (fd < 0) break;
      auto a = address(kTargetAddress, kHoldPort);
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fds.push_back({fd, POLLOUT, 0});
    }
    int counts[3] = {0, 0, 0};  // connected, refused, waiting
    std::vector<bool> done(fds.size(), false);
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    for (size_t left = fds.size(); left > 0 && std::chrono::steady_clock::now() < deadline;) {
      if (::poll(fds.data(), fds.size(), 50) < 0) break;
      for (size_t k = 0; k < fds.size(); ++k) {
        if (done[k] || fds[k].revents == 0) continue;
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(fds[k].fd, SOL_SOCKET, SO_ERROR, &error, &size);
        ++counts[error == 0 ? 0 : 1];
        if (error != 0 && error != ECONNREFUSED) counts[1] += 1000;  // not a refusal: shows
        done[k] = true;
        fds[k].events = 0;
        --left;
      }
    }
    for (size_t k = 0; k < fds.size(); ++k) counts[2] += done[k] ? 0 : 1;
    // The ones that connected stay open while the parent looks.
    int stillOpen = 0;
    for (size_t k = 0; k < fds.size(); ++k) {
      char c;
      if (::recv(fds[k].fd, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN) ++stillOpen;
    }
    const int out[4] = {counts[0], counts[1], counts[2], stillOpen};
    (void)!::write(report[1], out, sizeof out);
    char c;
    (void)!::read(release[0], &c, 1);  // holds the flood until the parent has looked
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(release[0]);
  int counts[4] = {0, 0, 0, 0};
  ASSERT_TRUE(readable(report[0], 15s));
  ASSERT_EQ(::read(report[0], counts, sizeof counts), static_cast<ssize_t>(sizeof counts));
  // Under the flood this process keeps descriptors to spare.
  EXPECT_LT(openDescriptors(), low.rlim_cur - 128);
  ::close(release[1]);
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  const auto [connected, refused, waiting, stillOpen] = counts;
  EXPECT_EQ(waiting, 0) << "connects left hanging past a second";
  EXPECT_EQ(connected + refused, kFlood) << "a connect failed other than refused";
  EXPECT_GE(connected, 90) << "the flows below the cap were not served";
  EXPECT_LE(connected, 99) << "more flows than the cap";
  EXPECT_EQ(stillOpen, connected) << "an accepted flow was closed";

  // The tunnel serves again once the flood's relays have ended: refused flows left no entry.
  std::string answer;
  for (int i = 0; i < 20 && answer.empty(); ++i) {
    answer = tcpExchange(kTargetAddress, kTcpPort, "after\n");
    if (answer.empty()) std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(answer, "hello after\n");
}

// A flow the core gives up after the kernel's handshake (here: the rules block its destination)
// ends with a reset, so the program sees an error, never a clean end of stream that it could take
// for an empty answer; nothing reaches the destination.
TEST_F(TunService, AFlowTheCoreGivesUpIsResetNotEnded) {
  ASSERT_EQ(startTunnel({{"rules", json::array({{{"ip", std::string(kTargetAddress) + "/32"},
                                                 {"outbound", "block"}}})}}),
            "")
      << helper_->failure();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  auto a = address(kTargetAddress, kTcpPort);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ::send(fd, "hi\n", 3, MSG_NOSIGNAL);
  char c;
  const ssize_t n = ::recv(fd, &c, 1, 0);
  const int error = errno;
  ::close(fd);
  EXPECT_EQ(n, -1) << "ended without an error";
  EXPECT_EQ(error, ECONNRESET) << std::strerror(error);
  EXPECT_TRUE(world_->heard("tcp").empty());
}

TEST_F(TunService, Ipv4OnlyAnswersAaaaEmptyWithoutAskingUpstream) {
  // Both options override defaults, and the request to the helper has to reflect them.
  ASSERT_EQ(startTunnel({{"ipv6-mode", "ipv4_only"}, {"kill-switch", false}}), "")
      << helper_->failure();
  const std::string request = helper_->request();
  EXPECT_NE(request.find(" ipv6=off "), std::string::npos) << request;
  EXPECT_NE(request.find(" kill_switch=off "), std::string::npos) << request;
  auto answer = udpExchange("172.19.0.2", 53, dnsQuery("named.test", 28));
  ASSERT_GE(answer.size(), 12u);
  // Result code 0 with no answers says that the name exists but has no such record, which differs
  // from an unknown name.
  EXPECT_EQ(answer[3] & 0x0F, 0);
  EXPECT_EQ(answer[7], 0) << "no AAAA record";
  // World is new for each test, so an empty list means that this query did not go upstream.
  EXPECT_TRUE(world_->heard("dns").empty());
}

// The helper dies while the tunnel is up (its connection ends without "closed"): the core
// stops at once and says why, so the app never shows a tunnel that is no longer there.
TEST_F(TunService, ALostHelperStopsTheCoreWithAnAlert) {
  auto& posts = PostCollector::instance();
  posts.clear(kStatusPort);
  ASSERT_EQ(startTunnel(), "") << helper_->failure();
  EXPECT_EQ(tcpExchange(kTargetAddress, kTcpPort, "before\n"), "hello before\n");
  const auto killed = std::chrono::steady_clock::now();
  helper_.reset();
  ASSERT_TRUE(posts.waitFor(
      kStatusPort,
      [](const auto& m) { return !m.empty() && json::parse(m.back())["status"] == "Stopped"; },
      2s));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 2s);
  const json last = json::parse(posts.messages(kStatusPort).back());
  EXPECT_EQ(last["alert"], "HelperLost");
  EXPECT_EQ(last["message"], "the tunnel helper closed the tunnel's connection");
  EXPECT_STREQ(stop(), "core not started");
}

// The helper names no uplink: the core reports that, not a dead line (every node dial fails at
// once, so failed dials must not start tests), and on the uplink's return reports the fault that
// holds then: none, or a line that still does not answer.
TEST_F(TunService, NoUplinkIsReportedAsWaitingForNetworkNotAsADeadLine) {
  auto faultsIn = [](const std::vector<std::string>& posts) {
    std::vector<std::string> out;
    for (const auto& m : posts) {
      const json s = json::parse(m);
      if (s["status"] == "Started") out.push_back(s["alert"].is_null() ? "-" : s["alert"]);
    }
    return out;
  };
  auto lineFaults = [&] { return faultsIn(PostCollector::instance().messages(kStatusPort)); };
  auto waitForFaults = [&](size_t count) {
    return PostCollector::instance().waitFor(
        kStatusPort, [&](const auto& m) { return faultsIn(m).size() >= count; }, 10s);
  };
  // Requests at a user's pace: each one a failed dial while nothing answers.
  auto fail = [](int times) {
    for (int i = 0; i < times; ++i) {
      EXPECT_EQ(tcpExchange(kTargetAddress, kTcpPort, "lost\n"), "");
      std::this_thread::sleep_for(100ms);
    }
  };
  struct Case {
    const char* name;
    bool lineDead;  // the nodes are gone before the network goes, and stay gone after
    std::vector<std::string> faults;
  };
  const Case cases[] = {
      {"the line answers", false, {"-", "WaitingForNetwork", "-"}},
      {"the line is dead",
       true,
       {"-", "NodeUnreachable", "WaitingForNetwork", "NodeUnreachable", "-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PostCollector::instance().clear(kStatusPort);
    const std::string probe =
        "http://" + std::string(kTargetAddress) + ":" + std::to_string(kProbePort) + "/";
    ASSERT_EQ(startTunnel({{"connection-test-url", probe}}), "") << helper_->failure();
    ASSERT_EQ(tcpExchange(kTargetAddress, kTcpPort, "before\n"), "hello before\n");
    ASSERT_STREQ(urlTest("auto"), "");
    size_t seen = 1;
    if (c.lineDead) {
      node_.reset();
      plainNode_.reset();
      fail(4);
      ASSERT_TRUE(waitForFaults(++seen));
    }

    helper_->say("uplink - -");
    ASSERT_TRUE(waitForFaults(++seen));
    EXPECT_EQ(json::parse(PostCollector::instance().messages(kStatusPort).back())["message"],
              "no network: waiting for one");
    fail(6);
    ASSERT_STREQ(urlTest("auto"), "");
    EXPECT_EQ(lineFaults().size(), seen) << "no network must not read as a dead line";

    helper_->say("uplink " + spaces->veth + " -");
    ASSERT_TRUE(waitForFaults(++seen));
    if (c.lineDead) {
      // Tested on the new way out, the line is dead still: nothing new.
      ASSERT_STREQ(urlTest("auto"), "");
      EXPECT_EQ(lineFaults().size(), seen);
      launchNodes();
      ASSERT_STREQ(urlTest("auto"), "");
      ASSERT_TRUE(waitForFaults(++seen));
    }
    EXPECT_EQ(lineFaults(), c.faults);
    EXPECT_EQ(tcpExchange(kTargetAddress, kTcpPort, "after\n"), "hello after\n");
    EXPECT_STREQ(stop(), "");
    helper_.reset();
  }
}

TEST_F(TunService, AHelperThatRefusesFailsStartWithATunError) {
  // A helper nobody listens for: the control port is closed.
  helper_ = nullptr;
  const uint16_t closed = freePort();
  // Overwrites a port an earlier test may have left in the environment of this process.
  setenv("ORVIKCLI_CONTROL_PORT", std::to_string(closed).c_str(), 1);
  json options = {{"mixed-port", freePort()}, {"enable-tun-service", true}};
  ASSERT_STREQ(changeConfigOptions(options.dump().c_str()), "");
  const std::string profile = dir_ + "/profile.json";
  writeFile(profile, json{{"outbounds", json::array({node("orvik-1", kNodePort)})}}.dump());
  const std::string result = start(profile.c_str(), 0);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(result.rfind("tun: ", 0), 0u) << result;
  EXPECT_STREQ(stop(), "core not started") << "a failed tunnel leaves no core running";
}

}  // namespace
}  // namespace velmora::test
