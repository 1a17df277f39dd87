// The kernel's socket table through sock_diag: who holds the other end of a connection to the
// control port. The answers are taken apart from fixtures; the lookup itself runs against real
// loopback connections of this process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "socket_table.h"

namespace orvik {
namespace {

// The pair is written from the client's side: kClient is the local end of the socket looked for,
// and kControlPort is its remote end. A lookup that swaps them asks about the helper's own socket.
const SocketAddress kClient = SocketAddress::ipv4({127, 0, 0, 1}, 53924);
const SocketAddress kControlPort = SocketAddress::ipv4({127, 0, 0, 1}, 18120);

// The defaults make one well-formed answer to request 7 about the kClient socket. A test changes
// only what its case is about, so a refusal points at that property.
struct Answer {
  std::uint32_t sequence = 7;
  std::uint16_t type = SOCK_DIAG_BY_FAMILY;
  std::uint8_t family = AF_INET;
  std::uint8_t state = TCP_ESTABLISHED;
  std::uint32_t uid = 1000;
  SocketAddress local = kClient;
  SocketAddress remote = kControlPort;
  std::size_t cut = 0;      // bytes taken off the end
  std::int32_t longer = 0;  // added to the length the header claims
};

// Lays an Answer out as the bytes of one netlink message: a 16-byte header followed directly by
// the inet_diag_msg. The struct starts zeroed, so fields not set here read as 0.
std::vector<std::uint8_t> encode(const Answer& a) {
  struct {
    nlmsghdr header;
    inet_diag_msg msg;
  } m{};
  // A negative longer wraps when converted to size_t, but the sum wraps back: with 88 bytes and -8
  // the header claims 80. With +8 it claims 96 while 88 are delivered.
  m.header.nlmsg_len = static_cast<std::uint32_t>(sizeof m + a.longer);
  m.header.nlmsg_type = a.type;
  m.header.nlmsg_seq = a.sequence;
  m.msg.idiag_family = a.family;
  m.msg.idiag_state = a.state;
  m.msg.idiag_uid = a.uid;
  // SocketAddress keeps ports in host order, while the kernel's structure has them in network
  // order.
  m.msg.id.idiag_sport = htons(a.local.port);
  m.msg.id.idiag_dport = htons(a.remote.port);
  // SocketAddress holds 16 bytes, with an IPv4 address in the last four behind the mapped prefix.
  // AF_INET therefore takes bytes 12 to 15; another family takes the whole mapped form.
  const std::size_t offset = a.family == AF_INET ? 12 : 0;
  const std::size_t length = a.family == AF_INET ? 4 : 16;
  std::memcpy(m.msg.id.idiag_src, a.local.address.data() + offset, length);
  std::memcpy(m.msg.id.idiag_dst, a.remote.address.data() + offset, length);
  std::vector<std::uint8_t> bytes(sizeof m);
  std::memcpy(bytes.data(), &m, sizeof m);
  // Cutting comes after the header is written, so the header still claims the full message: a cut
  // of 4 leaves 84 bytes under a claim of 88.
  bytes.resize(bytes.size() - a.cut);
  return bytes;
}

// Netlink reports failure as an NLMSG_ERROR message holding the negated errno. Callers pass the
// positive code, and ENOENT goes out as -ENOENT.
std::vector<std::uint8_t> errorAnswer(std::uint32_t sequence, int error) {
  struct {
    nlmsghdr header;
    nlmsgerr err;
  } m{};
  m.header.nlmsg_len = sizeof m;
  m.header.nlmsg_type = NLMSG_ERROR;
  m.header.nlmsg_seq = sequence;
  m.err.error = -error;
  std::vector<std::uint8_t> bytes(sizeof m);
  std::memcpy(bytes.data(), &m, sizeof m);
  return bytes;
}

TEST(SocketTable, ReadsTheAnswerForThatSocketOnly) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    // Empty means the answer must be refused; state is then not compared.
    std::optional<uid_t> uid;
    int state = TCP_ESTABLISHED;
  };
  // A dual-stack client connected to 127.0.0.1 is listed as IPv6 with the mapped addresses.
  Answer mapped;
  // Only the family changes. kClient was built from IPv4, so the parser has to match its 16-byte
  // mapped form against the message.
  mapped.family = AF_INET6;
  Answer timeWait;
  timeWait.state = TCP_TIME_WAIT;
  // The kernel lists a time-wait socket with uid 0 whoever owned it. The state has to be returned
  // with the uid, or such a peer would look like root.
  timeWait.uid = 0;
  Answer otherSequence;
  otherSequence.sequence = 8;
  Answer otherPort;
  otherPort.local.port = 53925;
  Answer otherAddress;
  // The ports still match here, so only a comparison of the addresses can turn this answer down.
  otherAddress.remote = SocketAddress::ipv4({127, 0, 0, 2}, 18120);
  Answer reversed;
  // On loopback both ends of a connection are sockets of the same machine. A match that ignored
  // direction would report the owner of the wrong end.
  reversed.local = kControlPort;
  reversed.remote = kClient;
  Answer wrongType;
  wrongType.type = NLMSG_DONE;
  Answer cut;
  cut.cut = 4;
  Answer claimsMore;
  claimsMore.longer = 8;
  Answer claimsLess;
  claimsLess.longer = -8;
  Answer unknownFamily;
  unknownFamily.family = AF_UNIX;
  const Case cases[] = {
      {"IPv4", encode(Answer{}), 1000},
      {"IPv4-mapped IPv6", encode(mapped), 1000},
      {"time-wait, listed as root's", encode(timeWait), 0, TCP_TIME_WAIT},
      {"no such socket", errorAnswer(7, ENOENT), std::nullopt},
      {"another request's answer", encode(otherSequence), std::nullopt},
      {"another socket's port", encode(otherPort), std::nullopt},
      {"another socket's address", encode(otherAddress), std::nullopt},
      {"the other end of the connection", encode(reversed), std::nullopt},
      {"not a socket message", encode(wrongType), std::nullopt},
      {"cut short", encode(cut), std::nullopt},
      {"a length past the data", encode(claimsMore), std::nullopt},
      {"a length short of a message", encode(claimsLess), std::nullopt},
      {"an unknown family", encode(unknownFamily), std::nullopt},
      {"less than a header", std::vector<std::uint8_t>(8, 0), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parseSocketAnswer(c.bytes.data(), c.bytes.size(), 7, kClient, kControlPort);
    // Must be an ASSERT: once both sides agree, a value in got guarantees one in c.uid, which is
    // dereferenced below.
    ASSERT_EQ(got.has_value(), c.uid.has_value());
    if (!got) continue;
    EXPECT_EQ(got->uid, *c.uid);
    EXPECT_EQ(got->state, c.state);
  }
}

TEST(SocketTable, AsksForExactlyOneSocket) {
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family);
    const auto bytes = socketQuery(family, kClient, kControlPort, 3);
    nlmsghdr header;
    inet_diag_req_v2 r;
    // Checked first, since the copies below would read past a shorter buffer.
    ASSERT_EQ(bytes.size(), sizeof header + sizeof r);
    std::memcpy(&header, bytes.data(), sizeof header);
    std::memcpy(&r, bytes.data() + sizeof header, sizeof r);
    EXPECT_EQ(header.nlmsg_len, bytes.size());
    EXPECT_EQ(header.nlmsg_type, SOCK_DIAG_BY_FAMILY);
    EXPECT_EQ(header.nlmsg_flags, NLM_F_REQUEST);  // a dump would list every socket
    EXPECT_EQ(header.nlmsg_seq, 3u);
    EXPECT_EQ(r.sdiag_family, family);
    EXPECT_EQ(r.sdiag_protocol, IPPROTO_TCP);
    EXPECT_EQ(ntohs(r.id.idiag_sport), 53924);
    EXPECT_EQ(ntohs(r.id.idiag_dport), 18120);
    const std::uint8_t v4[4] = {127, 0, 0, 1};
    const std::uint8_t v6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
    if (family == AF_INET) {
      EXPECT_EQ(std::memcmp(r.id.idiag_src, v4, 4), 0);
      EXPECT_EQ(std::memcmp(r.id.idiag_dst, v4, 4), 0);
    } else {
      EXPECT_EQ(std::memcmp(r.id.idiag_src, v6, 16), 0);
      EXPECT_EQ(std::memcmp(r.id.idiag_dst, v6, 16), 0);
    }
    // INET_DIAG_NOCOOKIE in both halves tells the kernel not to compare cookies. With another
    // value it would refuse a socket whose cookie differs.
    EXPECT_EQ(r.id.idiag_cookie[0], INET_DIAG_NOCOOKIE);
    EXPECT_EQ(r.id.idiag_cookie[1], INET_DIAG_NOCOOKIE);
  }
}

// Reads one end of a connected socket, the remote one if peer is true, and brings the port to host
// order so that it can be handed to loopbackPeer().
SocketAddress addressOf(int fd, bool peer) {
  sockaddr_storage s{};
  socklen_t len = sizeof s;
  peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&s), &len)
       : ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
  if (s.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(s);
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &in.sin_addr, 4);
    return SocketAddress::ipv4(b, ntohs(in.sin_port));
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(s);
  std::array<std::uint8_t, 16> b;
  std::memcpy(b.data(), &in6.sin6_addr, 16);
  return SocketAddress::ipv6(b, ntohs(in6.sin6_port));
}

// Real connections to a listener on 127.0.0.1, as the helper accepts them.
TEST(SocketTable, FindsTheOwnerOfALiveLoopbackPeer) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // The bind used port 0, so the kernel chose the port. It is read back into at, which connectAs
  // captures by reference and connects to.
  socklen_t len = sizeof at;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len);

  const auto connectAs = [&](int family) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (family == AF_INET) {
      EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    } else {
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      // Copied without conversion: sin_port is already in network order.
      to.sin6_port = at.sin_port;
      inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
      EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    }
    return fd;
  };
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4 client" : "dual-stack client");
    const int client = connectAs(family);
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    // Both ends are read from the accepted socket, as a server sees them. The peer goes first in
    // the lookup because its owner is wanted.
    const auto peer = addressOf(accepted, true);
    const auto self = addressOf(accepted, false);
    const auto live = loopbackPeer(peer, self);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->uid, ::geteuid());
    EXPECT_EQ(live->state, TCP_ESTABLISHED);
    // The helper's own end is not the peer's.
    EXPECT_FALSE(loopbackPeer(self, SocketAddress::ipv4({127, 0, 0, 1}, 1)));
    // A peer that closed its end holds nothing that could send a request.
    ::close(client);
    // The accepted end is still open, so the closed client may linger in a closing state or be
    // gone already. Either result is fine, as long as it is not established.
    const auto closed = loopbackPeer(peer, self);
    EXPECT_TRUE(!closed || closed->state != TCP_ESTABLISHED);
    ::close(accepted);
  }
  ::close(listener);
}

}  // namespace
}  // namespace orvik
