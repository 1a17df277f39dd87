#include "outbound_groups.hpp"

namespace velmora::core {

// delays_ is sized from the member nodes_, as the parameter is already moved from; this relies on
// nodes_ being declared first.
OutboundGroups::OutboundGroups(std::vector<NodeConfig> nodes, std::function<void()> changed)
    : nodes_(std::move(nodes)), delays_(nodes_.size(), 0), changed_(std::move(changed)) {}

const NodeConfig* OutboundGroups::selected() const {
  if (nodes_.empty()) return nullptr;
  if (selectChoice_ != "auto") {
    for (const auto& n : nodes_) {
      if (n.tag == selectChoice_) return &n;
    }
  }
  // Also the fallback when no node bears the chosen tag.
  return &nodes_[autoIndex_ < nodes_.size() ? autoIndex_ : 0];
}

void OutboundGroups::testsDone() {
  size_t best = autoIndex_;
  uint16_t bestDelay = 0;
  for (size_t i = 0; i < delays_.size(); ++i) {
    if (delays_[i] != 0 && (bestDelay == 0 || delays_[i] < bestDelay)) {
      best = i;
      bestDelay = delays_[i];
    }
  }
  autoIndex_ = best;
  answering_ = bestDelay != 0;
  changed_();
}

nlohmann::ordered_json OutboundGroups::groups() const {
  using json = nlohmann::ordered_json;
  json nodeItems = json::array();
  for (size_t i = 0; i < nodes_.size(); ++i) {
    nodeItems.push_back({{"tag", nodes_[i].tag},
                         {"type", protocolName(nodes_[i].protocol)},
                         {"url-test-delay", delays_[i]}});
  }
  std::string autoSelected = nodes_.empty() ? "" : nodes_[autoIndex_].tag;
  uint16_t autoDelay = nodes_.empty() ? 0 : delays_[autoIndex_];
  json selectItems = json::array();
  selectItems.push_back({{"tag", "auto"}, {"type", "urltest"}, {"url-test-delay", autoDelay}});
  for (const auto& item : nodeItems) selectItems.push_back(item);
  json out = json::array();
  out.push_back({{"tag", "select"},
                 {"type", "selector"},
                 {"selected", selectChoice_},
                 {"items", selectItems}});
  out.push_back(
      {{"tag", "auto"}, {"type", "urltest"}, {"selected", autoSelected}, {"items", nodeItems}});
  return out;
}

std::string OutboundGroups::select(const std::string& group, const std::string& outbound) {
  if (group != "select") {
    return group == "auto" ? "group \"auto\" is not a selector" : "unknown group \"" + group + "\"";
  }
  bool known = outbound == "auto";
  for (const auto& n : nodes_) known = known || n.tag == outbound;
  if (!known) return "unknown outbound \"" + outbound + "\"";
  // Choosing the current entry again succeeds without an announcement.
  if (selectChoice_ != outbound) {
    selectChoice_ = outbound;
    changed_();
  }
  return {};
}

std::optional<std::vector<size_t>> OutboundGroups::members(const std::string& group) const {
  std::vector<size_t> which;
  if (group == "auto" || group == "select") {
    for (size_t i = 0; i < nodes_.size(); ++i) which.push_back(i);
    return which;
  }
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].tag == group) which.push_back(i);
  }
  // Without nodes, the two group names still give an empty list, while a tag gives nullopt.
  if (which.empty()) return std::nullopt;
  return which;
}

bool DialWatch::failed(size_t index, Clock::time_point now) {
  if (index >= streaks_.size()) return false;
  Streak& s = streaks_[index];
  // Failures spread wider than the window are the odd lost dial, not a dead node.
  if (s.count == 0 || now - s.first > kWindow) {
    s.count = 0;
    s.first = now;
  }
  if (++s.count < kFailures) return false;
  s.count = 0;
  return true;
}

}  // namespace velmora::core
