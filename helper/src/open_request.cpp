/*
 * Turns the key=value arguments of the two commands into typed values, or into nothing plus a
 * reason in `error`. parseOpenRequest takes the arguments in whatever order they come, so the
 * checks that need more than one of them wait until the loop is done. Any bad argument ends the
 * parse at once, and the caller never sees a half-filled request. parsePolicyRequest shares only
 * the strict on/off reading.
 */
#include "open_request.h"

#include <algorithm>
#include <charconv>

#include <orvik/protocol.h>

namespace orvik {
namespace {

// Exact match only: "ON", "1" or an empty value give nothing, which callers must keep apart from a
// valid false.
std::optional<bool> onOff(std::string_view v) {
  if (v == proto::value::kOn) return true;
  if (v == proto::value::kOff) return false;
  return std::nullopt;
}

// An empty list is a list of none.
std::optional<std::vector<fw::Endpoint>> endpoints(std::string_view value, std::size_t limit,
                                                   std::string& error) {
  if (value.empty()) return std::vector<fw::Endpoint>{};
  return fw::parseEndpoints(value, limit, error);
}

}  // namespace

std::vector<IpAddress> OpenRequest::pinned() const {
  // exclude holds no duplicates already, so only node addresses need the search. Two nodes on one
  // address with different ports add it once.
  std::vector<IpAddress> out = exclude;
  for (const auto& node : nodes) {
    if (std::find(out.begin(), out.end(), node.address) == out.end()) out.push_back(node.address);
  }
  return out;
}

std::optional<OpenRequest> parseOpenRequest(const std::vector<std::string>& arguments,
                                            std::string& error) {
  namespace field = proto::field;
  OpenRequest r;
  bool haveMtu = false, haveIpv6 = false, haveExclude = false, haveKill = false, haveStrict = false,
       haveNodes = false, haveService = false, haveLan = false;
  const auto fail = [&](std::string why) -> std::optional<OpenRequest> {
    error = std::move(why);
    return std::nullopt;
  };
  for (const auto& arg : arguments) {
    const auto eq = arg.find('=');
    // The split is at the first '=', so a value may itself contain more of them. Both views point
    // into `arg` and copy nothing.
    if (eq == std::string::npos) return fail("argument without a value: " + arg);
    const std::string_view key(arg.data(), eq);
    const std::string_view value = std::string_view(arg).substr(eq + 1);
    const auto once = [&](bool& seen) {
      if (seen) return false;
      seen = true;
      return true;
    };
    if (key == field::kMtu) {
      if (!once(haveMtu)) return fail("mtu given twice");
      int n = 0;
      // The number must use up the whole value: "1400x" stops early and is refused, and a number
      // too large for int comes back as an error in `ec`.
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || end != value.data() + value.size() || value.empty() || n < kMinMtu ||
          n > kMaxMtu) {
        return fail("mtu must be a number from 576 to 65535");
      }
      r.mtu = n;
    } else if (key == field::kIpv6 || key == field::kKillSwitch || key == field::kStrictRoute ||
               key == field::kLan) {
      // strict_route is the fallback here and in the assignment below. A new on/off key added to
      // the condition above needs its own case in both, or it would set strictRoute.
      bool& seen = key == field::kIpv6         ? haveIpv6
                   : key == field::kKillSwitch ? haveKill
                   : key == field::kLan        ? haveLan
                                               : haveStrict;
      if (!once(seen)) return fail(std::string(key) + " given twice");
      const auto v = onOff(value);
      if (!v) return fail(std::string(key) + " must be on or off");
      // allowLan is an optional, unlike the plain bools below, so that a missing lan stays
      // distinct from lan=off.
      if (key == field::kLan) {
        r.allowLan = *v;
      } else {
        (key == field::kIpv6         ? r.ipv6
         : key == field::kKillSwitch ? r.killSwitch
                                     : r.strictRoute) = *v;
      }
    } else if (key == field::kNodes || key == field::kService) {
      const bool nodes = key == field::kNodes;
      if (!once(nodes ? haveNodes : haveService)) return fail(std::string(key) + " given twice");
      std::string why;
      auto list = endpoints(value, nodes ? kMaxNodeEndpoints : kMaxServiceEndpoints, why);
      if (!list) return fail(std::string(key) + ": " + why);
      (nodes ? r.nodes : r.service) = std::move(*list);
    } else if (key == field::kExclude) {
      if (!once(haveExclude)) return fail("exclude given twice");
      std::size_t pos = 0;
      while (pos < value.size()) {
        auto comma = value.find(',', pos);
        if (comma == std::string_view::npos) comma = value.size();
        const auto address = parseIpAddress(value.substr(pos, comma - pos));
        if (!address) return fail("exclude holds something that is not an IP address");
        if (std::find(r.exclude.begin(), r.exclude.end(), *address) == r.exclude.end()) {
          r.exclude.push_back(*address);
        }
        // Counted after duplicates are dropped, so repeating an address does not use up the limit.
        if (r.exclude.size() > kMaxExcludes) return fail("too many exclude addresses");
        pos = comma + 1;
        if (comma + 1 == value.size()) return fail("exclude ends with a comma");
      }
    } else {
      return fail("unknown argument: " + std::string(key));
    }
  }
  if (!haveMtu) return fail("mtu is missing");
  if (!haveIpv6) return fail("ipv6 is missing");
  // Checked here because ipv6 may come after mtu: an mtu of 1000 passes with ipv6=off and fails
  // with ipv6=on.
  if (r.ipv6 && r.mtu < kMinMtuIpv6) return fail("IPv6 needs an mtu of at least 1280");
  // Every pinned address costs a route; the two lists together stay within one node list.
  if (r.pinned().size() > kMaxExcludes) return fail("too many node addresses");
  return r;
}

std::optional<bool> parsePolicyRequest(const std::vector<std::string>& arguments,
                                       std::string& error) {
  const std::string prefix = std::string(proto::field::kLan) + "=";
  // rfind from position 0 can match only at the start, so this is a prefix test.
  if (arguments.size() != 1 || arguments[0].rfind(prefix, 0) != 0) {
    error = "tun.policy takes lan=on or lan=off";
    return std::nullopt;
  }
  const auto v = onOff(std::string_view(arguments[0]).substr(prefix.size()));
  if (!v) error = "lan must be on or off";
  return v;
}

}  // namespace orvik
