#pragma once

// Builds the proxy core's configuration document from the nodes of the selected line. The key
// order is part of the format: the document is an ordered_json written as built.

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <optional>
#include <vector>

#include "core/config/app_config.h"
#include "core/util/json_readers.h"

namespace velmora {

struct VpnConfigSettings {
  // Plain-HTTP endpoint whose path is /generate_204, answering an empty 204.
  QString connectivityCheckUrl;
  // Secure location of the binary rule sets; ends in "rule-set/country/".
  QString ruleSetBaseUrl;
  // The DNS server the tunnel resolves through (remote over the tunnel, local directly).
  QString dnsServer;

  // The values compiled into this build.
  static VpnConfigSettings compiled();
};

class VpnConfigBuilder {
 public:
  explicit VpnConfigBuilder(VpnConfigSettings settings = VpnConfigSettings::compiled());

  // The whole document, or an ApiFailure (-10: noNodes, invalidNode, unsupportedProtocol);
  // nothing is partially built. Nodes without a positive id or with a blank host are dropped.
  Json build(const std::vector<Json>& nodes, const std::optional<AppConfig>& config,
             const QStringList& directHosts, bool globalMode) const;

  // One node's outbound; fails like build().
  Json outbound(const Json& node, const std::optional<AppConfig>& config) const;

  // The hosts that bypass the tunnel for a build configuration: the host of every service
  // origin, duplicates removed, in configuration order.
  static QStringList directHostsFor(const AppConfig& config);

  static constexpr const char* kNodeTagPrefix = "orvik-";

 private:
  VpnConfigSettings settings_;
};

}  // namespace velmora
