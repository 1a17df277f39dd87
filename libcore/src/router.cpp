/*
 * Sorts each connection into direct, blocked or proxied without any network traffic. route() takes
 * the action of the first rule that ruleMatches() accepts, so rule order matters, and falls back
 * to the built-in checks only when no rule matched. Nothing is changed or cached between calls.
 */
#include "router.hpp"

#include <algorithm>
#include <cctype>

namespace velmora::core {
namespace {

// Only the target's name passes through here: "Example.COM." becomes "example.com". Rule strings
// are compared as they stand, so they must already be lower case to match.
std::string normalisedHost(const std::string& host) {
  std::string h = host;
  for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

// The dot test keeps matches on label boundaries: suffix "example.com" accepts "a.example.com" but
// not "badexample.com".
bool hasSuffix(const std::string& host, const std::string& suffix) {
  if (suffix.empty()) return false;
  if (host == suffix) return true;
  return host.size() > suffix.size() &&
         host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0 &&
         host[host.size() - suffix.size() - 1] == '.';
}

}  // namespace

bool ruleMatches(const RoutingRule& rule, const Target& target, RuleNetwork network) {
  bool hasDomain =
      !rule.fullDomains.empty() || !rule.domainSuffixes.empty() || !rule.keywords.empty();
  bool hasIp = !rule.cidrs.empty();
  if (!hasDomain && !hasIp && rule.ports.empty() && rule.network == RuleNetwork::Any) {
    return false;  // a rule without conditions we can check matches nothing
  }
  // With only a port or network left to test, the rule would match more traffic than its other
  // conditions allow.
  if (rule.hasOtherConditions && !hasDomain && !hasIp) return false;
  if (rule.network != RuleNetwork::Any && rule.network != network) return false;
  // Both ends of a range are included, so {80, 80} matches port 80 alone.
  if (!rule.ports.empty() &&
      std::none_of(rule.ports.begin(), rule.ports.end(), [&](const auto& range) {
        return target.port >= range.first && target.port <= range.second;
      })) {
    return false;
  }
  // Domain and address conditions are alternatives, one hit being enough, while the network and
  // port tests above must hold as well.
  if (hasDomain || hasIp) {
    bool matched = false;
    if (target.isName() && hasDomain) {
      std::string host = normalisedHost(target.host);
      matched = std::find(rule.fullDomains.begin(), rule.fullDomains.end(), host) !=
                    rule.fullDomains.end() ||
                std::any_of(rule.domainSuffixes.begin(), rule.domainSuffixes.end(),
                            [&](const std::string& s) { return hasSuffix(host, s); }) ||
                std::any_of(rule.keywords.begin(), rule.keywords.end(), [&](const std::string& k) {
                  return !k.empty() && host.find(k) != std::string::npos;
                });
    }
    if (!matched && target.ip && hasIp) {
      matched = std::any_of(rule.cidrs.begin(), rule.cidrs.end(),
                            [&](const CidrRange& c) { return c.contains(*target.ip); });
    }
    if (!matched) return false;
  }
  return true;
}

// Options and databases are not copied and must outlive the router; either database may be null,
// which skips its lookup.
Router::Router(const CoreOptions& options, const GeoIpDatabase* v4, const GeoIpDatabase* v6)
    : options_(options), v4_(v4), v6_(v6) {}

bool Router::isPrivate(const asio::ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    // The masks pick whole ranges: (b[1] & 0xF0) == 16 holds for 172.16 to 172.31, and (b[1] &
    // 0xC0) == 64 for 100.64 to 100.127.
    return b[0] == 10 || b[0] == 127 || b[0] == 0 || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
           (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254) ||
           (b[0] == 100 && (b[1] & 0xC0) == 64);
  }
  auto v6 = a.to_v6();
  auto b = v6.to_bytes();
  return v6.is_loopback() || v6.is_unspecified() || (b[0] & 0xFE) == 0xFC ||
         (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

Route Router::route(const Target& target, RuleNetwork network) const {
  for (const auto& rule : options_.rules) {
    if (!ruleMatches(rule, target, network)) continue;
    switch (rule.action) {
      case RuleAction::Bypass:
        return Route::Direct;
      case RuleAction::Block:
        return Route::Block;
      case RuleAction::Proxy:
        return Route::Proxy;
    }
  }
  // Tested after the rules, so a user's rule can still block or proxy a private address.
  if (options_.bypassLan) {
    if (target.ip && isPrivate(*target.ip)) return Route::Direct;
    if (target.isName() && hasSuffix(normalisedHost(target.host), "localhost")) {
      return Route::Direct;
    }
  }
  if (options_.region == "cn") {
    // When an address is present it decides alone, and the name's ending is not consulted.
    if (target.ip) {
      const GeoIpDatabase* db = target.ip->is_v4() ? v4_ : v6_;
      if (db != nullptr && db->countryIndex(*target.ip) == GeoIpDatabase::kChina) {
        return Route::Direct;
      }
    } else if (hasSuffix(normalisedHost(target.host), "cn")) {
      // Names are never resolved here; the country top-level domain stands in for them.
      return Route::Direct;
    }
  }
  return Route::Proxy;
}

}  // namespace velmora::core
