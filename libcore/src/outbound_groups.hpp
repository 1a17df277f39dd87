// The groups over the profile's nodes: "select", a selector over "auto" and every node, and
// "auto", which follows the lowest delay the delay tests measured. This is the group state the
// C interface reads and changes.
#pragma once

#include <chrono>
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
  // Whether some node answered the last round of tests; nullopt before the first round.
  std::optional<bool> answering() const { return answering_; }

 private:
  std::vector<NodeConfig> nodes_;
  std::vector<uint16_t> delays_;  // per node, 0 = none
  size_t autoIndex_ = 0;
  std::optional<bool> answering_;
  std::string selectChoice_ = "auto";
  std::function<void()> changed_;
};

// Notices a node that stopped answering from the dials through it: kFailures failed dials within
// kWindow, with none that succeeded in between, make it suspect. The count starts again after
// each verdict, so a node that stays dead is reported once per streak, not once per dial.
class DialWatch {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kFailures = 3;
  static constexpr auto kWindow = std::chrono::seconds(10);

  explicit DialWatch(size_t nodes) : streaks_(nodes) {}
  // True when this failure makes node index suspect.
  bool failed(size_t index, Clock::time_point now);
  void succeeded(size_t index) { streaks_[index].count = 0; }

 private:
  struct Streak {
    size_t count = 0;
    Clock::time_point first{};
  };
  std::vector<Streak> streaks_;
};

}  // namespace velmora::core
