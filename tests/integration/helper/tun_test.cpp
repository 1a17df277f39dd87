// OrvikCli's tunnel as root, inside a network namespace this test creates and removes: the
// device handover with its protect channel, routes, DNS and the firewall table while open, the
// kill switch (also across a crash of the helper), the local-network choice, and that every way
// of ending restores routes, rules, tables and resolv.conf exactly.
//
// main() re-runs this binary under `ip netns exec <ns>`, so the helper, its control port, the
// abstract socket and /etc/resolv.conf (the namespace's own, bind-mounted by ip) are all inside.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <orvik/handover.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kNamespaceVariable = "ORVIK_TUN_TEST_NS";
constexpr const char* kNamespacePrefix = "orvik-tun-test-";
constexpr unsigned short kControlPort = 18120;  // the namespace's own loopback
const std::string kOriginalResolvConf = "nameserver 192.0.2.53\nsearch example.test\n";
const std::string kTunnelResolvConf4 = "nameserver 172.19.0.2\n";
const std::string kTunnelResolvConf6 = "nameserver 172.19.0.2\nnameserver fdfe:dcba:9876::2\n";
// The helper's own files; in_netns gives each run a private, empty directory there.
const fs::path kRuntimeDir = "/run/velmora";
const fs::path kJournal = kRuntimeDir / "OrvikCli.journal";
const fs::path kSavedResolvConf = kRuntimeDir / "OrvikCli.resolv.conf.saved";

struct Output {
  // Holds the exit code, 127 when the program could not be started, or -1 when a signal ended it.
  int status = -1;
  std::string text;  // standard output and error together
};

// Runs a program (no shell) and collects what it prints.
Output run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    for (const auto& kv : env) ::putenv(const_cast<char*>(kv.c_str()));
    ::signal(SIGINT, SIG_DFL);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The pipe is drained before waitpid, since a child blocked on a full pipe would never exit.
  // Reading ends when all copies of the write end are closed, so a background process that kept
  // its output open would hold up this loop.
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

// Returns the output whatever the exit status, so a failed command yields its error text. Checks
// that depend on failure call run directly.
std::string ip(const std::vector<std::string>& args) {
  std::vector<std::string> all{"ip"};
  all.insert(all.end(), args.begin(), args.end());
  return run(all).text;
}

std::string contents(const fs::path& file) {
  std::stringstream s;
  s << std::ifstream(file).rdbuf();
  return s.str();
}

bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The program name stands in parentheses and may itself contain blanks or a closing one, so the
  // last one is taken. In "812 (a) b) S 1" the state S is two characters after it. A zombie has
  // ended but keeps its entry until it is reaped, so Z counts as gone.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// What a full undo must give back.
struct NetworkState {
  std::string routes, routes6, rules, rules6, resolvConf, links, tables;
  bool operator==(const NetworkState&) const = default;
};

NetworkState snapshot() {
  std::string links;
  for (const auto& entry : fs::directory_iterator("/sys/class/net")) {
    links += entry.path().filename().string() + " ";
  }
  return {ip({"route"}),
          ip({"-6", "route"}),
          ip({"rule"}),
          ip({"-6", "rule"}),
          contents("/etc/resolv.conf"),
          links,
          run({"nft", "list", "tables"}).text};
}

void PrintTo(const NetworkState& s, std::ostream* os) {
  *os << "\n[routes]\n"
      << s.routes << "[routes6]\n"
      << s.routes6 << "[rules]\n"
      << s.rules << s.rules6 << "[resolv.conf]\n"
      << s.resolvConf << "[links] " << s.links << "\n[tables]\n"
      << s.tables;
}

bool tableExists() { return run({"nft", "list", "table", "inet", "velmora"}).status == 0; }

std::map<std::string, std::string> fields(const std::string& answer) {
  std::map<std::string, std::string> out;
  std::istringstream in(answer);
  std::string word;
  while (in >> word) {
    // Words without an equals sign are dropped and the first one splits the rest: "OK name=orvik0
    // egress4=wan0" gives two entries.
    const auto eq = word.find('=');
    if (eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return out;
}

// The core's side of the handover: the abstract socket, then one line with the descriptors of
// the device and of the protect channel.
struct TunClient {
  int socket = -1;
  int tunFd = -1;
  int channel = -1;
  std::string line;

  TunClient() = default;
  TunClient(const TunClient&) = delete;
  TunClient& operator=(const TunClient&) = delete;
  ~TunClient() {
    if (socket >= 0) ::close(socket);
    if (tunFd >= 0) ::close(tunFd);
    if (channel >= 0) ::close(channel);
  }

  // False when the helper closed the connection without handing anything over.
  bool take(const std::string& name) {
    socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::connect(socket, reinterpret_cast<sockaddr*>(&addr), len) != 0) return false;
    timeval tv{5, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[64] = {};
    iovec iov{buf, sizeof buf};
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const auto n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
    if (n <= 0) return false;
    line.assign(buf, static_cast<std::size_t>(n));
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
          c->cmsg_len == CMSG_LEN(2 * sizeof(int))) {
        std::memcpy(&tunFd, CMSG_DATA(c), sizeof tunFd);
        std::memcpy(&channel, CMSG_DATA(c) + sizeof(int), sizeof channel);
      }
    }
    return tunFd >= 0 && channel >= 0;
  }

  // The orderly end: "close", then the helper's answer.
  std::string close() {
    const std::string request = "close\n";
    ::send(socket, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char c;
    while (::recv(socket, &c, 1, 0) == 1 && c != '\n') reply.push_back(c);
    return reply;
  }
};

void tcpAttempt(const char* address, unsigned short port);

class TunHelper : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!fs::exists("/dev/net/tun")) GTEST_SKIP() << "needs /dev/net/tun";
    // The tests rewrite routes and resolv.conf, so without the variable set by the outer pass they
    // must not run at all.
    if (!std::getenv(kNamespaceVariable)) GTEST_SKIP() << "runs only in its own namespace";
    char tmpl[] = "/tmp/orvik-tun-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    token_ = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";
    std::ofstream(dir_ / "tunnel-auth-token") << token_;
    ::chmod((dir_ / "tunnel-auth-token").c_str(), 0600);
    // Taken before any helper starts; this is the state that a full undo has to reproduce.
    baseline_ = snapshot();
  }

  void TearDown() override {
    if (dir_.empty()) return;
    stopHelper(SIGKILL);
    // Leave the namespace as this test found it for the next one, whatever went wrong.
    for (const auto& entry : fs::directory_iterator("/sys/class/net")) {
      const auto name = entry.path().filename().string();
      if (name.rfind("orvik", 0) == 0) ip({"link", "del", name});
    }
    for (const char* dst : {"0.0.0.0/1", "128.0.0.0/1"}) {
      ip({"route", "del", "unreachable", dst, "metric", "4000"});
    }
    for (const char* dst : {"::/1", "8000::/1"}) {
      for (const char* metric : {"1", "4000"}) {
        ip({"-6", "route", "del", "unreachable", dst, "metric", metric});
      }
    }
    run({"nft", "delete", "table", "inet", "velmora"});
    std::ofstream("/etc/resolv.conf", std::ios::in | std::ios::out | std::ios::trunc)
        << kOriginalResolvConf;
    for (const auto& entry : fs::directory_iterator(kRuntimeDir)) fs::remove_all(entry.path());
    fs::remove_all(dir_);
  }

  void startHelper(const std::vector<std::string>& env = {}) {
    const auto r = run({ORVIKCLI_BINARY, "-D", dir_.string(), "tunnel", "install",
                        "--auth-token-file", (dir_ / "tunnel-auth-token").string()},
                       env);
    ASSERT_EQ(r.status, 0) << r.text;
    // The install command returns once the daemon is ready, so the pid file can be read straight
    // away.
    std::ifstream(dir_ / "OrvikCli.pid") >> pid_;
    ASSERT_GT(pid_, 1);
  }

  // Stops the helper with `signal` and waits until it is gone.
  void stopHelper(int signal) {
    // A pid of 0 means no helper is running, which lets TearDown call this after a test that has
    // already stopped its own.
    if (pid_ <= 1) return;
    std::error_code ec;
    if (fs::equivalent(fs::path("/proc") / std::to_string(pid_) / "exe", ORVIKCLI_BINARY, ec)) {
      ::kill(pid_, signal);
    }
    waitGone();
  }
  void waitGone() {
    // Allows about five seconds, 100 rounds of 50 ms, which leaves a stopping helper time to undo
    // its tunnel.
    for (int i = 0; i < 100 && alive(pid_); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(alive(pid_));
    pid_ = 0;
  }

  // Gives no value when the connection fails, but an empty string when the helper accepts and then
  // closes or stays silent for ten seconds.
  std::optional<std::string> request(const std::string& line) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kControlPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string data = token_ + " " + line + "\n";
    ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    std::string reply;
    char c;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') reply.push_back(c);
    ::close(fd);
    return reply;
  }

  // tun.open and the handover; the answer's fields.
  std::map<std::string, std::string> open(const std::string& arguments, TunClient& client) {
    const auto answer = request("tun.open " + arguments);
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns a map. The steps below cope with a missing answer: the socket name is
    // then empty and take fails.
    EXPECT_TRUE(answer && answer->rfind("OK name=", 0) == 0) << answer.value_or("(no answer)");
    auto f = fields(answer.value_or(""));
    EXPECT_TRUE(client.take(f["socket"])) << "no device handed over";
    EXPECT_EQ(client.line, "OK tun\n");
    return f;
  }

  // tun.status's fields ("answer" holds the whole line).
  std::map<std::string, std::string> status() {
    const auto answer = request("tun.status").value_or("");
    auto f = fields(answer);
    f["answer"] = answer;
    return f;
  }

  // Waits until tun.status says `state` (the drop of a client is noticed asynchronously).
  bool waitForState(const std::string& state) {
    for (int i = 0; i < 60; ++i) {
      if (status()["state"] == state) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::uint64_t dropped() { return std::stoull(status()["dropped"]); }
  // A TCP attempt the firewall let out: the drop counter did not move. The counter is the
  // table's, so a stray packet of the namespace can move it too; a SYN the table drops moves it
  // every time, so one clean attempt out of three is the answer.
  bool tcpLetOut(const char* address, unsigned short port) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const auto before = dropped();
      tcpAttempt(address, port);
      if (dropped() == before) return true;
    }
    return false;
  }

  // The core's process, killed while it holds the device.
  void openAndKillClient(const std::string& arguments) {
    const auto answer = request("tun.open " + arguments).value_or("");
    ASSERT_EQ(answer.rfind("OK name=", 0), 0u) << answer;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      TunClient c;
      const char ok = c.take(fields(answer)["socket"]) ? 1 : 0;
      [[maybe_unused]] auto n = ::write(ready[1], &ok, 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char ok = 0;
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(ok, 1);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }

  fs::path dir_;
  std::string token_;
  pid_t pid_ = 0;
  NetworkState baseline_;
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Sends `count` datagrams to address:port; `mark` sets the mark the helper gives protected
// sockets (as root may), `device` binds to a device as the core's direct sockets are.
void sendUdp(const char* address, unsigned short port, int count, std::uint32_t mark = 0,
             const std::string& device = {}) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (mark) ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  if (!device.empty()) {
    ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                 static_cast<socklen_t>(device.size()));
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &to.sin_addr);
  for (int i = 0; i < count; ++i) {
    ::sendto(fd, "probe", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  ::close(fd);
}

// Starts a TCP connection to address:port (its first segment is sent, or stopped, within the
// call) and gives it up.
void tcpAttempt(const char* address, unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &to.sin_addr);
  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
}

TEST_F(TunHelper, OpenHandsOverAWorkingDeviceAndCloseRestoresEverything) {
  startHelper();
  TunClient client;
  const auto f = open(
      "mtu=1400 ipv6=on exclude=198.51.100.7,2001:db8:1::7 kill_switch=on strict_route=off "
      "nodes=tcp:198.51.100.7:443,udp:198.51.100.9:8388 service=tcp:203.0.113.5:443",
      client);
  EXPECT_EQ(f.at("name"), "orvik0");
  EXPECT_EQ(f.at("addr4"), "172.19.0.1/30");
  EXPECT_EQ(f.at("addr6"), "fdfe:dcba:9876::1/126");
  EXPECT_EQ(f.at("dns4"), "172.19.0.2");
  EXPECT_EQ(f.at("egress4"), "wan0");
  EXPECT_EQ(f.at("egress6"), "wan0");

  // The descriptor is the device itself; the second one is the protect channel.
  ifreq ifr{};
  ASSERT_EQ(::ioctl(client.tunFd, TUNGETIFF, &ifr), 0);
  EXPECT_STREQ(ifr.ifr_name, "orvik0");
  EXPECT_EQ(ifr.ifr_flags & (IFF_TUN | IFF_NO_PI), IFF_TUN | IFF_NO_PI);
  int type = 0;
  socklen_t len = sizeof type;
  ASSERT_EQ(::getsockopt(client.channel, SOL_SOCKET, SO_TYPE, &type, &len), 0);
  EXPECT_EQ(type, SOCK_SEQPACKET);

  const auto routes = ip({"route"});
  const auto routes6 = ip({"-6", "route"});
  for (const char* line :
       {"198.51.100.7 via 192.0.2.1 dev wan0", "198.51.100.9 via 192.0.2.1 dev wan0",
        "0.0.0.0/1 dev orvik0", "128.0.0.0/1 dev orvik0",
        "unreachable 0.0.0.0/1 proto static metric 4000",
        "unreachable 128.0.0.0/1 proto static metric 4000"}) {
    EXPECT_TRUE(contains(routes, line)) << line << "\n" << routes;
  }
  for (const char* line : {"2001:db8:1::7 via 2001:db8::1 dev wan0", "::/1 dev orvik0",
                           "8000::/1 dev orvik0", "unreachable 8000::/1"}) {
    EXPECT_TRUE(contains(routes6, line)) << line << "\n" << routes6;
  }
  // Where traffic goes: anything into the tunnel (the service too, while it stands), the nodes
  // around it.
  EXPECT_TRUE(contains(ip({"route", "get", "203.0.113.9"}), "dev orvik0"));
  EXPECT_TRUE(contains(ip({"route", "get", "203.0.113.5"}), "dev orvik0"));
  EXPECT_TRUE(contains(ip({"route", "get", "198.51.100.7"}), "via 192.0.2.1 dev wan0"));
  EXPECT_TRUE(contains(ip({"-6", "route", "get", "2001:db8:5::9"}), "dev orvik0"));
  const auto link = ip({"link", "show", "orvik0"});
  EXPECT_TRUE(contains(link, "mtu 1400") && contains(link, ",UP")) << link;
  EXPECT_EQ(contents("/etc/resolv.conf"), kTunnelResolvConf6);
  EXPECT_EQ(contents(kSavedResolvConf), kOriginalResolvConf);
  EXPECT_TRUE(tableExists());

  for (const fs::path& file : {kRuntimeDir, kJournal}) {
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << file;
    EXPECT_EQ(st.st_uid, 0u) << file;
  }
  EXPECT_FALSE(fs::exists(dir_ / "OrvikCli.journal")) << "nothing of it in the user's directory";

  auto s = status();
  EXPECT_EQ(s["answer"].rfind("OK state=open name=orvik0 ", 0), 0u) << s["answer"];
  for (const auto& [key, value] : std::map<std::string, std::string>{{"firewall", "on"},
                                                                     {"lan", "on"},
                                                                     {"dns", "tunnel"},
                                                                     {"ipv6", "tunnel"},
                                                                     {"uplink4", "wan0"},
                                                                     {"uplink6", "wan0"}}) {
    EXPECT_EQ(s[key], value) << key << " in " << s["answer"];
  }
  EXPECT_EQ(s.count("recovered"), 0u);
  EXPECT_EQ(request("tun.open mtu=1400 ipv6=off").value_or("").rfind("ERR busy ", 0), 0u);
  // The socket took its one client and is gone.
  TunClient late;
  EXPECT_FALSE(late.take(f.at("socket")));

  EXPECT_EQ(client.close(), "OK closed");
  EXPECT_EQ(snapshot(), baseline_);
  EXPECT_EQ(request("tun.status"), "OK state=idle firewall=off dropped=0 lan=on");
  EXPECT_FALSE(fs::exists(kJournal));
  EXPECT_FALSE(fs::exists(kSavedResolvConf));
}

TEST_F(TunHelper, AFailedOpenChangesNothing) {
  startHelper();
  struct Case {
    const char* request;
    const char* answer;
  };
  const Case cases[] = {
      {"tun.open mtu=1400", "ERR bad_arguments ipv6%20is%20missing"},
      {"tun.open mtu=1400 ipv6=on exclude=node.example", "ERR bad_arguments "},
      {"tun.open mtu=1400 ipv6=on colour=blue", "ERR bad_arguments "},
      {"tun.open mtu=1400 ipv6=on nodes=tcp:node.example:443", "ERR bad_arguments "},
      {"tun.open mtu=1400 ipv6=on lan=sometimes", "ERR bad_arguments "},
      {"tun.policy", "ERR bad_arguments "},
      {"tun.policy lan=on kill_switch=off", "ERR bad_arguments "},
      {"tun.status now", "ERR bad_arguments"},
      {"tun.close please", "ERR bad_arguments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const auto answer = request(c.request).value_or("(no answer)");
    EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << answer;
  }
  // A failure halfway (new devices get no IPv6 here) undoes what was already done, the firewall
  // table with the rest.
  const fs::path disable = "/proc/sys/net/ipv6/conf/default/disable_ipv6";
  std::ofstream(disable) << "1\n";
  const auto failed = request("tun.open mtu=1400 ipv6=on exclude=198.51.100.7").value_or("");
  std::ofstream(disable) << "0\n";
  EXPECT_EQ(failed.rfind("ERR tun_failed ", 0), 0u) << failed;
  EXPECT_EQ(snapshot(), baseline_);
  EXPECT_EQ(status()["state"], "idle");
  EXPECT_FALSE(fs::exists(kJournal));
}

TEST_F(TunHelper, OnlyThePeerUserOrRootTakesTheDevice) {
  constexpr uid_t kPeer = 4242;
  startHelper({"PKEXEC_UID=4242"});
  const auto answer = request("tun.open mtu=1500 ipv6=off kill_switch=off");
  ASSERT_TRUE(answer && answer->rfind("OK name=", 0) == 0) << answer.value_or("");
  const auto socketName = fields(*answer)["socket"];

  // Each try runs as another user in a child; its exit status says whether it got the device.
  const auto tryAs = [&](uid_t uid) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
          ::setresuid(uid, uid, uid) != 0) {
        ::_exit(3);
      }
      TunClient c;
      if (!c.take(socketName)) ::_exit(1);
      ::_exit(c.close() == "OK closed" ? 0 : 2);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(tryAs(65534), 1);  // refused, and the socket still waits for the right one
  EXPECT_EQ(status()["state"], "open");
  EXPECT_EQ(tryAs(kPeer), 0);
  EXPECT_EQ(snapshot(), baseline_);
}

TEST_F(TunHelper, AClientThatDiesLeavesTrafficBlocked) {
  startHelper();
  openAndKillClient(
      "mtu=1400 ipv6=off exclude=198.51.100.7 kill_switch=on service=tcp:203.0.113.5:443");
  ASSERT_TRUE(waitForState("blocked"));
  auto s = status();
  EXPECT_EQ(s["name"], "orvik0");
  EXPECT_EQ(s["firewall"], "on");
  EXPECT_EQ(s["ipv6"], "blocked");
  EXPECT_EQ(s["dns"], "tunnel");
  EXPECT_TRUE(tableExists());
  EXPECT_FALSE(fs::exists("/sys/class/net/orvik0"));
  const auto routes = ip({"route"});
  for (const char* line :
       {"unreachable 0.0.0.0/1 proto static metric 4000",
        "unreachable 128.0.0.0/1 proto static metric 4000", "198.51.100.7 via 192.0.2.1 dev wan0",
        "203.0.113.5 via 192.0.2.1 dev wan0"}) {
    EXPECT_TRUE(contains(routes, line)) << line << "\n" << routes;
  }
  // Nothing leaves outside the tunnel; the node, the service and the local network are still
  // reached.
  EXPECT_NE(run({"ip", "route", "get", "203.0.113.9"}).status, 0);
  EXPECT_NE(run({"ip", "-6", "route", "get", "2001:db8:5::9"}).status, 0);
  EXPECT_TRUE(contains(ip({"route", "get", "198.51.100.7"}), "dev wan0"));
  EXPECT_TRUE(contains(ip({"route", "get", "203.0.113.5"}), "dev wan0"));
  EXPECT_TRUE(contains(ip({"route", "get", "192.0.2.77"}), "dev wan0"));
  EXPECT_EQ(contents("/etc/resolv.conf"), kTunnelResolvConf4);
  // The blocked table lets the service's endpoint out (its protocol and port only).
  EXPECT_TRUE(tcpLetOut("203.0.113.5", 443));
  auto before = dropped();
  sendUdp("203.0.113.5", 443, 5);
  EXPECT_GE(dropped() - before, 5u);

  EXPECT_EQ(request("tun.close"), "OK closed");
  EXPECT_EQ(snapshot(), baseline_);

  // Blocked again, then a new connection replaces the block, the table standing throughout;
  // its end restores everything.
  openAndKillClient(
      "mtu=1400 ipv6=on exclude=198.51.100.7 kill_switch=on strict_route=on "
      "service=tcp:203.0.113.5:443");
  ASSERT_TRUE(waitForState("blocked"));
  TunClient client;
  const auto f = open("mtu=1400 ipv6=on exclude=198.51.100.8 kill_switch=on", client);
  EXPECT_EQ(f.at("egress4"), "wan0");  // the block hides no default route
  s = status();
  EXPECT_EQ(s["state"], "open");
  EXPECT_EQ(s["firewall"], "on");
  EXPECT_EQ(s["dns"], "tunnel");
  const auto reopened = ip({"route"});
  EXPECT_TRUE(contains(reopened, "0.0.0.0/1 dev orvik0")) << reopened;
  EXPECT_TRUE(contains(reopened, "198.51.100.8 via 192.0.2.1 dev wan0")) << reopened;
  EXPECT_FALSE(contains(reopened, "198.51.100.7")) << reopened;
  EXPECT_FALSE(contains(reopened, "203.0.113.5")) << "the service goes through the tunnel again";
  EXPECT_EQ(contents("/etc/resolv.conf"), kTunnelResolvConf6);
  EXPECT_EQ(contents(kSavedResolvConf), kOriginalResolvConf) << "the copy of before the block";
  EXPECT_EQ(client.close(), "OK closed");
  EXPECT_EQ(snapshot(), baseline_);
}

// A switch of line or mode closes one tunnel to open the next: after tun.hold that close keeps
// the block (with the kill switch on), and the next open replaces it. Without the kill switch a
// hold changes nothing, and a hold is used up by its close.
TEST_F(TunHelper, AHeldCloseKeepsTheBlockUntilTheNextOpen) {
  startHelper();
  struct Case {
    const char* killSwitch;
    const char* stateAfterClose;
  };
  for (const Case c : {Case{"on", "blocked"}, Case{"off", "idle"}}) {
    SCOPED_TRACE(c.killSwitch);
    TunClient client;
    open(std::string("mtu=1400 ipv6=off exclude=198.51.100.7 service=tcp:203.0.113.5:443 "
                     "kill_switch=") +
             c.killSwitch,
         client);
    EXPECT_EQ(request("tun.hold"), "OK hold");
    EXPECT_EQ(client.close(), "OK closed");
    auto s = status();
    EXPECT_EQ(s["state"], c.stateAfterClose) << s["answer"];
    if (std::string(c.stateAfterClose) == "blocked") {
      EXPECT_TRUE(tableExists());
      EXPECT_NE(run({"ip", "route", "get", "203.0.113.9"}).status, 0);
      EXPECT_TRUE(contains(ip({"route", "get", "203.0.113.5"}), "dev wan0"));
      TunClient next;
      open("mtu=1400 ipv6=off exclude=198.51.100.8 kill_switch=on", next);
      EXPECT_EQ(status()["state"], "open");
      // The hold was used up: this close is the user's.
      EXPECT_EQ(next.close(), "OK closed");
    }
    EXPECT_EQ(request("tun.status").value_or("").rfind("OK state=idle", 0), 0u);
    EXPECT_EQ(snapshot(), baseline_);
  }
  // Nothing to hold: still answered, and nothing changes.
  EXPECT_EQ(request("tun.hold"), "OK hold");
  EXPECT_EQ(snapshot(), baseline_);
}

TEST_F(TunHelper, WithoutTheKillSwitchADroppedClientUndoesAtOnce) {
  startHelper();
  {
    TunClient client;
    open("mtu=1400 ipv6=on exclude=2001:db8:1::7 kill_switch=off strict_route=on", client);
    EXPECT_TRUE(contains(ip({"route"}), "unreachable 0.0.0.0/1 proto static metric 4000"));
    EXPECT_TRUE(tableExists());
  }  // closed without a word
  ASSERT_TRUE(waitForState("idle"));
  EXPECT_EQ(snapshot(), baseline_);
}

TEST_F(TunHelper, StoppingTheHelperUndoesTheTunnel) {
  for (const char* how : {"exit", "SIGTERM"}) {
    SCOPED_TRACE(how);
    startHelper();
    TunClient client;  // still holds its descriptor when the helper stops
    open("mtu=1400 ipv6=on exclude=198.51.100.7 kill_switch=on", client);
    EXPECT_TRUE(tableExists());
    if (std::string(how) == "exit") {
      EXPECT_EQ(request("exit"), "OK exiting");
      waitGone();
    } else {
      stopHelper(SIGTERM);
    }
    EXPECT_EQ(snapshot(), baseline_);
    EXPECT_FALSE(fs::exists(kJournal));
  }
}

TEST_F(TunHelper, TheNextStartUndoesWhatAKilledHelperLeftWithoutTheKillSwitch) {
  startHelper();
  TunClient client;  // keeps the device alive past the helper's death
  open("mtu=1400 ipv6=on exclude=198.51.100.7,2001:db8:1::7 kill_switch=off", client);
  stopHelper(SIGKILL);
  EXPECT_TRUE(fs::exists("/sys/class/net/orvik0"));
  EXPECT_TRUE(contains(ip({"route"}), "198.51.100.7 via"));
  EXPECT_TRUE(tableExists());
  ASSERT_TRUE(fs::exists(kJournal));

  startHelper();
  EXPECT_EQ(snapshot(), baseline_);
  EXPECT_FALSE(fs::exists(kJournal));
  EXPECT_EQ(status()["state"], "idle");
}

// A helper killed with the kill switch on must not let traffic out when it comes back: the next
// start puts the block back (without the dead tunnel) and says so, until the client acts.
TEST_F(TunHelper, AKilledHelperWithTheKillSwitchOnIsBlockedAgainAtItsNextStart) {
  startHelper();
  {
    TunClient client;
    open(
        "mtu=1400 ipv6=on exclude=198.51.100.7 kill_switch=on lan=off "
        "nodes=tcp:198.51.100.7:443 service=tcp:203.0.113.5:443",
        client);
    stopHelper(SIGKILL);
  }
  ASSERT_TRUE(fs::exists(kJournal));

  startHelper();
  auto s = status();
  EXPECT_EQ(s["state"], "blocked") << s["answer"];
  EXPECT_EQ(s["recovered"], "yes");
  EXPECT_EQ(s["firewall"], "on");
  EXPECT_EQ(s["lan"], "off") << "the choice in force when it died";
  EXPECT_TRUE(tableExists());
  EXPECT_FALSE(fs::exists("/sys/class/net/orvik0"));
  const auto routes = ip({"route"});
  const auto routes6 = ip({"-6", "route"});
  for (const char* line :
       {"unreachable 0.0.0.0/1 proto static metric 4000",
        "unreachable 128.0.0.0/1 proto static metric 4000", "198.51.100.7 via 192.0.2.1 dev wan0",
        "203.0.113.5 via 192.0.2.1 dev wan0"}) {
    EXPECT_TRUE(contains(routes, line)) << line << "\n" << routes;
  }
  EXPECT_TRUE(contains(routes6, "unreachable 8000::/1")) << routes6;
  EXPECT_FALSE(contains(routes, "orvik0")) << routes;
  EXPECT_NE(run({"ip", "route", "get", "203.0.113.9"}).status, 0);
  EXPECT_EQ(contents("/etc/resolv.conf"), kTunnelResolvConf6);
  EXPECT_TRUE(tcpLetOut("203.0.113.5", 443)) << "the service is let out as in any block";
  const auto before = dropped();
  sendUdp("192.0.2.77", 9, 5);
  EXPECT_GE(dropped() - before, 5u) << "the local network stays closed as chosen";

  // A new connection replaces the recovered block like any other; its end restores all.
  TunClient client;
  open("mtu=1400 ipv6=off exclude=198.51.100.7 kill_switch=on", client);
  s = status();
  EXPECT_EQ(s["state"], "open");
  EXPECT_EQ(s.count("recovered"), 0u);
  EXPECT_EQ(client.close(), "OK closed");
  EXPECT_EQ(snapshot(), baseline_);
}

// A journal with a line the helper cannot read is not half acted on: the start removes all of
// the helper's fixed-name changes instead of keeping a block it cannot account for.
TEST_F(TunHelper, ADamagedJournalEndsWithNothingOfTheHelpersLeft) {
  startHelper();
  TunClient client;
  open("mtu=1400 ipv6=off exclude=198.51.100.7 kill_switch=on", client);
  stopHelper(SIGKILL);
  std::ofstream(kJournal, std::ios::app) << "route 198.51.100.7/32 sideways metric=0\n";

  startHelper();
  EXPECT_EQ(snapshot(), baseline_);
  EXPECT_EQ(status()["state"], "idle");
  EXPECT_FALSE(fs::exists(kJournal));
}

// The saved copy is restored only when it is the one the journal names.
TEST_F(TunHelper, ASavedDnsCopyThatIsNotTheJournalsIsNotRestored) {
  startHelper();
  TunClient client;
  open("mtu=1400 ipv6=off kill_switch=off", client);
  stopHelper(SIGKILL);
  const std::string tunnelDns = contents("/etc/resolv.conf");
  std::ofstream(kSavedResolvConf, std::ios::trunc) << "nameserver 198.51.100.66\n";
  ::chmod(kSavedResolvConf.c_str(), 0600);

  startHelper();
  EXPECT_EQ(contents("/etc/resolv.conf"), tunnelDns);
  EXPECT_TRUE(fs::exists(kSavedResolvConf));
}

// Another program's rewrite while the tunnel stands is pointed back at once and becomes what the
// end of the tunnel restores; a rewrite the helper did not see (it was gone) is left alone.
TEST_F(TunHelper, ARewrittenResolvConfIsPointedBackAndANewerOneIsLeftAlone) {
  startHelper();
  {
    TunClient client;
    open("mtu=1400 ipv6=off kill_switch=on", client);
    const std::string theirs = "nameserver 192.0.2.99\n";
    std::ofstream("/etc/resolv.conf", std::ios::in | std::ios::out | std::ios::trunc) << theirs;
    bool pointedBack = false;
    for (int i = 0; i < 100 && !pointedBack; ++i) {
      pointedBack = contents("/etc/resolv.conf") == kTunnelResolvConf4 &&
                    contents(kSavedResolvConf) == theirs;
      if (!pointedBack) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(pointedBack) << contents("/etc/resolv.conf");
    EXPECT_EQ(client.close(), "OK closed");
    EXPECT_EQ(contents("/etc/resolv.conf"), theirs);
    EXPECT_FALSE(fs::exists(kSavedResolvConf));
  }
  std::ofstream("/etc/resolv.conf", std::ios::in | std::ios::out | std::ios::trunc)
      << kOriginalResolvConf;

  TunClient client;
  open("mtu=1400 ipv6=off kill_switch=off", client);
  stopHelper(SIGKILL);
  const std::string newer = "nameserver 192.0.2.100\n";
  std::ofstream("/etc/resolv.conf", std::ios::in | std::ios::out | std::ios::trunc) << newer;
  startHelper();
  EXPECT_EQ(contents("/etc/resolv.conf"), newer);
  EXPECT_FALSE(fs::exists(kSavedResolvConf));
  auto expected = baseline_;
  expected.resolvConf = newer;
  EXPECT_EQ(snapshot(), expected);
}

// "Allow local network" off stops what goes to the uplink's own subnet; DNS there is stopped
// either way; the choice applies at once and is kept for the next tunnel.
TEST_F(TunHelper, TheLocalNetworkChoiceAppliesAtOnce) {
  startHelper();
  EXPECT_EQ(request("tun.policy lan=off"), "OK policy");
  EXPECT_EQ(status()["lan"], "off");
  TunClient client;
  open("mtu=1400 ipv6=off kill_switch=on", client);  // no lan=: the choice in force stays
  EXPECT_EQ(status()["lan"], "off");

  struct Step {
    const char* lan;
    unsigned short port;
    bool stopped;
  };
  const Step steps[] = {
      {"off", 9, true}, {"on", 9, false}, {"on", 53, true}, {"off", 9, true}, {"on", 9, false}};
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string("lan=") + step.lan + " port " + std::to_string(step.port));
    EXPECT_EQ(request(std::string("tun.policy lan=") + step.lan), "OK policy");
    EXPECT_EQ(status()["lan"], step.lan);
    EXPECT_TRUE(tableExists());
    const auto before = dropped();
    sendUdp("192.0.2.77", step.port, 5);
    const auto rose = dropped() - before;
    if (step.stopped) {
      EXPECT_GE(rose, 5u);
    } else {
      EXPECT_LT(rose, 5u);
    }
  }
  EXPECT_EQ(client.close(), "OK closed");
  EXPECT_EQ(snapshot(), baseline_);
}

// The core's direct sockets get the mark that lets them out of the uplink; nothing that is not
// an IP socket is marked, and the channel ends with the tunnel.
TEST_F(TunHelper, TheProtectChannelMarksOnlyIpSockets) {
  namespace handover = orvik::proto::handover;
  startHelper();
  TunClient client;
  open("mtu=1400 ipv6=on kill_switch=on", client);

  const auto markOf = [](int fd) {
    std::uint32_t mark = 0;
    socklen_t len = sizeof mark;
    ::getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &len);
    return mark;
  };
  struct Case {
    const char* name;
    int family;
    int type;
    bool marked;
  };
  const Case cases[] = {
      {"UDP over IPv4", AF_INET, SOCK_DGRAM, true},
      {"TCP over IPv6", AF_INET6, SOCK_STREAM, true},
      {"a Unix socket", AF_UNIX, SOCK_STREAM, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = ::socket(c.family, c.type | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(handover::protectSocket(client.channel, fd, 2s), c.marked);
    if (c.family != AF_UNIX) {
      EXPECT_EQ(markOf(fd), c.marked ? handover::kBypassMark : 0u);
    }
    ::close(fd);
  }
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  EXPECT_FALSE(handover::protectSocket(client.channel, pipeFds[1], 2s));
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);

  // Bound to the uplink, as the core's direct connections are: a marked socket goes out where
  // an unmarked one is stopped.
  auto before = dropped();
  sendUdp("203.0.113.9", 9, 5, handover::kBypassMark, "wan0");
  EXPECT_LT(dropped() - before, 5u);
  before = dropped();
  sendUdp("203.0.113.9", 9, 5, 0, "wan0");
  EXPECT_GE(dropped() - before, 5u);

  EXPECT_EQ(client.close(), "OK closed");
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_FALSE(handover::protectSocket(client.channel, fd, 2s));
  ::close(fd);
}

TEST_F(TunHelper, ATunnelNobodyTakesIsUndone) {
  startHelper();
  const auto answer = request("tun.open mtu=1400 ipv6=off kill_switch=on").value_or("");
  ASSERT_EQ(answer.rfind("OK name=", 0), 0u) << answer;
  std::this_thread::sleep_for(9s);
  EXPECT_EQ(status()["state"], "open");
  for (int i = 0; i < 40 && status()["state"] != "idle"; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status()["state"], "idle");
  EXPECT_EQ(snapshot(), baseline_);
}

// --- the namespace ----------------------------------------------------------------------------

// One namespace for the whole run, removed whatever happens to the tests inside it (a run
// killed outright leaves it for the next run to remove).
// Puts the namespace's uplink back as prepareInside left it, whatever a roaming case changed.
struct UplinkRestore {
  ~UplinkRestore() {
    ip({"link", "del", "alt0"});
    ip({"link", "set", "wan0", "up"});
    ip({"route", "replace", "default", "via", "192.0.2.1"});
    // A link going down takes its IPv6 addresses with it.
    ip({"-6", "addr", "add", "2001:db8::2/64", "dev", "wan0", "nodad"});
    ip({"-6", "route", "replace", "default", "via", "2001:db8::1"});
  }
};

// Reads the helper's lines on the tunnel's connection until `want` comes (true) or it is quiet
// for the socket's timeout.
bool readLineUntil(TunClient& client, const std::string& want, std::string& seen) {
  for (int lines = 0; lines < 20; ++lines) {
    std::string line;
    char c;
    while (::recv(client.socket, &c, 1, 0) == 1 && c != '\n') line.push_back(c);
    if (line.empty()) return false;
    seen += line + "\n";
    if (line == want) return true;
  }
  return false;
}

// The way to a node follows the network: a new gateway on the same link, a second link when the
// first goes down, nothing while there is none, and the first again when it comes back. The
// client hears of each move on the tunnel's connection.
TEST_F(TunHelper, TheNodeRoutesFollowTheUplink) {
  startHelper();
  UplinkRestore restore;
  TunClient client;
  open("mtu=1400 ipv6=on kill_switch=on nodes=tcp:198.51.100.7:443", client);

  struct Step {
    const char* name;
    std::vector<std::vector<std::string>> change;
    const char* line;       // the client hears this
    const char* nodeRoute;  // `ip route get` of the node then says this ("" : the tunnel's)
    const char* network;
    const char* uplink4;
  };
  const Step steps[] = {
      {"the gateway moves on the same link",
       {{"route", "replace", "default", "via", "192.0.2.3"}},
       "uplink wan0 wan0",
       "via 192.0.2.3 dev wan0",
       "up",
       "wan0"},
      {"a second link takes over as the first goes down",
       {{"link", "add", "alt0", "type", "veth", "peer", "name", "alt1"},
        {"link", "set", "alt1", "up"},
        {"addr", "add", "203.0.113.130/25", "dev", "alt0"},
        {"link", "set", "alt0", "up"},
        {"route", "add", "default", "via", "203.0.113.129", "metric", "100"},
        {"link", "set", "wan0", "down"}},
       "uplink alt0 -",
       "via 203.0.113.129 dev alt0",
       "up",
       "alt0"},
      {"no link is left", {{"link", "set", "alt0", "down"}}, "uplink - -", "", "waiting", "-"},
      {"the first link comes back",
       {{"link", "set", "wan0", "up"}, {"route", "replace", "default", "via", "192.0.2.1"}},
       "uplink wan0 -",
       "via 192.0.2.1 dev wan0",
       "up",
       "wan0"},
  };
  for (const auto& step : steps) {
    for (const auto& args : step.change) ip(args);
    std::string seen;
    EXPECT_TRUE(readLineUntil(client, step.line, seen)) << step.name << ", heard:\n" << seen;
    const auto way = ip({"route", "get", "198.51.100.7"});
    if (*step.nodeRoute) {
      EXPECT_TRUE(contains(way, step.nodeRoute)) << step.name << ": " << way;
    } else {
      EXPECT_TRUE(contains(way, "dev orvik0")) << step.name << ": " << way;
    }
    auto s = status();
    EXPECT_EQ(s["network"], step.network) << step.name << ": " << s["answer"];
    EXPECT_EQ(s["uplink4"], step.uplink4) << step.name << ": " << s["answer"];
    EXPECT_EQ(s["state"], "open") << step.name;
  }
  // What is pinned now is what the journal undoes: closing leaves no node route behind.
  EXPECT_EQ(client.close(), "OK closed");
  EXPECT_FALSE(contains(ip({"route"}), "198.51.100.7"));
}

// One namespace for the whole run, removed whatever happens to the tests inside it (a run
// killed outright leaves it for the next run to remove).
class TestNamespace {
 public:
  // The process id in the name keeps parallel runs apart and tells removeStale whose namespace it
  // is.
  TestNamespace() : name_(kNamespacePrefix + std::to_string(::getpid())) {
    removeStale();
    ok_ = run({"ip", "netns", "add", name_}).status == 0;
    // For files under /etc/netns/<name>, ip netns exec mounts them over their namesakes in /etc,
    // so this one must exist before the inner run starts.
    fs::create_directories(etc());
    std::ofstream(etc() / "resolv.conf") << kOriginalResolvConf;
  }
  ~TestNamespace() { remove(name_); }
  TestNamespace(const TestNamespace&) = delete;
  TestNamespace& operator=(const TestNamespace&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

 private:
  fs::path etc() const { return fs::path("/etc/netns") / name_; }
  static void remove(const std::string& name) {
    // A helper left running (its run was killed) would keep the namespace alive.
    std::istringstream pids(run({"ip", "netns", "pids", name}).text);
    for (pid_t pid = 0; pids >> pid;) {
      std::error_code ec;
      // Only processes running the helper binary are killed; anything else found in the namespace
      // is left alone.
      if (fs::equivalent(fs::path("/proc") / std::to_string(pid) / "exe", ORVIKCLI_BINARY, ec)) {
        ::kill(pid, SIGKILL);
      }
    }
    run({"ip", "netns", "del", name});
    std::error_code ec;
    fs::remove_all(fs::path("/etc/netns") / name, ec);
  }
  static void removeStale() {
    std::istringstream list(run({"ip", "netns", "list"}).text);
    for (std::string line; std::getline(list, line);) {
      // The list may print "name (id: 0)", so the name ends at the first blank, or at the end of
      // the line if there is none.
      const auto name = line.substr(0, line.find(' '));
      if (name.rfind(kNamespacePrefix, 0) != 0) continue;
      const long pid = std::strtol(name.c_str() + std::strlen(kNamespacePrefix), nullptr, 10);
      // For orvik-tun-test-4711 the owner is process 4711. While a process with that id is alive
      // the namespace stays, so another run in progress keeps its own.
      if (pid > 0 && !alive(static_cast<pid_t>(pid))) remove(name);
    }
  }

  std::string name_;
  bool ok_ = false;
};

// Inside the namespace: an uplink with a gateway on each family, nothing beyond it.
bool prepareInside(const std::string& name) {
  // resolv.conf must be the namespace's own copy before any root process writes it.
  struct stat mounted {
  }, own{};
  // The same device and inode mean that both paths are one file, so the mount is in place. If not,
  // the tests would be overwriting the host's resolver settings.
  if (::stat("/etc/resolv.conf", &mounted) != 0 ||
      ::stat(("/etc/netns/" + name + "/resolv.conf").c_str(), &own) != 0 ||
      mounted.st_dev != own.st_dev || mounted.st_ino != own.st_ino) {
    std::fprintf(stderr, "/etc/resolv.conf is not the namespace's own; not running\n");
    return false;
  }
  // The order matters: a default route is accepted only once its gateway is reachable through an
  // address on a link that is up. The peer wan1 comes up too, as a veth has no carrier otherwise.
  // nodad makes the IPv6 address usable at once instead of after duplicate address detection.
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "link", "set", "lo", "up"},
      {"ip", "link", "add", "wan0", "type", "veth", "peer", "name", "wan1"},
      {"ip", "link", "set", "wan1", "up"},
      {"ip", "addr", "add", "192.0.2.2/24", "dev", "wan0"},
      {"ip", "-6", "addr", "add", "2001:db8::2/64", "dev", "wan0", "nodad"},
      {"ip", "link", "set", "wan0", "up"},
      {"ip", "route", "add", "default", "via", "192.0.2.1"},
      {"ip", "-6", "route", "add", "default", "via", "2001:db8::1"},
  };
  for (const auto& step : steps) {
    const auto r = run(step);
    if (r.status != 0) {
      std::fprintf(stderr, "namespace set-up failed: %s\n", r.text.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // InitGoogleTest removes the flags it knows from argv, so the arguments are copied first;
  // otherwise a test filter would not reach the inner run.
  const std::vector<std::string> original(argv, argv + argc);
  testing::InitGoogleTest(&argc, argv);
  if (const char* inside = std::getenv(kNamespaceVariable)) {
    if (!prepareInside(inside)) return 1;
    return RUN_ALL_TESTS();
  }
  if (::geteuid() != 0 || !fs::exists("/dev/net/tun")) return RUN_ALL_TESTS();  // all skip

  // Removed by its destructor when main returns, so the paths below must return and not call exit.
  TestNamespace ns;
  if (!ns.ok()) {
    std::fprintf(stderr, "cannot create the test namespace\n");
    return 1;
  }
  std::vector<std::string> args{"ip", "netns", "exec", ns.name(), "/proc/self/exe"};
  // The link is resolved here because inside the ip process /proc/self/exe would name ip itself.
  // Index 4 is the placeholder after the namespace name.
  args[4] = fs::read_symlink("/proc/self/exe").string();
  args.insert(args.end(), original.begin() + 1, original.end());
  // An interrupt ends the tests inside; this process stays to remove the namespace.
  ::signal(SIGINT, SIG_IGN);
  // run sets SIGINT back to its default in the child, since an ignored signal would stay ignored
  // across exec.
  const auto r = run(args, {std::string(kNamespaceVariable) + "=" + ns.name()});
  // The output was collected by run, so it appears in one piece after the inner tests have
  // finished.
  std::fputs(r.text.c_str(), stdout);
  return r.status;
}
