// Accounts: guest and e-mail sign-in, codes, binding, passwords, tokens and devices.
#include <algorithm>

#include "crypto.h"
#include "service.h"

namespace velmora::devservice {
namespace {

// Returns an empty string for a missing header and cuts long values to 200 bytes, which bounds
// what clients can put into the devices table.
std::string header(const HttpRequest& req, const char* name) {
  auto it = req.headers.find(name);
  return it == req.headers.end() ? std::string() : it->second.substr(0, 200);
}

// The alphabet leaves out I, O, 0 and 1, which are easy to confuse. sizeof counts the closing zero
// byte, so 1 is taken off to keep it from being picked.
std::string inviteCode() {
  static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(kAlphabet[crypto::randomBelow(sizeof kAlphabet - 1)]);
  return out;
}

}  // namespace

// Returns the normalised address. Codes and accounts are both keyed by it, so handlers should use
// this value and not the raw input.
std::string Service::requireEmail(const Ctx& c) {
  auto email = normaliseEmail(bodyText(c, "account"));
  if (!email) throw ApiError{err::kBadEmail, 200, "enter a valid e-mail address"};
  return *email;
}

// The minimum counts characters and the maximum counts bytes: eight two-byte letters pass as 8
// characters and take 16 of the 256 bytes.
std::string Service::requirePassword(const Ctx& c, const char* key) {
  std::string pwd = bodyText(c, key);
  if (utf8Length(pwd) < 8) throw ApiError{err::kWeakPassword, 200, "use at least 8 characters"};
  if (pwd.size() > 256) throw ApiError{err::kWeakPassword, 200, "password is too long"};
  return pwd;
}

// Creates the account row and returns its id. Guests are tied to a device and have neither e-mail
// nor password; for other accounts the device is stored as NULL.
std::int64_t Service::createUser(const std::optional<std::string>& email,
                                 const std::optional<std::string>& passwordHash, bool guest,
                                 const std::string& guestDevice, std::int64_t nowSec) {
  // The public uid is derived from the row id, which is not known until the insert is done. A
  // random placeholder fills the column until then; row 7 ends up with uid 100007.
  db_.exec(
      "INSERT INTO users (uid, email, pwd_hash, is_guest, guest_device, invite_code, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      "pending-" + crypto::randomHex(8), email, passwordHash, guest,
      guest ? std::optional<std::string>(guestDevice) : std::nullopt, inviteCode(), nowSec);
  const std::int64_t id = db_.lastInsertId();
  db_.exec("UPDATE users SET uid = ? WHERE id = ?", std::to_string(100000 + id), id);
  return id;
}

// Signs the user in on the device named by the request headers. The device row is created or
// refreshed first because the token has to refer to it.
std::string Service::issueToken(std::int64_t userId, const Ctx& c) {
  const std::string deviceKey = header(c.req, "X-App-Device-Id");
  db_.exec(
      "INSERT INTO devices (user_id, device_key, device_name, platform, last_seen_at) VALUES "
      "(?, ?, ?, ?, ?) ON CONFLICT(user_id, device_key) DO UPDATE SET device_name = "
      "excluded.device_name, platform = excluded.platform, last_seen_at = excluded.last_seen_at",
      userId, deviceKey, header(c.req, "X-App-Device-Name"), header(c.req, "X-App-Platform"),
      c.nowSec);
  // The id is read back by key because the upsert may have updated an existing row, in which case
  // the last insert id would not name it.
  std::int64_t deviceRow = 0;
  {
    auto st =
        db_.query("SELECT id FROM devices WHERE user_id = ? AND device_key = ?", userId, deviceKey);
    if (st.next()) deviceRow = st.integer(0);
  }
  // Only the hash is stored, so the plain token exists just in this reply and cannot be read back
  // from the database.
  const std::string token = crypto::randomHex(32);
  db_.exec("INSERT INTO tokens (hash, user_id, device_id, created_at) VALUES (?, ?, ?, ?)",
           crypto::sha256Hex(token), userId, deviceRow, c.nowSec);
  return token;
}

// Checks a code and uses it up, or throws. Callers run it after their other checks, so a request
// refused for another reason does not cost the user the code, and before opening a transaction, so
// that a failed attempt stays counted.
void Service::consumeCode(const std::string& email, const std::string& code, std::int64_t nowMs) {
  // Stays empty when no code was ever sent to this address. The inner block ends the query before
  // the row is updated below.
  std::optional<StoredCode> stored;
  {
    auto st = db_.query(
        "SELECT code_hash, sent_at, expires_at, failed FROM email_codes WHERE email = ?", email);
    if (st.next()) {
      stored =
          StoredCode{st.text(0), st.integer(1), st.integer(2), static_cast<int>(st.integer(3))};
    }
  }
  switch (checkCode(stored, email, code, nowMs)) {
    case CodeVerdict::Accepted:
      // One use only; the send cooldown still counts from sent_at.
      db_.exec("UPDATE email_codes SET code_hash = '' WHERE email = ?", email);
      return;
    case CodeVerdict::Missing:
      throw ApiError{err::kBadCode, 200, "request a verification code first"};
    case CodeVerdict::Expired:
      throw ApiError{err::kBadCode, 200, "the verification code has expired"};
    case CodeVerdict::Exhausted:
      throw ApiError{err::kBadCode, 200, "too many wrong codes, request a new one"};
    case CodeVerdict::Wrong:
      // The count has to be written before the throw, since it is what checkCode needs to report
      // Exhausted.
      db_.exec("UPDATE email_codes SET failed = failed + 1 WHERE email = ?", email);
      throw ApiError{err::kBadCode, 200, "the verification code is wrong"};
  }
}

Json Service::send_code(Ctx& c) {
  const std::string email = requireEmail(c);
  std::optional<StoredCode> last;
  {
    auto st = db_.query("SELECT sent_at FROM email_codes WHERE email = ?", email);
    // Only sent_at matters for the cooldown; the other fields are fillers.
    if (st.next()) last = StoredCode{"", st.integer(0), 0, 0};
  }
  // The wait is rounded up to whole seconds: 1500 ms left is shown as 2 s and 1 ms as 1 s, so the
  // message never says 0.
  if (const auto wait = codeCooldownLeftMs(last, c.nowMs); wait > 0) {
    throw ApiError{
        err::kCodeTooSoon, 200,
        "wait " + std::to_string((wait + 999) / 1000) + " s before requesting a new code"};
  }
  const std::string code = crypto::randomDigits(6);
  // There is one row per address. A new code replaces the old one, clears the failed attempts and
  // restarts both the cooldown and the lifetime.
  db_.exec(
      "INSERT INTO email_codes (email, code_hash, sent_at, expires_at, failed) VALUES "
      "(?, ?, ?, ?, 0) ON CONFLICT(email) DO UPDATE SET code_hash = excluded.code_hash, "
      "sent_at = excluded.sent_at, expires_at = excluded.expires_at, failed = 0",
      email, hashCode(email, code), c.nowMs, c.nowMs + kCodeLifetimeMs);
  // Development stand-in for mail delivery: the code goes to the service log only.
  log_.write(LogLevel::Info, "code for " + email + ": " + code);
  c.message = "code sent";
  return nullptr;
}

// Signs in without credentials. The same device id leads back to the same guest account, the
// oldest if there are several, and a new guest is created when there is none.
Json Service::yk_login(Ctx& c) {
  const std::string device = header(c.req, "X-App-Device-Id");
  std::optional<std::int64_t> userId;
  {
    auto st = db_.query(
        "SELECT id FROM users WHERE is_guest = 1 AND guest_device = ? ORDER BY id LIMIT 1", device);
    if (st.next()) userId = st.integer(0);
  }
  if (!userId) userId = createUser(std::nullopt, std::nullopt, true, device, c.nowSec);
  return Json{{"token", issueToken(*userId, c)}};
}

// Uses normaliseEmail directly instead of requireEmail, so a malformed address, an unknown account
// and a wrong password all get the same answer.
Json Service::login_pwd(Ctx& c) {
  const auto email = normaliseEmail(bodyText(c, "account"));
  const std::string pwd = bodyText(c, "pwd");
  std::optional<std::int64_t> userId;
  std::string hash;
  if (email) {
    // An account without a password yields an empty hash, so verifyPassword gets a string in every
    // case.
    auto st = db_.query("SELECT id, COALESCE(pwd_hash, '') FROM users WHERE email = ?", *email);
    if (st.next()) {
      userId = st.integer(0);
      hash = st.text(1);
    }
  }
  if (!userId || !crypto::verifyPassword(pwd, hash)) {
    throw ApiError{err::kWrongCredentials, 200, "wrong e-mail or password"};
  }
  return Json{{"token", issueToken(*userId, c)}};
}

Json Service::login_code(Ctx& c) {
  const std::string email = requireEmail(c);
  const std::string code = bodyText(c, "code");
  std::optional<std::int64_t> userId;
  {
    auto st = db_.query("SELECT id FROM users WHERE email = ?", email);
    if (st.next()) userId = st.integer(0);
  }
  // Checked before consumeCode, so the code survives and can still be used to register.
  if (!userId) throw ApiError{err::kNoAccount, 200, "no account with this e-mail, register first"};
  consumeCode(email, code, c.nowMs);
  return Json{{"token", issueToken(*userId, c)}};
}

// Creates an account with e-mail and password and signs it in at once. Address, password rules and
// an existing account are all checked before the code is spent.
Json Service::register_code(Ctx& c) {
  const std::string email = requireEmail(c);
  const std::string pwd = requirePassword(c, "pwd");
  const std::string code = bodyText(c, "code");
  {
    auto st = db_.query("SELECT 1 FROM users WHERE email = ?", email);
    if (st.next()) throw ApiError{err::kEmailTaken, 200, "this e-mail is already registered"};
  }
  consumeCode(email, code, c.nowMs);
  const std::int64_t id =
      createUser(email, crypto::hashPassword(pwd, config_.passwordIterations), false, "", c.nowSec);
  // Repeats the uid formula of createUser; the two must change together.
  log_.write(LogLevel::Info, "registered account " + std::to_string(100000 + id));
  return Json{{"token", issueToken(id, c)}};
}

// Turns the current guest into a full account by updating the same row. The user id stays, so
// orders and anything else stored under it remain with the account.
Json Service::yk_bind(Ctx& c) {
  if (!c.user().isGuest) throw ApiError{err::kNotGuest, 200, "this account is already linked"};
  const std::string email = requireEmail(c);
  const std::string pwd = requirePassword(c, "pwd");
  const std::string code = bodyText(c, "code");
  {
    auto st = db_.query("SELECT 1 FROM users WHERE email = ?", email);
    if (st.next()) throw ApiError{err::kEmailTaken, 200, "this e-mail is already registered"};
  }
  consumeCode(email, code, c.nowMs);
  // Clearing guest_device releases the device: the next yk_login from it creates a new guest
  // instead of opening the linked account.
  db_.exec(
      "UPDATE users SET email = ?, pwd_hash = ?, is_guest = 0, guest_device = NULL WHERE id = ?",
      email, crypto::hashPassword(pwd, config_.passwordIterations), c.user().userId);
  c.message = "account linked";
  return nullptr;
}

// Sets a new password for someone who is not signed in, with the e-mailed code as proof. It issues
// no token, so the user signs in afterwards.
Json Service::forget_pwd(Ctx& c) {
  const std::string email = requireEmail(c);
  const std::string pwd = requirePassword(c, "pwd");
  const std::string code = bodyText(c, "code");
  std::optional<std::int64_t> userId;
  {
    auto st = db_.query("SELECT id FROM users WHERE email = ?", email);
    if (st.next()) userId = st.integer(0);
  }
  if (!userId) throw ApiError{err::kNoAccount, 200, "no account with this e-mail"};
  consumeCode(email, code, c.nowMs);
  // The new password and the revoked sessions are committed together, so the old sessions do not
  // outlive the change.
  Db::Transaction tx(db_);
  db_.exec("UPDATE users SET pwd_hash = ? WHERE id = ?",
           crypto::hashPassword(pwd, config_.passwordIterations), *userId);
  // Whoever knew the old password must not stay signed in.
  db_.exec("UPDATE tokens SET revoked = 1 WHERE user_id = ?", *userId);
  tx.commit();
  c.message = "password reset";
  return nullptr;
}

// Changes the password of a signed-in user, who must also give the current one. offline set to 1
// signs out the other sessions; 0, the default, leaves them alone.
Json Service::reset_pwd(Ctx& c) {
  const std::string oldPwd = bodyText(c, "old_pwd");
  const std::string newPwd = requirePassword(c, "new_pwd");
  const std::string again = bodyText(c, "new_pwd_again");
  const std::int64_t offline = bodyOptInt(c, "offline").value_or(0);
  if (offline != 0 && offline != 1) {
    throw ApiError{err::kBadRequest, 400, "\"offline\" must be 0 or 1"};
  }
  std::string hash;
  {
    auto st = db_.query("SELECT COALESCE(pwd_hash, '') FROM users WHERE id = ?", c.user().userId);
    if (st.next()) hash = st.text(0);
  }
  // No stored hash means that the account has no password to change, as is the case for guests.
  if (hash.empty()) throw ApiError{err::kGuestNotAllowed, 200, "link an e-mail first"};
  if (!crypto::verifyPassword(oldPwd, hash)) {
    throw ApiError{err::kWrongCredentials, 200, "the current password is wrong"};
  }
  if (newPwd != again) throw ApiError{err::kPasswordMismatch, 200, "passwords do not match"};
  Db::Transaction tx(db_);
  db_.exec("UPDATE users SET pwd_hash = ? WHERE id = ?",
           crypto::hashPassword(newPwd, config_.passwordIterations), c.user().userId);
  if (offline == 1) {
    // The token of this request is spared, so the user stays signed in here.
    db_.exec("UPDATE tokens SET revoked = 1 WHERE user_id = ? AND hash <> ?", c.user().userId,
             c.user().tokenHash);
  }
  tx.commit();
  c.message = "password changed";
  return nullptr;
}

// Revokes just the token that made this request; other sessions of the account go on.
Json Service::login_out(Ctx& c) {
  db_.exec("UPDATE tokens SET revoked = 1 WHERE hash = ?", c.user().tokenHash);
  c.message = "signed out";
  return nullptr;
}

Json Service::revoke_account(Ctx& c) {
  db_.exec("DELETE FROM users WHERE id = ?", c.user().userId);
  // The uid comes from the session data loaded for the request, so it is still at hand after the
  // row is gone.
  log_.write(LogLevel::Info, "deleted account " + c.user().uid);
  c.message = "account deleted";
  return nullptr;
}

// Stores a description of the device. Only the keys named here are copied and absent ones are
// skipped, so other fields in the body never reach the database.
Json Service::report_device(Ctx& c) {
  Json report = Json::object();
  for (const char* key : {"platform", "osVersion", "appVersion", "deviceModel", "brand", "language",
                          "timezone", "network"}) {
    if (auto v = bodyOptText(c, key)) report[key] = v->substr(0, 200);
  }
  for (const char* key : {"screenWidth", "screenHeight"}) {
    if (auto v = bodyOptInt(c, key)) {
      // An out-of-range size rejects the whole report, since nothing has been written yet at this
      // point.
      if (*v < 0 || *v > 100000) {
        throw ApiError{err::kBadRequest, 400, std::string("\"") + key + "\" is out of range"};
      }
      report[key] = *v;
    }
  }
  if (c.user().deviceRow) {
    // Each report replaces the previous one as a whole. platform is also kept in its own column,
    // where COALESCE preserves the old value if the report has none.
    db_.exec("UPDATE devices SET report = ?, platform = COALESCE(?, platform) WHERE id = ?",
             jsonText(report),
             report.contains("platform")
                 ? std::optional<std::string>(report["platform"].get<std::string>())
                 : std::nullopt,
             *c.user().deviceRow);
  }
  c.message = "reported";
  return nullptr;
}

Json Service::get_userinfo(Ctx& c) {
  auto st =
      db_.query("SELECT uid, COALESCE(email, ''), is_guest, invite_code FROM users WHERE id = ?",
                c.user().userId);
  // The token was accepted but the user row is missing, so the client is told that its session is
  // dead.
  if (!st.next()) throw ApiError{err::kSessionDead, 200, "account no longer exists"};
  Json info = Json::array();
  for (const auto& m : memberships(c.user().userId)) {
    // Expired memberships that are in the list are sent too, with is_active 0. One that lasts
    // forever has expire_at 0, so clients must look at is_forever before comparing times.
    info.push_back(Json{{"vip_level", m.trial ? m.name + " (trial)" : m.name},
                        {"vip_group", m.groupId},
                        {"level", m.level},
                        {"is_trial", m.trial ? 1 : 0},
                        {"is_active", m.activeAt(c.nowSec) ? 1 : 0},
                        {"is_forever", m.forever ? 1 : 0},
                        {"expire_at", m.forever ? 0 : m.expireAt},
                        {"expire_at_text", ""}});
  }
  return Json{{"uid", st.text(0)},
              {"email", st.text(1)},
              {"is_guest", st.integer(2) != 0 ? 1 : 0},
              {"info", std::move(info)},
              {"invite_code", st.text(3)}};
}

Json Service::device_list(Ctx& c) {
  Json list = Json::array();
  // A device is listed only while it has at least one token that is not revoked; after signing out
  // its row remains but is hidden. The most recently seen device comes first.
  auto st = db_.query(
      "SELECT d.id, d.device_name, d.platform, d.last_seen_at FROM devices d WHERE d.user_id = ? "
      "AND EXISTS (SELECT 1 FROM tokens t WHERE t.device_id = d.id AND t.revoked = 0) "
      "ORDER BY d.last_seen_at DESC, d.id",
      c.user().userId);
  while (st.next()) {
    list.push_back(Json{{"id", std::to_string(st.integer(0))},
                        {"device_name", st.text(1)},
                        {"platform", st.text(2)},
                        {"last_seen_at", st.integer(3)},
                        {"is_self", c.user().deviceRow == st.integer(0) ? 1 : 0}});
  }
  return list;
}

// Signs another device of the same user out and removes it.
Json Service::revoke_device(Ctx& c) {
  const std::int64_t id = bodyInt(c, "id");
  // The user filter keeps one account from removing another's device; a foreign id gets the same
  // answer as an unknown one.
  auto st = db_.query("SELECT 1 FROM devices WHERE id = ? AND user_id = ?", id, c.user().userId);
  if (!st.next()) throw ApiError{err::kNotFound, 200, "no such device"};
  if (c.user().deviceRow == id) {
    throw ApiError{err::kBadRequest, 200, "sign out instead of removing this device"};
  }
  // Both steps commit together, so a device does not vanish from the list while its tokens still
  // work.
  Db::Transaction tx(db_);
  db_.exec("UPDATE tokens SET revoked = 1 WHERE device_id = ?", id);
  db_.exec("DELETE FROM devices WHERE id = ?", id);
  tx.commit();
  c.message = "device removed";
  return nullptr;
}

Json Service::device_rule(Ctx&) { return Json{{"value", seed_.deviceRule}}; }

Json Service::update_version(Ctx& c) {
  // The version in the body takes precedence over the query string, even when it is blank; a blank
  // one is then refused as missing.
  const std::string version =
      trim(bodyOptText(c, "version").value_or(queryOptText(c, "version").value_or("")));
  if (version.empty()) throw ApiError{err::kBadRequest, 400, "missing \"version\""};
  const Json& u = seed_.update;
  // A missing key or a value that is not a string becomes an empty text, so an incomplete seed
  // gives no update instead of an error.
  auto text = [&](const char* key) {
    auto it = u.find(key);
    return it != u.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string latest = text("latest_version");
  const std::string minimum = text("min_version");
  const bool hasUpdate = !latest.empty() && compareVersions(version, latest) < 0;
  // Forcing needs an available update as well. With minimum 1.2 and latest 1.5, version 1.0 is
  // forced, 1.3 is only offered the update and 1.5 gets neither.
  const bool force = hasUpdate && !minimum.empty() && compareVersions(version, minimum) < 0;
  return Json{
      {"has_update", hasUpdate},
      {"force_update", force},
      {"latest_version", latest},
      {"update_info", Json{{"title", text("title")}, {"content_html", text("content_html")}}},
      {"download_url", text("download_url")}};
}

}  // namespace velmora::devservice
