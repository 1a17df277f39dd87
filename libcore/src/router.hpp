// Where a connection goes: the user's rules, then private addresses (bypass-lan), then the
// mainland-China rule of region "cn", else through the "select" group.
#pragma once

#include <memory>

#include "geoip.hpp"
#include "options.hpp"

namespace velmora::core {

enum class Route { Proxy, Direct, Block };

class Router {
 public:
  Router(const CoreOptions& options, const GeoIpDatabase* v4, const GeoIpDatabase* v6);
  Route route(const Target& target, RuleNetwork network = RuleNetwork::Tcp) const;

  static bool isPrivate(const asio::ip::address& a);

 private:
  const CoreOptions& options_;
  const GeoIpDatabase* v4_;
  const GeoIpDatabase* v6_;
};

bool ruleMatches(const RoutingRule& rule, const Target& target, RuleNetwork network);

}  // namespace velmora::core
