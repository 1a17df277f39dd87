#pragma once

#include <QtCore/QString>
#include <vector>

#include "core/util/json_readers.h"

namespace velmora {

// The signed-in account as read from "/api/get_userinfo".
struct Account {
  QString id;
  QString email;
  bool isGuest = false;
  std::vector<Json> memberships;  // each a JSON object
  bool membershipsProvided = false;
  QString inviteCode;

  // Throws responseDecodeError when the answer has no account id.
  static Account fromJson(const Json& data);

  bool hasMembership() const;
  // Whether the service told the membership state at all (an inactive account vs. an unknown one).
  bool membershipStatusKnown() const;

  bool operator==(const Account&) const = default;
};

}  // namespace velmora
