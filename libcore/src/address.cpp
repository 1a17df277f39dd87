/*
 * Converts between host text, parsed targets and the typed address bytes used in proxy requests.
 * Target::make decides whether a host is a literal address or a name, and appendAddress follows
 * that decision when it picks the type byte. parseSocksAddress goes the other way and ends in make
 * as well, so an address read from the wire gets the same normal form as one typed by a user.
 */
#include "address.hpp"

#include <algorithm>

namespace velmora::core {

Target Target::make(std::string_view host, uint16_t port) {
  Target t;
  t.port = port;
  std::string_view h = host;
  // Brackets come off only as a pair: "[::1]" is parsed as "::1", while a lone bracket stays and
  // the text ends up as a name.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  asio::error_code ec;
  auto addr = asio::ip::make_address(std::string(h), ec);
  if (!ec) {
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
      addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    }
    t.ip = addr;
    t.host = addr.to_string();
  } else {
    t.host = std::string(h);
  }
  return t;
}

std::string Target::text() const {
  if (ip && ip->is_v6()) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

bool appendAddress(Bytes& out, const Target& target, AddressTypes types, bool portFirst) {
  auto putPort = [&] {
    out.push_back(static_cast<uint8_t>(target.port >> 8));
    out.push_back(static_cast<uint8_t>(target.port & 0xFF));
  };
  if (portFirst) putPort();
  if (target.ip && target.ip->is_v4()) {
    out.push_back(types.ipv4);
    auto b = target.ip->to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else if (target.ip) {
    out.push_back(types.ipv6);
    auto b = target.ip->to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    // The length travels in one byte, hence the limit. With portFirst the port is already in the
    // buffer at this point, so a caller that gets false must discard what was appended.
    if (target.host.empty() || target.host.size() > 255) return false;
    out.push_back(types.domain);
    out.push_back(static_cast<uint8_t>(target.host.size()));
    out.insert(out.end(), target.host.begin(), target.host.end());
  }
  if (!portFirst) putPort();
  return true;
}

bool validHostName(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  // Brackets only ever wrap an IPv6 literal; "[]" would otherwise become an empty host.
  if (host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return false;
    asio::error_code ec;
    asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    return !ec;
  }
  for (char c : host) {
    auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass, so a UTF-8 name is accepted as it stands.
    if (u <= 0x20 || u == 0x7F || c == '/' || c == '@' || c == '\\' || c == '[' || c == ']') {
      return false;
    }
  }
  return true;
}

long parseSocksAddress(std::span<const uint8_t> data, Target& out) {
  if (data.empty()) return 0;
  uint8_t atyp = data[0];
  size_t need = 0;
  if (atyp == 1) {
    need = 1 + 4 + 2;
  } else if (atyp == 4) {
    need = 1 + 16 + 2;
  } else if (atyp == 3) {
    // The total size depends on the name's length byte, so that byte must be here first. A name of
    // 11 bytes needs 2 + 11 + 2 = 15.
    if (data.size() < 2) return 0;
    if (data[1] == 0) return -1;
    need = 2 + data[1] + 2;
  } else {
    return -1;
  }
  if (data.size() < need) return 0;
  // Whatever the type, the port is the last two of the needed bytes, high byte first.
  uint16_t port = static_cast<uint16_t>((data[need - 2] << 8) | data[need - 1]);
  if (atyp == 1) {
    asio::ip::address_v4::bytes_type b;
    std::copy_n(data.begin() + 1, 4, b.begin());
    out = Target::make(asio::ip::address_v4(b).to_string(), port);
  } else if (atyp == 4) {
    asio::ip::address_v6::bytes_type b;
    std::copy_n(data.begin() + 1, 16, b.begin());
    out = Target::make(asio::ip::address_v6(b).to_string(), port);
  } else {
    std::string_view name(reinterpret_cast<const char*>(data.data() + 2), data[1]);
    if (!validHostName(name)) return -1;
    out = Target::make(name, port);
  }
  return static_cast<long>(need);
}

}  // namespace velmora::core
