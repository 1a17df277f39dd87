// A connection target as the user's client named it: a literal IP or a host name, and a port.
#pragma once

#include <asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto.hpp"

namespace velmora::core {

struct Target {
  std::string host;  // host name, or the text form of ip
  uint16_t port = 0;
  std::optional<asio::ip::address> ip;  // set when host is a literal address

  static Target make(std::string_view host, uint16_t port);
  bool isName() const { return !ip.has_value(); }
  std::string text() const;  // host:port, IPv6 in brackets
};

// Address families as each protocol numbers them.
struct AddressTypes {
  uint8_t ipv4, domain, ipv6;
};
constexpr AddressTypes kSocksTypes{1, 3, 4};  // SOCKS5, shadowsocks, trojan
constexpr AddressTypes kVlessTypes{1, 2, 3};  // vless and vmess

// Appends [type][address][port] (or [port][type][address] when portFirst); false when the host
// name is longer than 255 bytes.
bool appendAddress(Bytes& out, const Target& target, AddressTypes types, bool portFirst = false);

// Host names that could be sent on: non-empty, at most 255 bytes, no control characters, blanks,
// slashes or '@'.
bool validHostName(std::string_view host);

// Reads [type][address][port] in SOCKS numbering at data[0]; returns the bytes used, 0 when
// incomplete, -1 when invalid (unknown type, empty or unusable host name).
long parseSocksAddress(std::span<const uint8_t> data, Target& out);

}  // namespace velmora::core
