// The groups over the profile's nodes: "select", a selector over "auto" and every node, and
// "auto", which follows the lowest delay the delay tests measured. This is the group state the
// C interface reads and changes.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "options.hpp"

namespace velmora::core {

class OutboundGroups {
 public:
  // changed runs whenever what groups() reports may have changed.
  OutboundGroups(std::vector<NodeConfig> nodes, std::function<void()> changed);

  const std::vector<NodeConfig>& nodes() const { return nodes_; }
  // For the tunnel, which pins each node to one address before it takes the routes.
  std::vector<NodeConfig>& nodes() { return nodes_; }
  // The node "select" routes through now; null without nodes.
  const NodeConfig* selected() const;

  // The groups as the C interface reports them.
  nlohmann::ordered_json groups() const;
  // Empty on success, else the error text.
  std::string select(const std::string& group, const std::string& outbound);
  // The nodes a delay test of group covers: every node for "select" and "auto", else the node of
  // that tag; nullopt for a name that is neither.
  std::optional<std::vector<size_t>> members(const std::string& group) const;

  // A test result for node index: its delay in ms, 0 when the test failed.
  void setDelay(size_t index, uint16_t delay) { delays_[index] = delay; }
  // After a round of tests: "auto" takes the lowest delay (it stays put when every test failed),
  // and the change is announced.
  void testsDone();

 private:
  std::vector<NodeConfig> nodes_;
  std::vector<uint16_t> delays_;  // per node, 0 = none
  size_t autoIndex_ = 0;
  std::string selectChoice_ = "auto";
  std::function<void()> changed_;
};

}  // namespace velmora::core
