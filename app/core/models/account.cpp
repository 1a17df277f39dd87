/*
 * Reads an account from the service's answer and derives from its membership list whether a
 * membership is active and whether that can be told at all.
 */
#include "core/models/account.h"

#include "core/models/api_failure.h"

namespace velmora {

Account Account::fromJson(const Json& data) {
  Account a;
  a.id = text(data, "uid");
  if (a.id.isEmpty()) throw failures::responseDecodeError();
  a.email = text(data, "email");
  a.isGuest = asBool(member(data, "is_guest"));
  const Json& info = member(data, "info");
  // Keeps an empty array apart from an absent one, as both leave memberships empty.
  a.membershipsProvided = info.is_array();
  a.memberships = asList(info);
  a.inviteCode = text(data, "invite_code");
  return a;
}

bool Account::hasMembership() const {
  for (const auto& m : memberships) {
    if (asBool(member(m, "is_active"))) return true;
  }
  return false;
}

bool Account::membershipStatusKnown() const {
  if (!membershipsProvided) return false;
  if (hasMembership()) return true;
  // With no active entry, one missing is_active makes the whole state unknown; an empty array
  // counts as known.
  for (const auto& m : memberships) {
    const Json& v = member(m, "is_active");
    const bool known = v.is_boolean() || (v.is_number_integer() && (v == 0 || v == 1)) ||
                       (v.is_string() && (v == "0" || v == "1"));
    if (!known) return false;
  }
  return true;
}

}  // namespace velmora
