#include "admin.h"

#include <chrono>
#include <optional>
#include <thread>

#include "crypto.h"
#include "routes.h"
#include "schema.h"

namespace velmora::devservice::admin {

std::string replyFeedback(Db& db, std::int64_t feedbackId, const std::string& reply,
                          std::int64_t nowSec) {
  if (trim(reply).empty()) return "reply text is empty";
  db.exec("UPDATE feedback SET reply = ?, replied_at = ? WHERE id = ?", trim(reply), nowSec,
          feedbackId);
  // The UPDATE itself succeeds when no row matches, so the count of changed rows is what reveals
  // an unknown id.
  if (db.changes() == 0) return "no feedback with id " + std::to_string(feedbackId);
  return {};
}

namespace {

// Accepts a uid or an e-mail address and gives the internal row id. Text that does not normalise
// as an address is compared as it stands, so a plain uid still works.
std::optional<std::int64_t> userOf(Db& db, const std::string& account) {
  auto st = db.query("SELECT id FROM users WHERE uid = ? OR email = ?", account,
                     normaliseEmail(account).value_or(account));
  if (st.next()) return st.integer(0);
  return std::nullopt;
}

// Days since the epoch, as the rewards count them (UTC).
std::int64_t dayOf(std::int64_t seconds) { return seconds / 86400; }

std::optional<int> number(const std::string& text) {
  try {
    const std::int64_t n = parseInteger(text, "number");
    // The upper bound also keeps the narrowing to int below from losing digits.
    if (n < 0 || n > 1000000) return std::nullopt;
    return static_cast<int>(n);
  } catch (const ApiError&) {
    return std::nullopt;
  }
}

}  // namespace

std::string setMembership(Db& db, const Seed& seed, const std::string& account, int groupId,
                          const std::string& duration, std::int64_t nowSec) {
  createSchema(db);
  const std::optional<std::int64_t> userId = userOf(db, account);
  if (!userId) return "no account " + account;
  if (seed.group(groupId) == nullptr) return "no plan group " + std::to_string(groupId);
  if (duration == "none") {
    // Only the row with trial = 0 goes; a trial membership of the same group stays. Having nothing
    // to delete still counts as success.
    db.exec("DELETE FROM memberships WHERE user_id = ? AND group_id = ? AND trial = 0", *userId,
            groupId);
    return {};
  }
  std::int64_t expireAt = 0;
  bool forever = false;
  if (duration == "forever") {
    forever = true;
    // The expiry is merely the current time here, so is_forever must be read before expire_at.
    expireAt = nowSec;
  } else if (duration == "expired") {
    // Leaves a row that ended a minute ago, unlike "none", which leaves no row at all.
    expireAt = nowSec - 60;
  } else if (duration.size() >= 2 && (duration.back() == 'd' || duration.back() == 'm')) {
    std::int64_t n = 0;
    try {
      n = parseInteger(duration.substr(0, duration.size() - 1), "duration");
    } catch (const ApiError&) {
      return "bad duration " + duration;
    }
    // Checked before multiplying, so the sum stays far inside 64 bits. "30d" adds 30 * 86400 =
    // 2592000 seconds, "90m" adds 90 * 60 = 5400.
    if (n < 1 || n > 100000) return "bad duration " + duration;
    expireAt = nowSec + n * (duration.back() == 'd' ? 86400 : 60);
  } else {
    return "duration must be <n>d, <n>m, forever, expired or none";
  }
  // An existing row for the same user, group and trial value is overwritten: the new time counts
  // from now and is not added to what was left.
  db.exec(
      "INSERT INTO memberships (user_id, group_id, trial, expire_at, is_forever) VALUES "
      "(?, ?, 0, ?, ?) ON CONFLICT(user_id, group_id, trial) DO UPDATE SET "
      "expire_at = excluded.expire_at, is_forever = excluded.is_forever",
      *userId, groupId, expireAt, forever);
  return {};
}

std::string createAccount(Db& db, const std::string& email, const std::string& password,
                          int iterations, std::int64_t nowSec) {
  createSchema(db);
  const auto normalised = normaliseEmail(email);
  if (!normalised) throw ApiError{err::kBadEmail, 400, "not an e-mail address: " + email};
  if (utf8Length(password) < 8)
    throw ApiError{err::kWeakPassword, 400, "use at least 8 characters"};
  {
    auto st = db.query("SELECT 1 FROM users WHERE email = ?", *normalised);
    if (st.next()) throw ApiError{err::kEmailTaken, 400, *normalised + " is already registered"};
  }
  // The final uid derives from the row id, which exists only after the insert, so a random
  // placeholder fills the column until then. Row id 7 becomes uid 100007.
  db.exec(
      "INSERT INTO users (uid, email, pwd_hash, is_guest, invite_code, created_at) VALUES "
      "(?, ?, ?, 0, ?, ?)",
      "pending-" + crypto::randomHex(8), *normalised, crypto::hashPassword(password, iterations),
      crypto::randomHex(4), nowSec);
  const std::int64_t id = db.lastInsertId();
  const std::string uid = std::to_string(100000 + id);
  db.exec("UPDATE users SET uid = ? WHERE id = ?", uid, id);
  return uid;
}

std::vector<Json> listFeedback(Db& db) {
  createSchema(db);
  std::vector<Json> out;
  // The inner join leaves out feedback whose user row is gone. COALESCE turns a missing address or
  // reply into empty text, and the column numbers below follow this SELECT's order.
  auto st = db.query(
      "SELECT f.id, u.uid, COALESCE(u.email, ''), f.type, f.content, COALESCE(f.reply, '') "
      "FROM feedback f JOIN users u ON u.id = f.user_id ORDER BY f.id");
  while (st.next()) {
    out.push_back(Json{{"id", st.integer(0)},
                       {"uid", st.text(1)},
                       {"email", st.text(2)},
                       {"type", st.integer(3)},
                       {"content", st.text(4)},
                       {"reply", st.text(5)}});
  }
  return out;
}

std::vector<Json> listDevices(Db& db) {
  createSchema(db);
  std::vector<Json> out;
  auto st = db.query(
      "SELECT d.id, u.uid, d.platform, d.report FROM devices d JOIN users u ON u.id = d.user_id "
      "ORDER BY d.id");
  while (st.next()) {
    const auto report = st.optText(3);
    out.push_back(Json{{"id", st.integer(0)},
                       {"uid", st.text(1)},
                       {"platform", st.text(2)},
                       {"report", report ? Json::parse(*report, nullptr, false) : Json()}});
  }
  return out;
}

}  // namespace velmora::devservice::admin

namespace velmora::devservice::admin {

void createFaultTable(Db& db) {
  // AUTOINCREMENT never reuses an id, so ordering by id gives the order in which faults were
  // queued, even after deletions.
  db.exec(
      "CREATE TABLE IF NOT EXISTS faults (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT "
      "NULL, kind TEXT NOT NULL, seconds INTEGER NOT NULL DEFAULT 0)");
}

std::string setFault(Db& db, const std::string& path, const std::string& kind, int count,
                     int seconds) {
  if (path.rfind("/api/", 0) != 0 || path.size() > 200) return "the path must start with /api/";
  if (kind != "fail" && kind != "lose" && kind != "hang") return "kind must be fail, lose or hang";
  if (count < 1 || count > 100) return "count must be 1 to 100";
  if (kind == "hang" && (seconds < 1 || seconds > 120)) return "hang needs 1 to 120 seconds";
  createFaultTable(db);
  // One row stands for one request to spoil: a count of 3 spoils the next three, and the fourth is
  // served normally. The transaction queues all of them or none.
  Db::Transaction tx(db);
  for (int i = 0; i < count; ++i) {
    db.exec("INSERT INTO faults (path, kind, seconds) VALUES (?, ?, ?)", path, kind,
            kind == "hang" ? seconds : 0);
  }
  tx.commit();
  return {};
}

void clearFaults(Db& db) {
  createFaultTable(db);
  db.exec("DELETE FROM faults");
}

// Takes the oldest fault queued for exactly this path and deletes it, so each row strikes once.
// Other paths' faults are untouched.
std::optional<Fault> takeFault(Db& db, const std::string& path) {
  std::optional<Fault> fault;
  std::int64_t id = 0;
  {
    auto st =
        db.query("SELECT id, kind, seconds FROM faults WHERE path = ? ORDER BY id LIMIT 1", path);
    if (!st.next()) return std::nullopt;
    id = st.integer(0);
    const std::string kind = st.text(1);
    fault.emplace();
    fault->kind = kind == "lose"   ? FaultKind::lose
                  : kind == "hang" ? FaultKind::hang
                                   : FaultKind::fail;
    fault->seconds = static_cast<int>(st.integer(2));
  }
  db.exec("DELETE FROM faults WHERE id = ?", id);
  return fault;
}

// The returned handler keeps a reference to db, so db must outlive it. The table is created here
// because takeFault reads it without creating it.
ApiHandler withFaults(Db& db, std::string path, ApiHandler handler) {
  createFaultTable(db);
  return [&db, path = std::move(path), handler = std::move(handler)](ApiCtx& c) -> Json {
    const auto fault = takeFault(db, path);
    if (!fault) return handler(c);
    switch (fault->kind) {
      case FaultKind::fail:
        throw ApiError{err::kInternal, 500, "injected failure"};
      case FaultKind::hang:
        // Holds up the calling thread for the whole delay, then answers normally.
        std::this_thread::sleep_for(std::chrono::seconds(fault->seconds));
        return handler(c);
      case FaultKind::lose:
        // The handler's effects happen but its result is dropped, so the caller sees an error for
        // work that was done. If the handler throws, its own error goes out instead.
        handler(c);
        throw ApiError{err::kInternal, 500, "answer lost after the handler ran"};
    }
    return handler(c);
  };
}

// Makes today's check-in and welfare claim look like yesterday's by changing the rows, while the
// clock stays as it is.
std::string startNewDay(Db& db, const std::string& account, std::int64_t nowSec) {
  createSchema(db);
  const std::optional<std::int64_t> userId = userOf(db, account);
  if (!userId) return "no account " + account;
  Db::Transaction tx(db);
  // Check-in days are UTC dates; yesterday's row, when there is one, keeps its place.
  db.exec(
      "UPDATE OR IGNORE checkins SET day = date(day, '-1 day') WHERE user_id = ? AND "
      "day = date(?, 'unixepoch')",
      *userId, nowSec);
  // Matters when the update above was ignored because yesterday already had a row; after a
  // successful move it finds nothing.
  db.exec("DELETE FROM checkins WHERE user_id = ? AND day = date(?, 'unixepoch')", *userId, nowSec);
  // Touches only a value equal to today's number plus one. On day 20000 a stored 20001 becomes
  // 20000; older values stay.
  db.exec("UPDATE users SET welfare_claimed = ? WHERE id = ? AND welfare_claimed = ?",
          dayOf(nowSec), *userId, dayOf(nowSec) + 1);
  tx.commit();
  return {};
}

std::string addLotteryWins(Db& db, const Seed& seed, const std::string& account, int count) {
  createSchema(db);
  if (count < 1 || count > 1000) return "count must be 1 to 1000";
  std::optional<std::int64_t> userId;
  std::int64_t createdAt = 0;
  {
    // Same match as userOf, but the creation time is needed too.
    auto st = db.query("SELECT id, created_at FROM users WHERE uid = ? OR email = ?", account,
                       normaliseEmail(account).value_or(account));
    if (st.next()) {
      userId = st.integer(0);
      createdAt = st.integer(1);
    }
  }
  if (!userId) return "no account " + account;
  const auto& lot = seed.lottery;
  // Cycles before the account existed: it never entered them, so these never meet a real entry.
  const std::int64_t firstCycle = createdAt / lot.cycleSeconds;
  std::int64_t earliest = firstCycle;
  {
    auto st = db.query(
        "SELECT MIN(cycle) FROM lottery_entries WHERE user_id = ? AND activity_id = ? AND "
        "cycle < ?",
        *userId, lot.activityId, firstCycle);
    // MIN yields one null row when nothing matches, hence the null check. Starting below the
    // oldest added cycle lets repeated calls stack: with firstCycle 500, a count of 3 fills 499 to
    // 497, and a further 2 fill 496 and 495.
    if (st.next() && !st.isNull(0)) earliest = st.integer(0);
  }
  Db::Transaction tx(db);
  for (int i = 1; i <= count; ++i) {
    const std::int64_t cycle = earliest - i;
    const std::int64_t start = cycle * lot.cycleSeconds;
    db.exec(
        "INSERT INTO lottery_entries (user_id, activity_id, activity_name, cycle, cycle_start, "
        "cycle_end, won, reward_minutes, created_at) VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?)",
        *userId, lot.activityId, lot.activityName, cycle, start, start + lot.cycleSeconds,
        lot.rewardMinutes, start);
  }
  tx.commit();
  return {};
}

// No value means the words are not a command known here, a wrong argument count included; an empty
// string means success, and other text is the error.
std::optional<std::string> runExtrasCommand(Db& db, const Seed& seed,
                                            const std::vector<std::string>& a,
                                            std::int64_t nowSec) {
  if (a.empty()) return std::nullopt;
  if (a[0] == "fault" && a.size() >= 3 && a.size() <= 5) {
    const auto count = a.size() >= 4 ? number(a[3]) : std::optional<int>(1);
    // Seconds default to 0, which setFault refuses for "hang", so that kind needs both count and
    // seconds spelled out.
    const auto seconds = a.size() >= 5 ? number(a[4]) : std::optional<int>(0);
    if (!count || !seconds) return std::string("count and seconds must be numbers");
    return setFault(db, a[1], a[2], *count, *seconds);
  }
  if (a[0] == "clear-faults" && a.size() == 1) {
    clearFaults(db);
    return std::string();
  }
  if (a[0] == "new-day" && a.size() == 2) return startNewDay(db, a[1], nowSec);
  if (a[0] == "add-lottery-wins" && a.size() == 3) {
    const auto count = number(a[2]);
    if (!count) return std::string("count must be a number");
    return addLotteryWins(db, seed, a[1], *count);
  }
  return std::nullopt;
}

}  // namespace velmora::devservice::admin
