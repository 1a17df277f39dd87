// Notices, bulletins, feedback, support, welfare, check-in and the lottery.
#include <algorithm>
#include <ctime>
#include <set>

#include "crypto.h"
#include "service.h"

namespace velmora::devservice {
namespace {

// Turns a timestamp into the day key stored in checkins. Because it uses UTC, the check-in day
// changes at midnight UTC, whatever the user's time zone. checkin_status and checkin_bonus must
// both use it, or they would look at different rows.
std::string utcDay(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

Json Service::home_notice(Ctx&) { return seed_.homeNotice; }

Json Service::float_ball(Ctx&) { return seed_.floatBall; }

Json Service::product_config(Ctx&) {
  // Works on a copy so the fallback below never alters seed_. A payment_notice already present in
  // the config wins over the separate seed text.
  Json config = seed_.productConfig;
  if (!config.contains("payment_notice")) config["payment_notice"] = seed_.paymentNotice;
  return config;
}

// Loads the account's read ids into a set first, so each bulletin needs only a set lookup instead
// of its own query.
Json Service::bulletin_list(Ctx& c) {
  std::set<std::int64_t> read;
  {
    auto st =
        db_.query("SELECT bulletin_id FROM bulletin_reads WHERE user_id = ?", c.user().userId);
    while (st.next()) read.insert(st.integer(0));
  }
  Json list = Json::array();
  for (const auto& b : seed_.bulletins) {
    list.push_back(Json{{"id", b.id},
                        {"title", b.title},
                        {"content", b.content},
                        {"publish_time", b.publishTime},
                        {"is_read", read.count(b.id) ? 1 : 0}});
  }
  return list;
}

Json Service::bulletin_unread_count(Ctx& c) {
  std::set<std::int64_t> read;
  {
    auto st =
        db_.query("SELECT bulletin_id FROM bulletin_reads WHERE user_id = ?", c.user().userId);
    while (st.next()) read.insert(st.integer(0));
  }
  // Counts over the seed bulletins rather than subtracting row counts, so read marks for bulletins
  // no longer in the seed do no harm. With bulletins 1, 2 and 3 and read rows for 2 and 9, the
  // result is 2.
  const auto unread = std::count_if(seed_.bulletins.begin(), seed_.bulletins.end(),
                                    [&](const SeedBulletin& b) { return !read.count(b.id); });
  return Json{{"unread_count", unread}};
}

// Works in two passes: the first checks every id, the second writes. An unknown or malformed id
// therefore fails the request before anything is marked as read.
Json Service::bulletin_read(Ctx& c) {
  auto it = c.body.find("bulletin_ids");
  if (it == c.body.end() || !it->is_array() || it->empty() || it->size() > 100) {
    throw ApiError{err::kBadRequest, 400, "\"bulletin_ids\" must be a list of 1 to 100 ids"};
  }
  std::vector<std::int64_t> ids;
  for (const auto& v : *it) {
    std::int64_t id = 0;
    // Ids may arrive as JSON integers or as strings holding integers; fractions, booleans and null
    // are refused.
    if (v.is_number_integer()) {
      id = v.get<std::int64_t>();
    } else if (v.is_string()) {
      id = parseInteger(v.get<std::string>(), "bulletin_ids");
    } else {
      throw ApiError{err::kBadRequest, 400, "\"bulletin_ids\" must hold integers"};
    }
    if (std::none_of(seed_.bulletins.begin(), seed_.bulletins.end(),
                     [&](const SeedBulletin& b) { return b.id == id; })) {
      throw ApiError{err::kNotFound, 200, "no bulletin " + std::to_string(id)};
    }
    ids.push_back(id);
  }
  for (auto id : ids) {
    // OR IGNORE makes repeated ids and already read bulletins harmless, provided the table
    // enforces one row per user and bulletin.
    db_.exec("INSERT OR IGNORE INTO bulletin_reads (user_id, bulletin_id) VALUES (?, ?)",
             c.user().userId, id);
  }
  c.message = "marked as read";
  return nullptr;
}

Json Service::feedback_commit(Ctx& c) {
  const std::int64_t type = bodyInt(c, "type");
  if (type < 1 || type > 4) throw ApiError{err::kBadRequest, 400, "\"type\" must be 1 to 4"};
  const std::string content = trim(bodyText(c, "content"));
  // Length is measured after trimming, so content made only of whitespace counts as 0 and is
  // rejected. This limit is taken from utf8Length, while the img_url limit below counts bytes.
  const std::size_t length = utf8Length(content);
  if (length == 0 || length > 2000) {
    throw ApiError{err::kBadRequest, 400, "\"content\" must be 1 to 2000 characters"};
  }
  const std::string img = bodyOptText(c, "img_url").value_or("");
  if (img.size() > 2048) throw ApiError{err::kBadRequest, 400, "\"img_url\" is too long"};
  db_.exec(
      "INSERT INTO feedback (user_id, type, content, img_url, created_at) VALUES (?, ?, ?, ?, ?)",
      c.user().userId, type, content, img, c.nowSec);
  log_.write(LogLevel::Info,
             "feedback " + std::to_string(db_.lastInsertId()) + " from account " + c.user().uid);
  c.message = "thanks for the feedback";
  return nullptr;
}

// Automatic replies have no background job: they are written when the account next opens this
// list, which is why the UPDATE must run before the SELECT.
Json Service::feedback_list(Ctx& c) {
  if (!seed_.autoReplyText.empty()) {
    // replied_at is computed from created_at, not from now. With a delay of 60, feedback created
    // at 1000 becomes due at 1060 and shows 1060 even if the list is first opened at 5000. The IS
    // NULL test keeps existing replies unchanged.
    db_.exec(
        "UPDATE feedback SET reply = ?, replied_at = created_at + ? WHERE user_id = ? AND "
        "reply IS NULL AND created_at + ? <= ?",
        seed_.autoReplyText, seed_.autoReplyDelaySeconds, c.user().userId,
        seed_.autoReplyDelaySeconds, c.nowSec);
  }
  Json list = Json::array();
  auto st = db_.query(
      "SELECT id, type, content, COALESCE(reply, ''), created_at, replied_at FROM feedback "
      "WHERE user_id = ? ORDER BY id DESC LIMIT 200",
      c.user().userId);
  while (st.next()) {
    Json item{{"id", st.integer(0)},
              {"type", st.integer(1)},
              {"content", st.text(2)},
              {"reply", st.text(3)},
              {"created_at", st.integer(4)}};
    // The key is sent in either case, as null while unanswered. Both branches are wrapped in Json
    // because the conditional operator needs a common type.
    item["replied_at"] = st.isNull(5) ? Json(nullptr) : Json(st.integer(5));
    list.push_back(std::move(item));
  }
  return list;
}

Json Service::free_member_claim_status(Ctx& c) {
  auto st = db_.query("SELECT welfare_claimed FROM users WHERE id = ?", c.user().userId);
  const bool claimed = st.next() && st.integer(0) != 0;
  // A welfare setting of zero minutes or less switches the offer off for accounts that have not
  // claimed yet.
  return Json{{"can_claim", !claimed && seed_.welfare.minutes > 0},
              {"duration_minutes", seed_.welfare.minutes}};
}

Json Service::free_member_claim(Ctx& c) {
  Db::Transaction tx(db_);
  // Check and mark are one statement: the WHERE clause matches only an unclaimed account, so a
  // second claim changes no row. changes() must be read before another statement runs on the
  // connection.
  db_.exec("UPDATE users SET welfare_claimed = 1 WHERE id = ? AND welfare_claimed = 0",
           c.user().userId);
  // Being refused is a normal answer with claimed set to false, not an error, and this path
  // returns without reaching commit().
  if (db_.changes() == 0 || seed_.welfare.minutes <= 0) {
    c.message = "no membership benefit available to claim";
    return Json{{"claimed", false}, {"duration_minutes", seed_.welfare.minutes}};
  }
  // The grant sits in the same transaction as the flag, so the mark and the membership are
  // committed together.
  const std::int64_t expireAt = grantMembership(c.user().userId, seed_.welfare.groupId,
                                                seed_.welfare.minutes, false, true, c.nowSec);
  tx.commit();
  c.message = "membership benefit claimed";
  return Json{
      {"claimed", true}, {"duration_minutes", seed_.welfare.minutes}, {"expire_at", expireAt}};
}

Json Service::checkin_status(Ctx& c) {
  auto st = db_.query("SELECT 1 FROM checkins WHERE user_id = ? AND day = ?", c.user().userId,
                      utcDay(c.nowSec));
  const bool done = st.next();
  // The meaning is inverted from what one might expect: status 1 means today's check-in is still
  // open, 0 means it is done.
  return Json{{"status", done ? 0 : 1},
              {"enabled", seed_.checkinEnabled ? 1 : 0},
              {"bonus_minutes", seed_.checkin.minutes}};
}

Json Service::checkin_bonus(Ctx& c) {
  if (!seed_.checkinEnabled) throw ApiError{err::kAlreadyDone, 200, "check-in is closed"};
  Db::Transaction tx(db_);
  // The insert itself decides who is first today. If the row for this user and day exists, it is
  // ignored, changes() is 0 and the request is refused; this depends on a unique user and day in
  // the table.
  db_.exec("INSERT OR IGNORE INTO checkins (user_id, day) VALUES (?, ?)", c.user().userId,
           utcDay(c.nowSec));
  if (db_.changes() == 0) throw ApiError{err::kAlreadyDone, 200, "already checked in today"};
  std::int64_t expireAt = 0;
  // With a bonus of zero the day is still recorded as checked in, but no membership is granted and
  // expire_at stays 0.
  if (seed_.checkin.minutes > 0) {
    expireAt = grantMembership(c.user().userId, seed_.checkin.groupId, seed_.checkin.minutes, false,
                               true, c.nowSec);
  }
  tx.commit();
  c.message = "Checked in: +" + std::to_string(seed_.checkin.minutes) + " minutes of membership";
  return Json{{"bonus_minutes", seed_.checkin.minutes}, {"expire_at", expireAt}};
}

// Builds the state of the current draw for one account. lottery_claim calls it too and relies on
// can_claim as its gate, so a change to that field changes who may enter.
Json Service::lottery_info(Ctx& c) {
  const auto& lot = seed_.lottery;
  // Integer division numbers the draws from the epoch. With cycleSeconds 86400 and the time
  // 1700000000, cycle is 19675, start is 1699920000 and the end is 1700006400. cycleSeconds must
  // not be zero, and changing it renumbers the draws, so stored entries would no longer match.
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
  // "bound" shuts out guests and "member" asks for at least one membership active now. Any other
  // eligibility value leaves the draw open to everyone.
  bool eligible = true;
  if (lot.eligibility == "bound") eligible = !c.user().isGuest;
  if (lot.eligibility == "member") {
    const auto rows = memberships(c.user().userId);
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

Json Service::lottery_claim(Ctx& c) {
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
  // The rate is scaled to a whole-number threshold: a winRate of 0.25 gives 250000, and a draw
  // below that wins. Digits of the rate beyond the sixth decimal are cut off.
  const bool won = crypto::randomBelow(1'000'000) < static_cast<unsigned>(lot.winRate * 1'000'000);
  const std::int64_t minutes = won ? lot.rewardMinutes : 0;
  Db::Transaction tx(db_);
  // Losing entries are stored as well, with zero minutes, because the row is what stops a second
  // entry in the same cycle.
  db_.exec(
      "INSERT INTO lottery_entries (user_id, activity_id, activity_name, cycle, cycle_start, "
      "cycle_end, won, reward_minutes, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      c.user().userId, lot.activityId, lot.activityName, cycle, start, start + lot.cycleSeconds,
      won, minutes, c.nowSec);
  // Membership is granted only if the configured group exists. The entry and the grant share one
  // transaction, so they are committed together.
  if (won && minutes > 0 && seed_.group(lot.groupId) != nullptr) {
    grantMembership(c.user().userId, lot.groupId, minutes, false, true, c.nowSec);
  }
  tx.commit();
  c.message = won ? "you won" : "no reward this time";
  return Json{{"won", won}, {"reward_minutes", minutes}};
}

Json Service::lottery_records(Ctx& c) {
  const std::int64_t page = parseInteger(queryOptText(c, "page").value_or("1"), "page");
  const std::int64_t size = parseInteger(queryOptText(c, "page_size").value_or("20"), "page_size");
  // The two range checks keep the offset between 0 and 4,999,950, so the multiplication below
  // cannot overflow.
  if (page < 1 || page > 100000)
    throw ApiError{err::kBadRequest, 400, "\"page\" must be 1 or more"};
  if (size < 1 || size > 50) throw ApiError{err::kBadRequest, 400, "\"page_size\" must be 1 to 50"};
  Json list = Json::array();
  // Asks for one row more than the page holds to learn whether another page follows, without a
  // COUNT query. For page 3 of size 20 it skips 40 rows and reads up to 21.
  auto st = db_.query(
      "SELECT id, activity_name, reward_minutes, created_at, cycle_start, cycle_end FROM "
      "lottery_entries WHERE user_id = ? AND won = 1 ORDER BY id DESC LIMIT ? OFFSET ?",
      c.user().userId, size + 1, (page - 1) * size);
  std::int64_t rows = 0;
  while (st.next()) {
    // The extra row is counted but not listed, so rows ends at size + 1 exactly when has_more
    // should be true.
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

Json Service::invite_info(Ctx& c) {
  auto st = db_.query("SELECT invite_code FROM users WHERE id = ?", c.user().userId);
  // If the account row is missing, the code is an empty string rather than an error.
  return Json{{"invite_code", st.next() ? st.text(0) : std::string()}, {"invited_count", 0}};
}

Json Service::reward_list(Ctx&) { return Json::array(); }

}  // namespace velmora::devservice
