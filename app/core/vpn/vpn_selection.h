#pragma once

// Maps the outbounds of a built configuration back to the service's node ids, so that the live
// outbound groups of the proxy core tell which node is in use and its measured delay.

#include <QtCore/QString>
#include <map>
#include <optional>
#include <vector>

#include "core/util/json_readers.h"

namespace velmora {

class VpnSelection {
 public:
  // config: a configuration document; rootTag: the outermost selector followed for the live
  // choice ("proxy" in our documents).
  VpnSelection(const Json& config, QString rootTag);

  const QString& rootTag() const { return rootTag_; }
  const std::map<QString, QString>& nodeIdByTag() const { return nodeIdByTag_; }
  const std::map<QString, QString>& memberByGroupTag() const { return memberByGroupTag_; }

  // groups: the core's live outbound groups, each {"tag", "type", "selected", "items": [{"tag",
  // "type", "url-test-delay"}]}. The service id of the node in use, if it can be followed.
  std::optional<QString> resolve(const std::vector<Json>& groups) const;
  std::optional<QString> resolve(const Json& groups) const { return resolve(asList(groups)); }

  // The first delay (1 to 65534 ms) reported for the given node in any group.
  std::optional<int> latency(const std::vector<Json>& groups,
                             const std::optional<QString>& nodeId) const;
  std::optional<int> latency(const Json& groups, const std::optional<QString>& nodeId) const {
    return latency(asList(groups), nodeId);
  }

 private:
  QString rootTag_;
  std::map<QString, QString> nodeIdByTag_;
  std::map<QString, QString> memberByGroupTag_;
};

}  // namespace velmora
