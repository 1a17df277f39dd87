// Who opened a loopback connection: the accepted socket does not say, the kernel's socket table
// does. It is asked through sock_diag for the one socket at the peer's end (an exact lookup:
// reading /proc/net/tcp walks the whole table, milliseconds per connection, which a flood turns
// into seconds of delay for everyone).
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace orvik {

// An address and port; IPv4 is held in its IPv4-mapped IPv6 form.
struct SocketAddress {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
  bool operator==(const SocketAddress&) const = default;

  // `bytes` in network order.
  static SocketAddress ipv4(const std::array<std::uint8_t, 4>& bytes, std::uint16_t port);
  static SocketAddress ipv6(const std::array<std::uint8_t, 16>& bytes, std::uint16_t port);
  bool isIpv4() const;
};

inline constexpr int kTcpEstablished = 1;

struct SocketOwner {
  int state = 0;  // TCP_ESTABLISHED, TCP_TIME_WAIT, ...
  uid_t uid = 0;
};

// The request (SOCK_DIAG_BY_FAMILY, no dump) for the TCP socket whose own end is `local` and
// whose other end is `remote`, asked as `family` (AF_INET needs IPv4 addresses).
std::vector<std::uint8_t> socketQuery(int family, const SocketAddress& local,
                                      const SocketAddress& remote, std::uint32_t sequence);

// The owner in the kernel's answer to that request: nothing for an error (no such socket), a
// malformed or cut message, another request's answer or another socket's.
std::optional<SocketOwner> parseSocketAnswer(const std::uint8_t* data, std::size_t size,
                                             std::uint32_t sequence, const SocketAddress& local,
                                             const SocketAddress& remote);

// The peer's socket of the connection whose far end is `peer` and which reaches us at `self`, in
// this network namespace; nothing when it is not found. Only an established one is a live peer:
// sockets past their close list uid 0 and must not pass for root's.
std::optional<SocketOwner> loopbackPeer(const SocketAddress& peer, const SocketAddress& self);

}  // namespace orvik
