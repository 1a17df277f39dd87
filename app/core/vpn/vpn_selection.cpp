/*
 * Links the tags in a proxy configuration to node ids, then uses that link to read the core's live
 * group reports. The constructor fills two maps once, from node tag to id and from single-member
 * group to its member. The queries only read them, so one object can serve many reports as long as
 * the configuration stays the same.
 */
#include "core/vpn/vpn_selection.h"

#include <QtCore/QRegularExpression>
#include <set>

namespace velmora {

namespace {
bool isNodeProtocol(const QString& type) {
  return type == QLatin1String("shadowsocks") || type == QLatin1String("trojan") ||
         type == QLatin1String("vmess") || type == QLatin1String("vless");
}
}  // namespace

VpnSelection::VpnSelection(const Json& config, QString rootTag) : rootTag_(std::move(rootTag)) {
  // No leading zero: "orvik-007" is not the tag we write for node 7.
  static const QRegularExpression nodeTag(QStringLiteral("^orvik-([1-9][0-9]*)$"));
  const Json& outbounds = member(config, "outbounds");
  if (!outbounds.is_array()) return;
  for (const Json& o : outbounds) {
    if (!o.is_object()) continue;
    const QString type = text(o, "type");
    const QString tag = text(o, "tag");
    if (type == QLatin1String("selector") || type == QLatin1String("urltest")) {
      const Json& members = member(o, "outbounds");
      // Only a group with exactly one member has a choice that is known without a live report.
      // Larger groups are left out, and resolve() then depends on the live data for them.
      if (members.is_array() && members.size() == 1 && members.front().is_string()) {
        memberByGroupTag_[tag] = fromStd(members.front().get<std::string>());
      }
    }
    if (isNodeProtocol(type)) {
      const auto m = nodeTag.match(tag);
      // The id is the digits alone: "orvik-12" is stored with "12". An outbound of another type is
      // not recorded even if its tag matches.
      if (m.hasMatch()) nodeIdByTag_[tag] = m.captured(1);
    }
  }
}

// Follows tags from the root until one is a node. With "proxy" reported as having "auto" selected,
// and "auto" configured with the single member "orvik-12", the walk is proxy, auto, orvik-12 and
// the result is "12". A live report takes precedence over the configured single member. Any dead
// end gives no result.
std::optional<QString> VpnSelection::resolve(const std::vector<Json>& groups) const {
  std::map<QString, const Json*> live;
  for (const Json& g : groups) live[text(g, "tag")] = &g;

  std::set<QString> visited;
  QString current = rootTag_;
  while (true) {
    if (!visited.insert(current).second) return std::nullopt;  // a cycle
    if (auto node = nodeIdByTag_.find(current); node != nodeIdByTag_.end()) return node->second;
    if (auto group = live.find(current); group != live.end()) {
      const QString selected = text(*group->second, "selected");
      if (selected.isEmpty()) return std::nullopt;
      // A selection that is missing from the group's own items is not followed.
      bool listed = false;
      for (const Json& item : asList(member(*group->second, "items"))) {
        if (text(item, "tag") == selected) {
          listed = true;
          break;
        }
      }
      if (!listed) return std::nullopt;
      current = selected;
    } else if (auto m = memberByGroupTag_.find(current); m != memberByGroupTag_.end()) {
      current = m->second;
    } else {
      return std::nullopt;
    }
  }
}

std::optional<int> VpnSelection::latency(const std::vector<Json>& groups,
                                         const std::optional<QString>& nodeId) const {
  if (!nodeId) return std::nullopt;
  for (const Json& g : groups) {
    for (const Json& item : asList(member(g, "items"))) {
      auto node = nodeIdByTag_.find(text(item, "tag"));
      // A node may be listed in several groups, so an unusable delay in one does not end the
      // search.
      if (node == nodeIdByTag_.end() || node->second != *nodeId) continue;
      const qint64 delay = asInt(member(item, "url-test-delay"));
      // 0 means untested and 65535 is the core's "timed out".
      if (delay > 0 && delay < 65535) return static_cast<int>(delay);
    }
  }
  return std::nullopt;
}

}  // namespace velmora
