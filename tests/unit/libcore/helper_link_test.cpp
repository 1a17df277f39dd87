// The core's side of the tunnel helper's firewall: what tun.open asks to let out, the protect
// channel taken at the handover, and protect requests against a fake helper end.
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <thread>

#include <orvik/handover.h>
#include <orvik/protocol.h>

#include "helper_link.hpp"
#include "outbound.hpp"

namespace velmora::core {
namespace {

namespace proto = orvik::proto;
using namespace std::chrono_literals;

// The tag is built from server and port, so two nodes of different protocols at one endpoint get
// the same tag. The server stays as text and is not resolved here, which lets a case pass a host
// name such as node.example.test.
NodeConfig node(Protocol protocol, const std::string& server, uint16_t port) {
  NodeConfig n;
  n.tag = "orvik-" + server + "-" + std::to_string(port);
  n.protocol = protocol;
  n.server = server;
  n.port = port;
  return n;
}

// make_address takes address literals and throws on a host name. IPv6 goes in without brackets;
// they appear when the line is written.
tcp::endpoint endpoint(const char* address, uint16_t port) {
  return tcp::endpoint(asio::ip::make_address(address), port);
}

// The arguments as the helper's strict parser reads the line back.
std::map<std::string, std::string> arguments(const std::string& line) {
  auto request = proto::parseRequest(line);
  EXPECT_TRUE(request) << line;
  std::map<std::string, std::string> out;
  // EXPECT_TRUE records a failure but does not stop, so a line that did not parse must leave here
  // before request is dereferenced. The empty map then fails the caller's comparison too.
  if (!request) return out;
  EXPECT_EQ(request->token, "token");
  EXPECT_EQ(request->command, proto::cmd::kTunOpen);
  for (const auto& a : request->arguments) {
    // Splits at the first '=', so a value may itself contain one. Without an '=', eq is npos and
    // eq + 1 wraps to 0: "lan" would come out as lan=lan and fail the comparison.
    auto eq = a.find('=');
    // A map would silently drop a repeated key, so the result of emplace is checked to catch an
    // argument written twice.
    EXPECT_TRUE(out.emplace(a.substr(0, eq), a.substr(eq + 1)).second) << "twice: " << a;
  }
  return out;
}

TEST(TunOpen, TheLineNamesEveryNodeEndpointAndTheServiceEndpoints) {
  CoreOptions defaults;
  CoreOptions tight;
  // Each option set here yields a value other than the one the defaults give, for example mtu 1400
  // against 9000, so an option that never reaches the line shows up in one of the cases.
  tight.mtu = 1400;
  tight.ipv6Mode = IpMode::Ipv4Only;
  tight.killSwitch = false;
  tight.strictRoute = true;
  tight.allowLocalNetwork = false;
  const struct {
    const char* name;
    std::vector<NodeConfig> nodes;
    std::vector<tcp::endpoint> service;
    // A reference, so defaults and tight must be declared before the array and outlive it.
    const CoreOptions& options;
    std::map<std::string, std::string> expected;  // the arguments the line carries
  } cases[] = {
      {"shadowsocks also over UDP; trojan, vless and vmess carry datagrams in TCP",
       {node(Protocol::Shadowsocks, "198.51.100.7", 8388),
        node(Protocol::Trojan, "198.51.100.8", 443), node(Protocol::Vless, "2001:db8::9", 443),
        node(Protocol::Vmess, "198.51.100.8", 10086)},
       {endpoint("192.0.2.10", 443), endpoint("2001:db8::53", 8443)},
       defaults,
       {{"mtu", "9000"},
        {"ipv6", "on"},
        {"exclude", "198.51.100.7,198.51.100.8,2001:db8::9"},
        {"kill_switch", "on"},
        {"strict_route", "off"},
        {"nodes",
         "tcp:198.51.100.7:8388,udp:198.51.100.7:8388,tcp:198.51.100.8:443,tcp:[2001:db8::9]:443,"
         "tcp:198.51.100.8:10086"},
        {"service", "tcp:192.0.2.10:443,tcp:[2001:db8::53]:8443"},
        {"lan", "on"}}},
      {"endpoints named twice collapse; a shadowsocks node shares trojan's TCP endpoint",
       {node(Protocol::Shadowsocks, "2001:db8::7", 443), node(Protocol::Trojan, "2001:db8::7", 443),
        node(Protocol::Shadowsocks, "2001:db8::7", 443)},
       {endpoint("192.0.2.10", 443), endpoint("192.0.2.10", 443), endpoint("192.0.2.10", 80)},
       tight,
       {{"mtu", "1400"},
        {"ipv6", "off"},
        {"exclude", "2001:db8::7"},
        {"kill_switch", "off"},
        {"strict_route", "on"},
        {"nodes", "tcp:[2001:db8::7]:443,udp:[2001:db8::7]:443"},
        {"service", "tcp:192.0.2.10:443,tcp:192.0.2.10:80"},
        {"lan", "off"}}},
      {"a node left unresolved is not named; nothing for the service",
       {node(Protocol::Vmess, "node.example.test", 443)},
       {},
       defaults,
       {{"mtu", "9000"},
        {"ipv6", "on"},
        {"exclude", ""},
        {"kill_switch", "on"},
        {"strict_route", "off"},
        {"nodes", ""},
        {"service", ""},
        {"lan", "on"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    const std::string line =
        tunOpenLine("token", tunOpenRequest(c.nodes, c.service, c.options), error);
    ASSERT_FALSE(line.empty()) << error;
    // The maps are compared whole: an argument missing from the line and one the case does not
    // expect both fail.
    EXPECT_EQ(arguments(line), c.expected);
  }
}

TEST(TunOpen, ALineTooLongForTheHelperIsAnErrorBeforeAnythingIsSent) {
  std::vector<NodeConfig> nodes;
  for (int i = 1; i <= 80; ++i) {
    // The decimal index is also a valid hex group, so 1 to 80 give distinct addresses and nothing
    // collapses. A two-digit node costs about 61 bytes: 13 in exclude with its comma, and 48 in
    // nodes for its tcp and udp entries. 80 nodes come to nearly 4900 bytes, 40 to about half.
    nodes.push_back(node(Protocol::Shadowsocks, "2001:db8::" + std::to_string(i), 8388));
  }
  std::string error;
  EXPECT_EQ(tunOpenLine("token", tunOpenRequest(nodes, {}, CoreOptions{}), error), "");
  EXPECT_NE(error.find("too many"), std::string::npos) << error;
  // The helper's limit is what decides, not a count of our own.
  nodes.resize(40);
  // The refused call left its message in error; cleared so that a failure below prints its own
  // reason.
  error.clear();
  const std::string fits = tunOpenLine("token", tunOpenRequest(nodes, {}, CoreOptions{}), error);
  EXPECT_FALSE(fits.empty()) << error;
  EXPECT_LE(fits.size(), proto::kMaxLineBytes);
}

// Addresses are taken in rounds: the first of each name, then the second, and so on. {a, b, c},
// {d}, {}, {e} gives a, d, e in round one, then b, then c. Under a cap of 3 that stops after e, so
// no name with an address is starved by a longer list before it.
TEST(TunOpen, ServiceAddressesSpreadOverTheNamesWithinTheHelpersCap) {
  const auto a = endpoint("192.0.2.1", 443), b = endpoint("192.0.2.2", 443),
             c = endpoint("2001:db8::3", 443), d = endpoint("198.51.100.4", 443),
             e = endpoint("198.51.100.5", 8443);
  const struct {
    const char* name;
    std::vector<std::vector<tcp::endpoint>> perEntry;
    size_t cap;
    std::vector<tcp::endpoint> expected;
    // Counts distinct addresses that found no place. In the shared case the repeats of a and b are
    // not left out, because both are already in the result.
    size_t leftOut;
  } cases[] = {
      {"all fit", {{a, b, c}, {d}, {}, {e}}, 16, {a, d, e, b, c}, 0},
      {"each name's first address comes first", {{a, b, c}, {d}, {e}}, 3, {a, d, e}, 2},
      {"an address two names share counts once", {{a, b}, {b, a}, {b}}, 2, {a, b}, 0},
      {"the cap bites within one name", {{a, b, c, d, e}}, 2, {a, b}, 3},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    // A value no case expects, so the call has to write the count even when it is 0.
    size_t leftOut = 99;
    EXPECT_EQ(serviceAddresses(t.perEntry, t.cap, leftOut), t.expected);
    EXPECT_EQ(leftOut, t.leftOut);
  }
}

// Identifies a socket or pipe across descriptor passing: the receiver gets a new descriptor
// number, but it refers to the same open file and so has the same inode. The descriptor must still
// be open when this is called.
ino_t inodeOf(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_ino;
}

// The helper's end of a protect channel: reads requests until the core's end closes, notes the
// socket each one brought and answers with `answer` (nothing when it is 0).
class FakeHelperEnd {
 public:
  explicit FakeHelperEnd(char answer) : answer_(answer) {
    int pair[2];
    // SOCK_SEQPACKET keeps each request a message of its own and still reports the peer's close,
    // which is what ends serve().
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    core_ = pair[0];
    helper_ = pair[1];
    // Started last, once helper_ is set and the members declared after thread_ are initialised,
    // since serve() uses them at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeHelperEnd() {
    // An end nobody took is closed first; otherwise serve() would stay in recvmsg and the join in
    // finish() would not return. Whoever took the end has to close it before this destructor runs.
    if (core_ >= 0) ::close(core_);
    finish();
  }
  // The core's end, for a ProtectChannel to own.
  int takeCoreEnd() { return std::exchange(core_, -1); }
  // Waits until the core's end is closed; the notes are complete afterwards.
  void finish() {
    // The join also orders memory: sockets_ is a plain vector written by the thread, so it may be
    // read once this has returned. The checks on thread_ and helper_ let finish() run again from
    // the destructor.
    if (thread_.joinable()) thread_.join();
    if (helper_ >= 0) ::close(helper_);
    helper_ = -1;
  }
  int requests() const { return requests_; }
  // To be read after finish(); unlike the request counter, the vector is not atomic.
  const std::vector<ino_t>& sockets() const { return sockets_; }

 private:
  void serve() {
    for (;;) {
      char byte = 0;
      iovec iov{&byte, 1};
      // Room for one descriptor, aligned as the cmsghdr that CMSG_FIRSTHDR will point to.
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(helper_, &msg, MSG_CMSG_CLOEXEC);
      // 0 means the core closed its end; an error ends the thread as well, so finish() can join
      // it.
      if (n <= 0) return;
      ++requests_;
      EXPECT_EQ(byte, proto::handover::kProtectRequest);
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      // A request that brings no descriptor is counted but leaves no note, so sockets() comes out
      // shorter than requests().
      if (c != nullptr && c->cmsg_type == SCM_RIGHTS) {
        int fd = -1;
        // Copied bytewise because CMSG_DATA is not guaranteed to be aligned for an int.
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        // The inode is noted while the received copy is open. The copy is then closed, as it
        // belongs to this process besides the test's own descriptor.
        sockets_.push_back(inodeOf(fd));
        ::close(fd);
      }
      // The core may have closed its end by now; MSG_NOSIGNAL turns that into an error instead of
      // a SIGPIPE that would end the test program. With answer 0 the loop goes back to waiting,
      // and the core's time limit decides.
      if (answer_ != 0) ::send(helper_, &answer_, 1, MSG_NOSIGNAL);
    }
  }

  char answer_;
  int core_ = -1, helper_ = -1;
  std::thread thread_;
  std::atomic<int> requests_{0};
  std::vector<ino_t> sockets_;
};

TEST(ProtectChannel, OnlyTheHelpersYesProtectsASocket) {
  const struct {
    const char* name;
    char answer;  // 0: none
    bool protectedSocket;
  } cases[] = {
      {"the helper marks it", proto::handover::kProtected, true},
      {"the helper refuses", proto::handover::kRefused, false},
      {"the helper answers something else", 'x', false},
      {"the helper says nothing", 0, false},
  };
  constexpr auto kLimit = 100ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHelperEnd helper(c.answer);
    // Filled by the channel's callback through a reference, so it is declared before the channel
    // and outlives it.
    std::vector<std::string> failures;
    ProtectChannel channel(
        helper.takeCoreEnd(), [&](const std::string& why) { failures.push_back(why); }, kLimit);
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(channel.protect(socket), c.protectedSocket);
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.answer == 0) {
      // Silence must use up the whole limit: giving up sooner would refuse a helper that is merely
      // slow. The other cases have an answer to act on.
      EXPECT_GE(took, kLimit);
    }
    // 900ms of slack for a busy machine, so a call may take up to a second, yet one that ignores
    // the limit and hangs on for longer still fails.
    EXPECT_LT(took, kLimit + 900ms);
    // A failed protect reports exactly one reason, and does so before it returns; success reports
    // nothing.
    EXPECT_EQ(failures.size(), c.protectedSocket ? 0u : 1u);
    // Closing comes before finish(), which waits for the helper thread to see the close. Only then
    // can the notes be compared.
    channel.close();
    helper.finish();
    // The helper got the very socket to mark.
    EXPECT_EQ(helper.sockets(), std::vector<ino_t>{inodeOf(socket)});
    ::close(socket);
  }
}

TEST(ProtectChannel, AGoneOrClosedChannelProtectsNothing) {
  const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  ::close(pair[1]);  // the helper ended
  // With the peer's end closed there is nobody to ask, and protect() must answer false rather than
  // wait for a reply or raise a signal.
  ProtectChannel orphan(pair[0]);
  EXPECT_FALSE(orphan.protect(socket));

  // This helper would say yes, so the false below can come only from the channel having been
  // closed. The count of 0 confirms that no request went out.
  FakeHelperEnd helper(proto::handover::kProtected);
  ProtectChannel channel(helper.takeCoreEnd());
  channel.close();  // the tunnel ended
  EXPECT_FALSE(channel.protect(socket));
  helper.finish();
  EXPECT_EQ(helper.requests(), 0);
  ::close(socket);
}

// A direct socket is bound to the uplink and protected before it carries anything; without the
// helper's yes the dial fails. Loopback needs neither.
TEST(ProtectChannel, DirectSocketsAreProtectedBeforeUse) {
  const struct {
    const char* name;
    char answer;
    const char* to;
    const char* error;  // part of the message; "" when the socket is ready
    int requests;
  } cases[] = {
      {"protected", proto::handover::kProtected, "192.0.2.1", "", 1},
      {"refused", proto::handover::kRefused, "2001:db8::1", "did not protect", 1},
      {"loopback", proto::handover::kRefused, "127.0.0.1", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHelperEnd helper(c.answer);
    DialContext ctx;
    // The loopback interface serves as the uplink for both families, so the test depends on no
    // real network device.
    ctx.directDevice4 = ctx.directDevice6 = "lo";
    ctx.protect = std::make_shared<ProtectChannel>(helper.takeCoreEnd());
    const auto to = asio::ip::make_address(c.to);
    // The socket's family has to match the destination, as IPv4 and IPv6 have separate uplink
    // settings.
    const int socket = ::socket(to.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::string error;
    try {
      prepareDirect(socket, to, ctx);
    } catch (const std::exception& e) {
      // prepareDirect reports failure by throwing; error stays empty when the socket is ready.
      error = e.what();
    }
    // The empty expectation needs its own branch: find("") matches at 0 in whatever message there
    // is, so the check below would pass even for a failed dial.
    if (*c.error == '\0') {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    ctx.protect->close();
    helper.finish();
    // For loopback the helper is set to refuse, so asking it needlessly would show twice: as an
    // error and as a request.
    EXPECT_EQ(helper.requests(), c.requests);
    ::close(socket);
  }
}

// Node sockets follow the uplink the helper named: bound to it, never sent to be marked, and
// refused when the family has no uplink (the tunnel must not become the way to the node).
TEST(ProtectChannel, NodeSocketsAreBoundToTheUplinkOnly) {
  struct Case {
    const char* name;
    // An interface name binds the socket, "-" says this family has no uplink, and "" says no
    // uplink was named at all. The first two are told apart from the last by the outcome: "-"
    // refuses a remote node, "" leaves the socket unbound.
    const char* device;
    const char* to;
    const char* bound;  // SO_BINDTODEVICE afterwards; nullptr: refused
  } cases[] = {
      {"bound", "lo", "192.0.2.1", "lo"},
      {"no uplink", "-", "192.0.2.1", nullptr},
      {"no tunnel", "", "2001:db8::1", ""},
      {"loopback stays unbound", "-", "127.0.0.1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set to say yes, so a request sent by mistake would not disturb the dial; the count of 0 at
    // the end is what reveals it.
    FakeHelperEnd helper(proto::handover::kProtected);
    DialContext ctx;
    ctx.directDevice4 = ctx.directDevice6 = c.device;
    ctx.protect = std::make_shared<ProtectChannel>(helper.takeCoreEnd());
    const auto to = asio::ip::make_address(c.to);
    const int socket = ::socket(to.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool refused = false;
    try {
      prepareNode(socket, to, ctx);
    } catch (const std::exception&) {
      refused = true;
    }
    EXPECT_EQ(refused, c.bound == nullptr);
    if (c.bound) {
      // IF_NAMESIZE holds the longest name with its terminator. Zeroed, so an unbound socket, for
      // which the kernel returns no name, reads as "".
      char device[IF_NAMESIZE] = {};
      socklen_t len = sizeof device;
      ASSERT_EQ(::getsockopt(socket, SOL_SOCKET, SO_BINDTODEVICE, device, &len), 0);
      EXPECT_STREQ(device, c.bound);
    }
    ctx.protect->close();
    helper.finish();
    EXPECT_EQ(helper.requests(), 0);
    ::close(socket);
  }
}

TEST(TunHandover, UplinkLinesNameTwoDevicesOrNone) {
  // device4 and device6 are either both set or both nullptr; the test for a rejected line looks at
  // device4 alone.
  struct Case {
    const char* line;
    const char* device4;  // nullptr: not an uplink line
    const char* device6;
  } cases[] = {
      {"uplink eth0 wlan0", "eth0", "wlan0"},
      {"uplink - -", "-", "-"},
      {"uplink enp0s31f6abcdef -", "enp0s31f6abcdef", "-"},
      {"uplink enp0s31f6abcdefg -", nullptr, nullptr},  // 16 bytes: no interface has that
      {"uplink eth0", nullptr, nullptr},
      {"uplink eth0 eth1 eth2", nullptr, nullptr},
      {"uplink ../x -", nullptr, nullptr},
      {"uplink eth:0 -", nullptr, nullptr},
      {"uplinks eth0 eth1", nullptr, nullptr},
      {"OK closed", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto got = parseUplinkLine(c.line);
    ASSERT_EQ(got.has_value(), c.device4 != nullptr) << c.line;
    // A line rejected as expected has no devices to compare, and its nullptr expectations must not
    // reach the string comparisons.
    if (!got) continue;
    EXPECT_EQ(got->device4, c.device4) << c.line;
    EXPECT_EQ(got->device6, c.device6) << c.line;
  }
}

// The helper's abstract socket for one handover: accepts once and sends "OK tun" with the given
// descriptors.
class FakeHandover {
 public:
  explicit FakeHandover(std::vector<int> fds) : fds_(std::move(fds)) {
    // The process id keeps test programs running side by side from binding the same name. Within
    // one process the name repeats, so one FakeHandover must be gone before the next is built.
    name_ = "velmora-test-handover-" + std::to_string(::getpid());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path[0] stays 0, which puts the name in the abstract namespace: no file is created, and
    // the name is free again once the listener closes.
    std::memcpy(addr.sun_path + 1, name_.data(), name_.size());
    // Counts the leading zero byte and the name, nothing more. In an abstract address the length
    // is part of the name, so passing sizeof addr would bind a name padded with zeros that a
    // client would not find.
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), size), 0);
    // Listening starts before the constructor returns, so a client may connect straight away, even
    // if the thread has not reached accept4 yet.
    EXPECT_EQ(::listen(listener_, 1), 0);
    thread_ = std::thread([this] {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      // Sends copies of the descriptors along with the line; those in fds_ stay open and remain
      // the test's to close.
      proto::handover::sendWithDescriptors(client, std::string(proto::handover::kTunLine) + "\n",
                                           fds_);
      // Held until the test is done with it, as the helper holds the lifeline.
      pollfd p{client, POLLIN, 0};
      ::poll(&p, 1, 5000);
      ::close(client);
    });
  }
  ~FakeHandover() {
    // Waits for the thread, which needs a client to have connected and then ends when that client
    // closes its end, or after the 5 second poll. The listener is closed afterwards because the
    // thread uses it in accept4.
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  const std::string& name() const { return name_; }

 private:
  std::vector<int> fds_;
  std::string name_;
  int listener_ = -1;
  std::thread thread_;
};

TEST(TunHandover, TheProtectChannelComesWithTheDeviceAndIsKept) {
  // The read end of a pipe takes the place of the tunnel device: the handover passes it on like
  // any other descriptor, and no privileges are needed.
  int device[2], channel[2];
  ASSERT_EQ(::pipe2(device, O_CLOEXEC), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel), 0);
  for (bool withChannel : {true, false}) {
    SCOPED_TRACE(withChannel ? "with a protect channel" : "an older helper: the device only");
    // The order carries the meaning: the device first, the protect channel second when there is
    // one.
    std::vector<int> fds = {device[0]};
    if (withChannel) fds.push_back(channel[1]);
    // Built anew in each round. The lifeline is closed at the end of the round, before this object
    // is destroyed, so its thread wakes from poll at once rather than after 5 seconds.
    FakeHandover helper(fds);
    std::string error;
    auto got = receiveTunDescriptor(helper.name(), error, 5s);
    ASSERT_TRUE(got) << error;
    EXPECT_EQ(inodeOf(got->tun), inodeOf(device[0]));
    if (withChannel) {
      ASSERT_GE(got->protect, 0);
      EXPECT_EQ(inodeOf(got->protect), inodeOf(channel[1]));
      ::close(got->protect);
    } else {
      EXPECT_EQ(got->protect, -1);
    }
    ::close(got->tun);
    ::close(got->lifeline);
  }
  // The originals serve both rounds and are closed once here; each round closed just the copies it
  // received.
  for (int fd : {device[0], device[1], channel[0], channel[1]}) ::close(fd);
}

}  // namespace
}  // namespace velmora::core
