/*
 * Builds the membership catalogue from the service's answer. Offer::fromApi() flattens groups into
 * offers, and MembershipCatalog::fromApi() calls it once per group so that each group owns its
 * own. The product configuration stays as JSON, with the payment notice settled while building, so
 * later readers look in one place only.
 */
#include "core/membership/membership_catalog.h"

namespace velmora {

// Two groups with two and one packages give three offers, each carrying its group's id and name.
std::vector<Offer> Offer::fromApi(const Json& json) {
  std::vector<Offer> out;
  for (const Json& group : asList(member(asMap(json), "groups"))) {
    const qint64 groupId = asInt(member(group, "group_id"));
    const QString groupName = text(group, "name");
    for (const Json& pkg : asList(member(group, "packages"))) {
      Offer o;
      o.id = writtenAsText(member(pkg, "id"));
      o.groupId = groupId;
      o.name = text(pkg, "name");
      o.groupName = groupName;
      o.price = text(pkg, "price");
      o.description = text(pkg, "desc");
      o.badgeText = text(pkg, "badge_text");
      o.breakPrice = text(pkg, "break_price");
      o.averagePrice = text(pkg, "avg_price");
      out.push_back(std::move(o));
    }
  }
  return out;
}

MembershipCatalog MembershipCatalog::fromApi(const Json& json) {
  const Json root = asMap(json);
  MembershipCatalog catalog;
  for (const Json& g : asList(member(root, "groups"))) {
    MembershipGroup group;
    group.groupId = integer(member(g, "group_id")).value_or(0);
    const Json& badge = member(g, "badge_text");
    if (badge.is_string()) group.badgeText = fromStd(badge.get<std::string>()).trimmed();
    // Offer::fromApi() expects a whole catalogue, so the group is wrapped in one that holds
    // nothing else.
    Json single = Json::object();
    single["groups"] = Json::array();
    single["groups"].push_back(g);
    group.offers = Offer::fromApi(single);
    catalog.groups_.push_back(std::move(group));
  }
  const Json& config = member(root, "product_config");
  catalog.productConfig_ = asMap(config);
  // The notice may come at the root; one inside the configuration wins, whatever its type.
  const bool hasInner = config.is_object() && config.contains("payment_notice");
  const Json& rootNotice = member(root, "payment_notice");
  // With a null notice inside the configuration and a text at the root, the root text is ignored
  // and paymentNotice() returns an empty text.
  if (!hasInner && rootNotice.is_string()) catalog.productConfig_["payment_notice"] = rootNotice;
  return catalog;
}

// These are copies, and Offer compares by address, so none of them equals its counterpart in
// groups().
std::vector<Offer> MembershipCatalog::offers() const {
  std::vector<Offer> out;
  for (const auto& g : groups_) out.insert(out.end(), g.offers.begin(), g.offers.end());
  return out;
}

QString MembershipCatalog::paymentNotice() const {
  const Json& notice = member(productConfig_, "payment_notice");
  return notice.is_string() ? fromStd(notice.get<std::string>()).trimmed() : QString();
}

QString MembershipCatalog::badgeFor(qint64 groupId) const {
  for (const auto& g : groups_) {
    if (g.groupId == groupId) return g.badgeText;
  }
  return {};
}

}  // namespace velmora
