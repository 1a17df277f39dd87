/*
 * Turns literal IP addresses into bytes and back, and builds the answer to a successful open from
 * the tunnel's fixed addresses and the values gathered while opening it.
 */
#include "tun_request.h"

#include <arpa/inet.h>

#include <orvik/protocol.h>

namespace orvik {

std::string IpAddress::text() const {
  // The buffer fits the longest IPv6 text with its terminator; zero-filled, it yields an empty
  // string if the conversion fails.
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<IpAddress> parseIpAddress(std::string_view text) {
  // inet_pton wants a terminated string; anything longer than an address is not one.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string s(text);
  IpAddress a;
  // IPv4 fills only the first four bytes; the other twelve stay zero, which the defaulted
  // comparison relies on.
  if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    return a;
  }
  // A zone ("%eth0") or brackets are refused by inet_pton, as they should be.
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

std::string formatOpenAnswer(const OpenResult& r) {
  namespace field = proto::field;
  const auto withPrefix = [](const char* address, int prefix) {
    return std::string(address) + "/" + std::to_string(prefix);
  };
  proto::Reply reply;
  auto& f = reply.fields;
  f.emplace_back(field::kName, r.name);
  f.emplace_back(field::kAddr4, withPrefix(kTunAddress4, kTunPrefix4));
  f.emplace_back(field::kPeer4, kTunPeer4);
  if (r.ipv6) {
    f.emplace_back(field::kAddr6, withPrefix(kTunAddress6, kTunPrefix6));
    f.emplace_back(field::kPeer6, kTunPeer6);
  }
  // The tunnel's peer address doubles as its DNS server, matching what pointDns and applyFirewall
  // use.
  f.emplace_back(field::kDns4, kTunPeer4);
  if (r.ipv6) f.emplace_back(field::kDns6, kTunPeer6);
  f.emplace_back(field::kEgress4, r.egress4);
  if (r.ipv6) f.emplace_back(field::kEgress6, r.egress6);
  f.emplace_back(field::kSocket, r.socket);
  return proto::formatReply(reply);
}

}  // namespace orvik
