/*
 * Decides whether a user's memberships open a line, reads those memberships from the database and
 * extends them. loadMemberships produces rows in the form lineRefusal takes, and grantMembership
 * writes the table they come from. Times are Unix seconds, and the caller passes in the current
 * time.
 */
#include "membership.h"

#include <algorithm>

namespace velmora::devservice {

int lineRefusal(const SeedLine& line, const Seed& seed, const std::vector<MembershipRow>& rows,
                std::int64_t nowSec) {
  // Lines up to level 50 are open even to an account without memberships.
  if (line.level <= 50) return 0;
  if (rows.empty()) return err::kNoMembership;
  // The rows are narrowed step by step, and the first step that leaves none picks the refusal
  // code, so reordering the steps changes what the user is told.
  std::vector<const MembershipRow*> active;
  for (const auto& r : rows) {
    if (r.activeAt(nowSec)) active.push_back(&r);
  }
  if (active.empty()) return err::kMembershipExpired;
  if (!line.trialAllowed) {
    std::erase_if(active, [](const MembershipRow* r) { return r->trial; });
    if (active.empty()) return err::kTrialNotAllowed;
  }
  if (!line.planGroups.empty()) {
    std::erase_if(active, [&](const MembershipRow* r) {
      return std::find(line.planGroups.begin(), line.planGroups.end(), r->groupId) ==
             line.planGroups.end();
    });
    if (active.empty()) return err::kPlanNotAllowed;
  }
  int best = 0;
  for (const auto* r : active) {
    // The seed's level wins over the row's own, which counts just when the seed has no such group.
    const SeedGroup* g = seed.group(r->groupId);
    best = std::max(best, g != nullptr ? g->level : r->level);
  }
  return best >= line.level ? 0 : err::kLevelTooLow;
}

std::vector<MembershipRow> loadMemberships(Db& db, const Seed& seed, std::int64_t userId) {
  std::vector<MembershipRow> rows;
  auto st = db.query(
      "SELECT group_id, trial, expire_at, is_forever FROM memberships WHERE user_id = ? "
      "ORDER BY group_id, trial",
      userId);
  while (st.next()) {
    MembershipRow r;
    r.groupId = static_cast<int>(st.integer(0));
    r.trial = st.integer(1) != 0;
    r.expireAt = st.integer(2);
    r.forever = st.integer(3) != 0;
    if (const SeedGroup* g = seed.group(r.groupId)) {
      r.level = g->level;
      r.name = g->name;
    } else {
      r.name = "Plan " + std::to_string(r.groupId);
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

std::int64_t grantMembership(Db& db, std::int64_t userId, int groupId, std::int64_t minutes,
                             bool forever, bool trial, std::int64_t nowSec) {
  std::int64_t base = nowSec;
  bool wasForever = false;
  {
    auto st = db.query(
        "SELECT expire_at, is_forever FROM memberships WHERE user_id = ? AND group_id = ? AND "
        "trial = ?",
        userId, groupId, trial);
    if (st.next()) {
      // With now at 1000 and a stored end of 1600, ten minutes give 1600 + 600 = 2200; with a
      // lapsed end of 400 they give 1600.
      base = std::max(base, st.integer(0));
      wasForever = st.integer(1) != 0;
    }
  }
  const std::int64_t expireAt = base + std::max<std::int64_t>(0, minutes) * 60;
  // Trial is part of the key, so a trial and a regular membership of one group exist side by side.
  // The upsert needs a unique key on these three columns.
  db.exec(
      "INSERT INTO memberships (user_id, group_id, trial, expire_at, is_forever) VALUES "
      "(?, ?, ?, ?, ?) ON CONFLICT(user_id, group_id, trial) DO UPDATE SET "
      "expire_at = excluded.expire_at, is_forever = excluded.is_forever",
      userId, groupId, trial, expireAt, forever || wasForever);
  return expireAt;
}

}  // namespace velmora::devservice
