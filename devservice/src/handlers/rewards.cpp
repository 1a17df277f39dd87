/*
 * Hands out free membership time and reports what a signed-in user can still claim. The three
 * claiming calls share one shape: record the claim in the database, then grant the time through
 * grantMembership, both inside one transaction, so the record that blocks a repeat and the reward
 * belong together. Repeats are told apart by a period derived from c.nowSec: a UTC day for the
 * welfare claim and the check-in, a cycle number for the lottery. Amounts, groups and switches
 * come from seed_, while the database holds what each user has claimed.
 */
#include "handlers/rewards.h"

#include <algorithm>
#include <ctime>

#include "admin.h"
#include "crypto.h"
#include "membership.h"

namespace velmora::devservice {
namespace {

// Formats a Unix time as the UTC date that keys the checkins table: 86399 gives 1970-01-01 and
// 86400 gives 1970-01-02. The check-in day therefore turns at midnight UTC, whatever the server's
// time zone.
std::string utcDay(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// The added 1 keeps the first day apart from the stored 0 that means never: 86399 gives 1 and
// 86400 gives 2.
std::int64_t welfareDay(std::int64_t seconds) { return seconds / 86400 + 1; }

}  // namespace

RewardHandlers::RewardHandlers(const HandlerEnv& env)
    : seed_(env.seed), db_(env.db), appKey_(env.config.appKey) {}

void RewardHandlers::registerRoutes(RouteTable& r) {
  using R = RewardHandlers;
  admin::faultyApi(r, db_, "/api/free_member_claim_status", Methods::Get, Auth::Required, this,
                   &R::free_member_claim_status);
  admin::faultyApi(r, db_, "/api/free_member_claim", Methods::Post, Auth::Required, this,
                   &R::free_member_claim);
  admin::faultyApi(r, db_, "/api/checkin_status", Methods::Get, Auth::Required, this,
                   &R::checkin_status);
  admin::faultyApi(r, db_, "/api/checkin_bonus", Methods::Get, Auth::Required, this,
                   &R::checkin_bonus);
  admin::faultyApi(r, db_, "/api/lottery_info", Methods::Get, Auth::Required, this,
                   &R::lottery_info);
  admin::faultyApi(r, db_, "/api/lottery_records", Methods::Get, Auth::Required, this,
                   &R::lottery_records);
  admin::faultyApi(r, db_, "/api/lottery_claim", Methods::Post, Auth::Required, this,
                   &R::lottery_claim);
  admin::faultyApi(r, db_, "/api/invite_info", Methods::Get, Auth::Required, this, &R::invite_info);
  admin::faultyApi(r, db_, "/api/reward_list", Methods::Get, Auth::Required, this, &R::reward_list);
  // The invite page is registered without Auth::Required; invitePage checks the app key from the
  // query string instead. The lambda keeps this, so the handler object has to outlive the route
  // table.
  r.page("/api/redirect/activity/invite",
         [this](const WebCtx& w) -> std::optional<HttpResponse> { return invitePage(w.req); });
}

// The benefit can be claimed once a UTC day: users.welfare_claimed holds the day of the last
// claim (days since the epoch) plus one, 0 for never.
Json RewardHandlers::free_member_claim_status(ApiCtx& c) {
  auto st = db_.query("SELECT welfare_claimed FROM users WHERE id = ?", c.user().userId);
  // A missing user row counts as not claimed. With zero minutes configured, can_claim is false
  // even for a user who has never claimed.
  const bool claimed = st.next() && st.integer(0) == welfareDay(c.nowSec);
  return Json{{"can_claim", !claimed && seed_.welfare.minutes > 0},
              {"duration_minutes", seed_.welfare.minutes}};
}

Json RewardHandlers::free_member_claim(ApiCtx& c) {
  Db::Transaction tx(db_);
  // The test and the write are one statement: the first claim of a day changes one row, and a
  // second one finds today's number already stored and changes none. changes() must be read before
  // any other statement runs.
  db_.exec("UPDATE users SET welfare_claimed = ? WHERE id = ? AND welfare_claimed != ?",
           welfareDay(c.nowSec), c.user().userId, welfareDay(c.nowSec));
  // A refusal is a normal reply with claimed false, not an error, and it returns before commit.
  if (db_.changes() == 0 || seed_.welfare.minutes <= 0) {
    c.message = "no membership benefit available to claim";
    return Json{{"claimed", false}, {"duration_minutes", seed_.welfare.minutes}};
  }
  const std::int64_t expireAt = grantMembership(db_, c.user().userId, seed_.welfare.groupId,
                                                seed_.welfare.minutes, false, true, c.nowSec);
  tx.commit();
  c.message = "membership benefit claimed";
  return Json{
      {"claimed", true}, {"duration_minutes", seed_.welfare.minutes}, {"expire_at", expireAt}};
}

// Here status 1 means today's check-in is still open and 0 means it is done. It is reported
// separately from enabled, so a closed check-in can still show status 1.
Json RewardHandlers::checkin_status(ApiCtx& c) {
  auto st = db_.query("SELECT 1 FROM checkins WHERE user_id = ? AND day = ?", c.user().userId,
                      utcDay(c.nowSec));
  const bool done = st.next();
  return Json{{"status", done ? 0 : 1},
              {"enabled", seed_.checkinEnabled ? 1 : 0},
              {"bonus_minutes", seed_.checkin.minutes}};
}

Json RewardHandlers::checkin_bonus(ApiCtx& c) {
  if (!seed_.checkinEnabled) throw ApiError{err::kAlreadyDone, 200, "check-in is closed"};
  Db::Transaction tx(db_);
  // Repeats are caught by the insert itself, which relies on (user_id, day) being unique in
  // checkins: a second check-in on the same UTC day is ignored and changes no row.
  db_.exec("INSERT OR IGNORE INTO checkins (user_id, day) VALUES (?, ?)", c.user().userId,
           utcDay(c.nowSec));
  if (db_.changes() == 0) throw ApiError{err::kAlreadyDone, 200, "already checked in today"};
  // With no bonus minutes configured the check-in is still recorded and expire_at stays 0.
  std::int64_t expireAt = 0;
  if (seed_.checkin.minutes > 0) {
    expireAt = grantMembership(db_, c.user().userId, seed_.checkin.groupId, seed_.checkin.minutes,
                               false, true, c.nowSec);
  }
  tx.commit();
  c.message = "Checked in: +" + std::to_string(seed_.checkin.minutes) + " minutes of membership";
  return Json{{"bonus_minutes", seed_.checkin.minutes}, {"expire_at", expireAt}};
}

Json RewardHandlers::lottery_info(ApiCtx& c) {
  const auto& lot = seed_.lottery;
  // Cycles are counted from the epoch, so their bounds are the same for all users. With
  // cycleSeconds 3600 and nowSec 7300, the cycle is 2, starting at 7200 and ending at 10800.
  // cycleSeconds must not be zero.
  const std::int64_t cycle = c.nowSec / lot.cycleSeconds;
  const std::int64_t start = cycle * lot.cycleSeconds;
  bool entered = false;
  std::int64_t minutes = 0;
  {
    auto st = db_.query(
        "SELECT reward_minutes FROM lottery_entries WHERE user_id = ? AND activity_id = ? AND "
        "cycle = ?",
        c.user().userId, lot.activityId, cycle);
    if (st.next()) {
      entered = true;
      minutes = st.integer(0);
    }
  }
  std::int64_t winners = 0;
  {
    auto st = db_.query(
        "SELECT COUNT(*) FROM lottery_entries WHERE activity_id = ? AND cycle = ? AND won = 1",
        lot.activityId, cycle);
    if (st.next()) winners = st.integer(0);
  }
  // An eligibility other than "bound" or "member" leaves the draw open to everyone. "bound" shuts
  // out guests, and "member" asks for at least one membership active at this moment.
  bool eligible = true;
  if (lot.eligibility == "bound") eligible = !c.user().isGuest;
  if (lot.eligibility == "member") {
    const auto rows = loadMemberships(db_, seed_, c.user().userId);
    eligible = std::any_of(rows.begin(), rows.end(),
                           [&](const MembershipRow& r) { return r.activeAt(c.nowSec); });
  }
  return Json{{"activity_id", lot.activityId},
              {"activity_name", lot.activityName},
              {"can_claim", eligible && !entered},
              {"claimed_minutes", minutes},
              {"winner_count", winners},
              {"cycle_start_time", isoTime(start)},
              {"cycle_end_time", isoTime(start + lot.cycleSeconds)},
              {"server_time", isoTime(c.nowSec)}};
}

// Runs one draw for the current cycle. lottery_info decides whether the user may enter, so the
// claim and the status shown to the client follow the same rule.
Json RewardHandlers::lottery_claim(ApiCtx& c) {
  const auto& lot = seed_.lottery;
  Json info = lottery_info(c);
  if (!info["can_claim"].get<bool>()) {
    // Codes below 500 tell the client the refusal is definite.
    auto st = db_.query(
        "SELECT 1 FROM lottery_entries WHERE user_id = ? AND activity_id = ? AND cycle = ?",
        c.user().userId, lot.activityId, c.nowSec / lot.cycleSeconds);
    if (st.next()) throw ApiError{409, 200, "you have already entered this draw"};
    throw ApiError{403, 200, "you are not eligible for this draw"};
  }
  const std::int64_t cycle = c.nowSec / lot.cycleSeconds;
  const std::int64_t start = cycle * lot.cycleSeconds;
  // winRate is a fraction scaled to millionths: 0.25 gives a threshold of 250000, so a draw of
  // 249999 wins and 250000 loses. A rate of 0 never wins.
  const bool won = crypto::randomBelow(1'000'000) < static_cast<unsigned>(lot.winRate * 1'000'000);
  const std::int64_t minutes = won ? lot.rewardMinutes : 0;
  Db::Transaction tx(db_);
  // Losing entries are stored too, with won 0 and 0 minutes, because the row is what stops a
  // second try in the same cycle. The activity name and cycle bounds are copied in, so
  // lottery_records does not depend on the current seed for them.
  db_.exec(
      "INSERT INTO lottery_entries (user_id, activity_id, activity_name, cycle, cycle_start, "
      "cycle_end, won, reward_minutes, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      c.user().userId, lot.activityId, lot.activityName, cycle, start, start + lot.cycleSeconds,
      won, minutes, c.nowSec);
  if (won && minutes > 0 && seed_.group(lot.groupId) != nullptr) {
    grantMembership(db_, c.user().userId, lot.groupId, minutes, false, true, c.nowSec);
  }
  tx.commit();
  c.message = won ? "you won" : "no reward this time";
  return Json{{"won", won}, {"reward_minutes", minutes}};
}

Json RewardHandlers::lottery_records(ApiCtx& c) {
  const std::int64_t page = parseInteger(queryOptText(c, "page").value_or("1"), "page");
  const std::int64_t size = parseInteger(queryOptText(c, "page_size").value_or("20"), "page_size");
  if (page < 1 || page > 100000)
    throw ApiError{err::kBadRequest, 400, "\"page\" must be 1 or more"};
  if (size < 1 || size > 50) throw ApiError{err::kBadRequest, 400, "\"page_size\" must be 1 to 50"};
  Json list = Json::array();
  // One row more than the page size is requested to learn whether another page follows. With page
  // 2 and size 20 this asks for 21 rows from offset 20; reading the 21st ends the loop before it
  // is listed and makes has_more true.
  auto st = db_.query(
      "SELECT id, activity_name, reward_minutes, created_at, cycle_start, cycle_end FROM "
      "lottery_entries WHERE user_id = ? AND won = 1 ORDER BY id DESC LIMIT ? OFFSET ?",
      c.user().userId, size + 1, (page - 1) * size);
  std::int64_t rows = 0;
  while (st.next()) {
    if (++rows > size) break;
    list.push_back(Json{{"id", st.integer(0)},
                        {"activity_name", st.text(1)},
                        {"title", "Won " + std::to_string(st.integer(2)) + " minutes"},
                        {"reward_minutes", st.integer(2)},
                        {"won_at", isoTime(st.integer(3))},
                        {"cycle_start_time", isoTime(st.integer(4))},
                        {"cycle_end_time", isoTime(st.integer(5))}});
  }
  return Json{{"list", std::move(list)}, {"page", page}, {"has_more", rows > size}};
}

// The code comes from the user's row and is empty if the row is gone. invited_count is a fixed 0.
Json RewardHandlers::invite_info(ApiCtx& c) {
  auto st = db_.query("SELECT invite_code FROM users WHERE id = ?", c.user().userId);
  return Json{{"invite_code", st.next() ? st.text(0) : std::string()}, {"invited_count", 0}};
}

// Always an empty list, so clients get an array rather than null.
Json RewardHandlers::reward_list(ApiCtx&) { return Json::array(); }

// Checks the app key before rendering anything. Any lang other than "en", including a missing one,
// gives the Chinese text.
HttpResponse RewardHandlers::invitePage(const HttpRequest& req) {
  if (!crypto::constantTimeEqual(queryValue(req, "app_key"), appKey_)) {
    return htmlPage(403, "Forbidden", "<p>Unknown application.</p>");
  }
  const bool en = queryValue(req, "lang") == "en";
  return htmlPage(
      200, en ? "Invite friends" : "邀请好友",
      en ? "<p>Share your invite code from the app; both of you get membership time.</p>"
         : "<p>在应用中分享邀请码，双方均可获得会员时长。</p>");
}

}  // namespace velmora::devservice
