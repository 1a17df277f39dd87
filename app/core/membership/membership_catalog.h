#pragma once

// The membership catalogue ("/api/vip_types"): tiers, the offers they sell and the product
// configuration that carries the payment notice. Built leniently: no shape of answer fails.

#include <QtCore/QString>
#include <vector>

#include "core/util/json_readers.h"

namespace velmora {

// One package on sale.
struct Offer {
  QString id;  // the package's "id" as text; "null" when absent, which is never a plan number
  qint64 groupId = 0;
  QString name;
  QString groupName;
  QString price;  // as served; yuanPrice() normalises it for display
  QString description;
  QString badgeText;  // untrimmed; readers trim
  QString breakPrice;
  QString averagePrice;

  // The offers of every group under "groups" of a catalogue-shaped object, group by group.
  static std::vector<Offer> fromApi(const Json& json);

  // Identity: offers read again from another answer are other offers, even with equal fields.
  bool operator==(const Offer& o) const { return this == &o; }
};

struct MembershipGroup {
  qint64 groupId = 0;
  QString badgeText;  // trimmed
  std::vector<Offer> offers;
};

class MembershipCatalog {
 public:
  // The signed-out catalogue: no groups, no configuration.
  static MembershipCatalog empty() { return {}; }
  static MembershipCatalog fromApi(const Json& json);

  const std::vector<MembershipGroup>& groups() const { return groups_; }
  const Json& productConfig() const { return productConfig_; }

  // Every group's offers in order; a fresh list on each call.
  std::vector<Offer> offers() const;
  // The trimmed "payment_notice" of the configuration when it is a text; else empty.
  QString paymentNotice() const;
  // The badge of the first group with that id; empty when none.
  QString badgeFor(qint64 groupId) const;

 private:
  std::vector<MembershipGroup> groups_;
  Json productConfig_ = Json::object();
};

}  // namespace velmora
