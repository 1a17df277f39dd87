#pragma once

// Turns the tunnel configuration document into the two documents the in-process core takes on
// the desktop: a profile holding only the node outbounds, and the core's option map.

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <optional>
#include <string>
#include <vector>

#include "core/util/json_readers.h"

namespace velmora::desktop {

// The local ports of the core; fixed in the product, replaceable so that tests can run beside
// other listeners.
struct DesktopCorePorts {
  int mixed = 13434;
  int tproxy = 13435;
  int localDns = 17550;
  int clashApi = 16856;
  // Tests keep the core's probes and lookups on loopback.
  std::optional<std::string> connectionTestUrl;
  std::optional<std::string> remoteDnsAddress;
};

// What the user and the build decide for the system-wide tunnel, read at every connect.
struct DesktopTunnelChoices {
  // The helper keeps traffic blocked when the tunnel drops without an orderly stop.
  bool killSwitch = true;
  // The helper's firewall lets the local network out beside the tunnel.
  bool allowLocalNetwork = true;
  // "host:port" of the service's API: let out while traffic is blocked, so that the client can
  // fetch nodes to connect again.
  QStringList serviceEndpoints;
};

class DesktopCoreProfile {
 public:
  // Fails with std::invalid_argument("profile has no node outbounds") when the configuration has
  // no outbound tagged "orvik-…".
  static DesktopCoreProfile fromConfig(const Json& config,
                                       const QStringList& extraDirectHosts = {});

  Json toProfile() const;
  Json toOptions(const DesktopCorePorts& ports = {},
                 const DesktopTunnelChoices& choices = {}) const;

  const std::vector<Json>& nodeOutbounds() const { return nodeOutbounds_; }
  bool withoutRuleSets() const { return withoutRuleSets_; }
  const QStringList& directDomains() const { return directDomains_; }

  static constexpr const char* kProfileFileName = "velmora-desktop.json";
  static constexpr const char* kRootGroupTag = "select";

 private:
  DesktopCoreProfile() = default;

  std::vector<Json> nodeOutbounds_;
  bool withoutRuleSets_ = true;
  QStringList directDomains_;  // trimmed, lower case, unique, sorted
};

}  // namespace velmora::desktop
