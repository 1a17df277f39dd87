/*
 * Turns the arguments of an open request into a checked OpenRequest and an OpenResult into the
 * answer line. parseOpenRequest() goes through the key=value arguments in any order, uses
 * parseIpAddress() for the excluded addresses, and tests what depends on several arguments after
 * the loop. The first problem found ends the parsing and is reported in `error`.
 */
#include "tun_request.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include <orvik/protocol.h>

namespace orvik {

// `buf` starts zeroed, so a family that inet_ntop refuses gives an empty string.
std::string IpAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, bytes.data(), buf, sizeof buf);
  return buf;
}

// An IPv4 address fills the first 4 of the 16 bytes and leaves the rest zero, which lets the
// defaulted operator== compare whole arrays.
std::optional<IpAddress> parseIpAddress(std::string_view text) {
  // inet_pton wants a terminated string; anything longer than an address is not one.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string s(text);
  IpAddress a;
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

namespace {

std::optional<bool> onOff(std::string_view v) {
  if (v == proto::value::kOn) return true;
  if (v == proto::value::kOff) return false;
  return std::nullopt;
}

}  // namespace

std::optional<OpenRequest> parseOpenRequest(const std::vector<std::string>& arguments,
                                            std::string& error) {
  namespace field = proto::field;
  OpenRequest r;
  bool haveMtu = false, haveIpv6 = false, haveExclude = false, haveKill = false, haveStrict = false;
  const auto fail = [&](std::string why) -> std::optional<OpenRequest> {
    error = std::move(why);
    return std::nullopt;
  };
  for (const auto& arg : arguments) {
    // Splits at the first '='; a later one stays in the value.
    const auto eq = arg.find('=');
    if (eq == std::string::npos) return fail("argument without a value: " + arg);
    const std::string_view key(arg.data(), eq);
    const std::string_view value = std::string_view(arg).substr(eq + 1);
    // Marks a key as seen and returns false if it already was, so a repeated argument is refused
    // even when its value is the same.
    const auto once = [&](bool& seen) {
      if (seen) return false;
      seen = true;
      return true;
    };
    if (key == field::kMtu) {
      if (!once(haveMtu)) return fail("mtu given twice");
      int n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // from_chars stops at the first non-digit, so `end` must reach the end of the value: "1500x"
      // is refused. An overflow sets `ec`, and a negative number fails the range test.
      if (ec != std::errc() || end != value.data() + value.size() || value.empty() || n < kMinMtu ||
          n > kMaxMtu) {
        return fail("mtu must be a number from 576 to 65535");
      }
      r.mtu = n;
    } else if (key == field::kIpv6 || key == field::kKillSwitch || key == field::kStrictRoute) {
      bool& seen = key == field::kIpv6         ? haveIpv6
                   : key == field::kKillSwitch ? haveKill
                                               : haveStrict;
      if (!once(seen)) return fail(std::string(key) + " given twice");
      const auto v = onOff(value);
      if (!v) return fail(std::string(key) + " must be on or off");
      (key == field::kIpv6         ? r.ipv6
       : key == field::kKillSwitch ? r.killSwitch
                                   : r.strictRoute) = *v;
    } else if (key == field::kExclude) {
      if (!once(haveExclude)) return fail("exclude given twice");
      std::size_t pos = 0;
      // An empty value skips the loop. For "::1,::2" (7 characters) the first comma is at 3 and
      // pos becomes 4; then comma is taken as 7, pos becomes 8 and the loop ends. An empty item
      // between two commas fails in parseIpAddress().
      while (pos < value.size()) {
        auto comma = value.find(',', pos);
        if (comma == std::string_view::npos) comma = value.size();
        const auto address = parseIpAddress(value.substr(pos, comma - pos));
        if (!address) return fail("exclude holds something that is not an IP address");
        // Duplicates are dropped before counting, so the limit applies to distinct addresses.
        if (std::find(r.exclude.begin(), r.exclude.end(), *address) == r.exclude.end()) {
          r.exclude.push_back(*address);
        }
        if (r.exclude.size() > kMaxExcludes) return fail("too many exclude addresses");
        pos = comma + 1;
        // A trailing comma leaves pos at the end of the value, which would otherwise end the loop
        // unnoticed.
        if (comma + 1 == value.size()) return fail("exclude ends with a comma");
      }
    } else {
      return fail("unknown argument: " + std::string(key));
    }
  }
  if (!haveMtu) return fail("mtu is missing");
  if (!haveIpv6) return fail("ipv6 is missing");
  // Tested after the loop because the two may come in either order: mtu=1000 is fine with ipv6=off
  // but not with ipv6=on.
  if (r.ipv6 && r.mtu < kMinMtuIpv6) return fail("IPv6 needs an mtu of at least 1280");
  return r;
}

// The IPv6 fields are left out when the tunnel has no IPv6, so egress6 is not read then. The DNS
// fields repeat the peer addresses, the same ones tunnelResolvConf() writes.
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
  f.emplace_back(field::kDns4, kTunPeer4);
  if (r.ipv6) f.emplace_back(field::kDns6, kTunPeer6);
  f.emplace_back(field::kEgress4, r.egress4);
  if (r.ipv6) f.emplace_back(field::kEgress6, r.egress6);
  f.emplace_back(field::kSocket, r.socket);
  return proto::formatReply(reply);
}

}  // namespace orvik
