// The arguments of `tun.open` and `tun.policy`.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "firewall.h"
#include "tun_request.h"

namespace orvik {

struct OpenRequest {
  int mtu = 0;
  bool ipv6 = true;
  std::vector<IpAddress> exclude;     // without duplicates, in the order given
  std::vector<fw::Endpoint> nodes;    // let out in every state; their addresses are pinned too
  std::vector<fw::Endpoint> service;  // the service's API, let out only while blocked
  std::optional<bool> allowLan;       // absent: the choice in force stays
  bool killSwitch = true;
  bool strictRoute = false;

  // exclude's addresses and the nodes', each once: every one gets a route around the tunnel.
  std::vector<IpAddress> pinned() const;
};

// `mtu=<n> ipv6=on|off exclude=<ip,...> nodes=<endpoints> service=<endpoints> lan=on|off
// kill_switch=on|off strict_route=on|off`, each at most once and in any order. mtu and ipv6 are
// required; the lists may be empty; kill_switch defaults to on and strict_route to off. On
// failure `error` says why in English.
std::optional<OpenRequest> parseOpenRequest(const std::vector<std::string>& arguments,
                                            std::string& error);

// `lan=on|off`, the one argument of tun.policy.
std::optional<bool> parsePolicyRequest(const std::vector<std::string>& arguments,
                                       std::string& error);

}  // namespace orvik
