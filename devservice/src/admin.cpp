#include "admin.h"

#include <optional>

#include "crypto.h"
#include "routes.h"
#include "schema.h"

namespace velmora::devservice::admin {

std::string replyFeedback(Db& db, std::int64_t feedbackId, const std::string& reply,
                          std::int64_t nowSec) {
  if (trim(reply).empty()) return "reply text is empty";
  db.exec("UPDATE feedback SET reply = ?, replied_at = ? WHERE id = ?", trim(reply), nowSec,
          feedbackId);
  if (db.changes() == 0) return "no feedback with id " + std::to_string(feedbackId);
  return {};
}

std::string setMembership(Db& db, const Seed& seed, const std::string& account, int groupId,
                          const std::string& duration, std::int64_t nowSec) {
  createSchema(db);
  std::optional<std::int64_t> userId;
  {
    auto st = db.query("SELECT id FROM users WHERE uid = ? OR email = ?", account,
                       normaliseEmail(account).value_or(account));
    if (st.next()) userId = st.integer(0);
  }
  if (!userId) return "no account " + account;
  if (seed.group(groupId) == nullptr) return "no plan group " + std::to_string(groupId);
  if (duration == "none") {
    db.exec("DELETE FROM memberships WHERE user_id = ? AND group_id = ? AND trial = 0", *userId,
            groupId);
    return {};
  }
  std::int64_t expireAt = 0;
  bool forever = false;
  if (duration == "forever") {
    forever = true;
    expireAt = nowSec;
  } else if (duration == "expired") {
    expireAt = nowSec - 60;
  } else if (duration.size() >= 2 && (duration.back() == 'd' || duration.back() == 'm')) {
    std::int64_t n = 0;
    try {
      n = parseInteger(duration.substr(0, duration.size() - 1), "duration");
    } catch (const ApiError&) {
      return "bad duration " + duration;
    }
    if (n < 1 || n > 100000) return "bad duration " + duration;
    expireAt = nowSec + n * (duration.back() == 'd' ? 86400 : 60);
  } else {
    return "duration must be <n>d, <n>m, forever, expired or none";
  }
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

}  // namespace velmora::devservice::admin
