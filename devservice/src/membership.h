#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db.h"
#include "seed.h"

namespace velmora::devservice {

struct MembershipRow {
  int groupId = 0;
  int level = 0;
  std::string name;
  std::int64_t expireAt = 0;  // seconds
  bool forever = false;
  bool trial = false;
  bool activeAt(std::int64_t nowSec) const { return forever || expireAt > nowSec; }
};

// 0 when the memberships open the line, else the refusal code (40041..40045).
int lineRefusal(const SeedLine& line, const Seed& seed, const std::vector<MembershipRow>& rows,
                std::int64_t nowSec);

// The account's memberships, named and levelled after the seed's plan groups.
std::vector<MembershipRow> loadMemberships(Db& db, const Seed& seed, std::int64_t userId);

// Adds `minutes` to the membership of that group and kind (from now, or from its end when it is
// still running); a lifetime grant stays lifetime. Returns the new end in seconds.
std::int64_t grantMembership(Db& db, std::int64_t userId, int groupId, std::int64_t minutes,
                             bool forever, bool trial, std::int64_t nowSec);

}  // namespace velmora::devservice
