/*
 * Finds the user id behind the other end of a TCP connection by asking the kernel's sock_diag
 * about that one socket. loopbackPeer picks the address family, ask does the exchange on a netlink
 * socket of its own, and socketQuery and parseSocketAnswer build and check the bytes without any
 * I/O. Addresses stay in one 16-byte form throughout, so an answer can be compared directly with
 * the question. Every failure, from no socket to a timeout, ends as an empty result.
 */
#include "socket_table.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvik {
namespace {

// For AF_INET the address is the last 4 of the 16 bytes, and the other words of `out` keep the
// zeros the caller put there. The bytes are in network order already, so nothing is swapped.
void putAddress(int family, const SocketAddress& a, __be32* out) {
  if (family == AF_INET) {
    std::memcpy(out, a.address.data() + 12, 4);
  } else {
    std::memcpy(out, a.address.data(), 16);
  }
}

// The reverse of putAddress, with the port brought to host order. An IPv4 address comes out the
// same whether the kernel reported it as AF_INET or as mapped IPv6.
SocketAddress takeAddress(int family, const __be32* in, __be16 port) {
  std::array<std::uint8_t, 16> bytes{};
  if (family == AF_INET) {
    std::memcpy(bytes.data(), in, 4);
    return SocketAddress::ipv4({bytes[0], bytes[1], bytes[2], bytes[3]}, ntohs(port));
  }
  std::memcpy(bytes.data(), in, 16);
  return SocketAddress::ipv6(bytes, ntohs(port));
}

// One netlink socket per lookup: nothing is shared between connections, and a late answer to an
// earlier question cannot be taken for this one's.
std::optional<SocketOwner> ask(int family, const SocketAddress& local,
                               const SocketAddress& remote) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  constexpr std::uint32_t kSequence = 1;
  const auto query = socketQuery(family, local, remote, kSequence);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<SocketOwner> owner;
  if (::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) == static_cast<ssize_t>(query.size())) {
    // The kernel answers at once; the limit only keeps a stuck socket from stopping the port.
    pollfd p{fd, POLLIN, 0};
    alignas(nlmsghdr) std::uint8_t buf[8192];
    // A timeout or an error leaves `owner` empty and still reaches the close below.
    if (::poll(&p, 1, 1000) == 1) {
      // A datagram larger than the buffer is cut, and parseSocketAnswer then refuses it because
      // its stated length exceeds `n`.
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        owner = parseSocketAnswer(buf, static_cast<std::size_t>(n), kSequence, local, remote);
      }
    }
  }
  ::close(fd);
  return owner;
}

}  // namespace

SocketAddress SocketAddress::ipv4(const std::array<std::uint8_t, 4>& bytes, std::uint16_t port) {
  SocketAddress a;
  a.address[10] = 0xFF;
  a.address[11] = 0xFF;
  std::memcpy(a.address.data() + 12, bytes.data(), 4);
  a.port = port;
  return a;
}

SocketAddress SocketAddress::ipv6(const std::array<std::uint8_t, 16>& bytes, std::uint16_t port) {
  SocketAddress a;
  a.address = bytes;
  a.port = port;
  return a;
}

bool SocketAddress::isIpv4() const {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(address.data(), kPrefix, sizeof kPrefix) == 0;
}

std::vector<std::uint8_t> socketQuery(int family, const SocketAddress& local,
                                      const SocketAddress& remote, std::uint32_t sequence) {
  // Zeroed as a whole, so fields not set below, such as the interface, go out as 0.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump of the table
  message.header.nlmsg_seq = sequence;
  auto& r = message.request;
  r.sdiag_family = static_cast<std::uint8_t>(family);
  r.sdiag_protocol = IPPROTO_TCP;
  r.idiag_states = ~0U;
  // The source is the end that owns the socket being looked up, not the sender of this query.
  r.id.idiag_sport = htons(local.port);
  r.id.idiag_dport = htons(remote.port);
  putAddress(family, local, r.id.idiag_src);
  putAddress(family, remote, r.id.idiag_dst);
  // No cookie is known yet; this value tells the kernel not to compare one.
  r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  std::vector<std::uint8_t> bytes(sizeof message);
  std::memcpy(bytes.data(), &message, sizeof message);
  return bytes;
}

std::optional<SocketOwner> parseSocketAnswer(const std::uint8_t* data, std::size_t size,
                                             std::uint32_t sequence, const SocketAddress& local,
                                             const SocketAddress& remote) {
  nlmsghdr header;
  if (size < sizeof header) return std::nullopt;
  // Copied out rather than cast, so `data` needs no particular alignment.
  std::memcpy(&header, data, sizeof header);
  // The first test bounds the stated length by what was received, and the last makes it cover a
  // whole inet_diag_msg. Together they keep the copy below inside `data`.
  if (header.nlmsg_len > size || header.nlmsg_seq != sequence ||
      header.nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::nullopt;  // NLMSG_ERROR (no such socket) among them
  }
  inet_diag_msg msg;
  std::memcpy(&msg, data + NLMSG_HDRLEN, sizeof msg);
  // takeAddress reads every family but AF_INET as IPv6, so others must stop here.
  if (msg.idiag_family != AF_INET && msg.idiag_family != AF_INET6) return std::nullopt;
  if (takeAddress(msg.idiag_family, msg.id.idiag_src, msg.id.idiag_sport) != local ||
      takeAddress(msg.idiag_family, msg.id.idiag_dst, msg.id.idiag_dport) != remote) {
    return std::nullopt;
  }
  // The state is passed on unfiltered: the caller must check it before relying on the uid.
  return SocketOwner{msg.idiag_state, static_cast<uid_t>(msg.idiag_uid)};
}

// `peer` goes in as the local end, because the socket wanted is the one on the far side of our
// connection.
std::optional<SocketOwner> loopbackPeer(const SocketAddress& peer, const SocketAddress& self) {
  // An IPv6 socket connected to an IPv4 address is found either way on most kernels; asking as
  // IPv6 too covers those that keep the families apart.
  std::optional<SocketOwner> owner;
  // Both ends must be IPv4, since AF_INET sends only the last 4 bytes: ::1 would turn into
  // 0.0.0.1.
  if (peer.isIpv4() && self.isIpv4()) owner = ask(AF_INET, peer, self);
  // Also the only question asked for real IPv6 addresses. When both are asked and neither is
  // answered, the wait is up to two seconds.
  if (!owner) owner = ask(AF_INET6, peer, self);
  return owner;
}

}  // namespace orvik
