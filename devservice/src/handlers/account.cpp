/*
 * Serves the account routes: guest and e-mail sign-in, registration, verification codes, password
 * changes, sign-out, deletion and the profile. Handlers check the request body first, then query
 * the users table, and every sign-in ends in issueToken, which records the device and stores only
 * a hash of the token. Codes go from send_code through the email_codes table to consumeCode, which
 * the handlers call after their other checks. Refusals are thrown as ApiError; handlers without
 * data return null and set c.message.
 */
#include "handlers/account.h"

#include "admin.h"
#include "crypto.h"
#include "membership.h"

namespace velmora::devservice {
namespace {

// A missing header reads as an empty string, and a longer value is cut to 200 bytes, which bounds
// what a client can have stored in the devices table.
std::string header(const HttpRequest& req, const char* name) {
  auto it = req.headers.find(name);
  return it == req.headers.end() ? std::string() : it->second.substr(0, 200);
}

// The 32 characters leave out I, O, 0 and 1, which are easily confused. The "- 1" keeps the
// literal's closing NUL from being drawn.
std::string inviteCode() {
  static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(kAlphabet[crypto::randomBelow(sizeof kAlphabet - 1)]);
  return out;
}

}  // namespace

AccountHandlers::AccountHandlers(const HandlerEnv& env)
    : seed_(env.seed),
      db_(env.db),
      log_(env.log),
      passwordIterations_(env.config.passwordIterations) {}

// The handlers that read c.user() are exactly those registered with Auth::Required; the others
// work from the request alone. Keep the two in step when adding a route.
void AccountHandlers::registerRoutes(RouteTable& r) {
  using A = AccountHandlers;
  r.api("/api/yk_login", Methods::Get, Auth::None, this, &A::yk_login);
  r.api("/api/login_pwd", Methods::Post, Auth::None, this, &A::login_pwd);
  r.api("/api/login_code", Methods::Post, Auth::None, this, &A::login_code);
  r.api("/api/register_code", Methods::Post, Auth::None, this, &A::register_code);
  r.api("/api/send_code", Methods::Post, Auth::None, this, &A::send_code);
  r.api("/api/yk_bind", Methods::Post, Auth::Required, this, &A::yk_bind);
  r.api("/api/forget_pwd", Methods::Post, Auth::None, this, &A::forget_pwd);
  r.api("/api/reset_pwd", Methods::Post, Auth::Required, this, &A::reset_pwd);
  r.api("/api/login_out", Methods::GetAndPost, Auth::Required, this, &A::login_out);
  r.api("/api/revoke_account", Methods::GetAndPost, Auth::Required, this, &A::revoke_account);
  // Registered through faultyApi so that pending test faults for this path apply to its answers.
  admin::faultyApi(r, db_, "/api/get_userinfo", Methods::Get, Auth::Required, this,
                   &A::get_userinfo);
}

// Returns the normalised address. Lookups and inserts by e-mail use this form, so an address that
// skipped it might miss its own account.
std::string AccountHandlers::requireEmail(const ApiCtx& c) {
  auto email = normaliseEmail(bodyText(c, "account"));
  if (!email) throw ApiError{err::kBadEmail, 200, "enter a valid e-mail address"};
  return *email;
}

std::string AccountHandlers::requirePassword(const ApiCtx& c, const char* key) {
  std::string pwd = bodyText(c, key);
  if (utf8Length(pwd) < 8) throw ApiError{err::kWeakPassword, 200, "use at least 8 characters"};
  // This limit counts bytes, unlike the one above: 129 two-byte letters are 258 bytes and are
  // refused.
  if (pwd.size() > 256) throw ApiError{err::kWeakPassword, 200, "password is too long"};
  return pwd;
}

// The public uid is derived from the row id, which is known only after the INSERT. The row
// therefore starts with a random placeholder and is then updated: id 7 becomes uid "100007".
// guest_device is filled for guests only and stays NULL otherwise.
std::int64_t AccountHandlers::createUser(const std::optional<std::string>& email,
                                         const std::optional<std::string>& passwordHash, bool guest,
                                         const std::string& guestDevice, std::int64_t nowSec) {
  db_.exec(
      "INSERT INTO users (uid, email, pwd_hash, is_guest, guest_device, invite_code, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      "pending-" + crypto::randomHex(8), email, passwordHash, guest,
      guest ? std::optional<std::string>(guestDevice) : std::nullopt, inviteCode(), nowSec);
  // Must be read before any other INSERT runs on this connection.
  const std::int64_t id = db_.lastInsertId();
  db_.exec("UPDATE users SET uid = ? WHERE id = ?", std::to_string(100000 + id), id);
  return id;
}

// Signs the user in on the calling device. The device row is inserted or, when this user already
// has one for the key, refreshed, so repeated sign-ins do not pile up rows, while each of them
// adds a token of its own.
std::string AccountHandlers::issueToken(std::int64_t userId, const ApiCtx& c) {
  const std::string deviceKey = header(c.req, "X-App-Device-Id");
  db_.exec(
      "INSERT INTO devices (user_id, device_key, device_name, platform, last_seen_at) VALUES "
      "(?, ?, ?, ?, ?) ON CONFLICT(user_id, device_key) DO UPDATE SET device_name = "
      "excluded.device_name, platform = excluded.platform, last_seen_at = excluded.last_seen_at",
      userId, deviceKey, header(c.req, "X-App-Device-Name"), header(c.req, "X-App-Platform"),
      c.nowSec);
  std::int64_t deviceRow = 0;
  {
    // The id is looked up because lastInsertId does not give it when the statement above updated
    // an existing row.
    auto st =
        db_.query("SELECT id FROM devices WHERE user_id = ? AND device_key = ?", userId, deviceKey);
    if (st.next()) deviceRow = st.integer(0);
  }
  const std::string token = crypto::randomHex(32);
  // Only the SHA-256 of the token is stored, so the plain value exists nowhere but in the answer
  // to the client and cannot be recovered from the database.
  db_.exec("INSERT INTO tokens (hash, user_id, device_id, created_at) VALUES (?, ?, ?, ?)",
           crypto::sha256Hex(token), userId, deviceRow, c.nowSec);
  return token;
}

// Returns only if the code was accepted and is now used up; every other verdict throws. Callers
// check the remaining input first, so that a weak password or a taken address does not cost the
// user the code.
void AccountHandlers::consumeCode(const std::string& email, const std::string& code,
                                  std::int64_t nowMs) {
  std::optional<StoredCode> stored;
  {
    // The inner block ends the SELECT before the UPDATE below runs.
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
      // The failure has to be written before the throw. A caller must not wrap this in a
      // transaction, because the exception would roll the count back and checkCode would never see
      // the attempts add up.
      db_.exec("UPDATE email_codes SET failed = failed + 1 WHERE email = ?", email);
      throw ApiError{err::kBadCode, 200, "the verification code is wrong"};
  }
}

// Does not look at the users table, so the answer is the same whether or not the address has an
// account.
Json AccountHandlers::send_code(ApiCtx& c) {
  const std::string email = requireEmail(c);
  std::optional<StoredCode> last;
  {
    auto st = db_.query("SELECT sent_at FROM email_codes WHERE email = ?", email);
    // Only sent_at matters for the cooldown; the other fields are fillers.
    if (st.next()) last = StoredCode{"", st.integer(0), 0, 0};
  }
  if (const auto wait = codeCooldownLeftMs(last, c.nowMs); wait > 0) {
    throw ApiError{
        err::kCodeTooSoon, 200,
        "wait " + std::to_string((wait + 999) / 1000) + " s before requesting a new code"};
  }
  const std::string code = crypto::randomDigits(6);
  // There is one row per address: a new code replaces the previous one, restarts the cooldown and
  // the lifetime, and clears the failed attempts.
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

// The same device gets its existing guest account back, the oldest if there are several. Once
// yk_bind has linked that account it no longer matches, and the next guest sign-in creates a new
// one.
Json AccountHandlers::yk_login(ApiCtx& c) {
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

// A malformed address, an unknown one and a wrong password all end in the same error, so the
// message does not tell which part was wrong.
Json AccountHandlers::login_pwd(ApiCtx& c) {
  const auto email = normaliseEmail(bodyText(c, "account"));
  const std::string pwd = bodyText(c, "pwd");
  std::optional<std::int64_t> userId;
  std::string hash;
  if (email) {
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

std::optional<std::int64_t> AccountHandlers::userIdByEmail(const std::string& email) {
  auto st = db_.query("SELECT id FROM users WHERE email = ?", email);
  if (st.next()) return st.integer(0);
  return std::nullopt;
}

Json AccountHandlers::login_code(ApiCtx& c) {
  const std::string email = requireEmail(c);
  const std::string code = bodyText(c, "code");
  const std::optional<std::int64_t> userId = userIdByEmail(email);
  // Checked before the code is consumed, so it can still be used to register.
  if (!userId) throw ApiError{err::kNoAccount, 200, "no account with this e-mail, register first"};
  consumeCode(email, code, c.nowMs);
  return Json{{"token", issueToken(*userId, c)}};
}

Json AccountHandlers::register_code(ApiCtx& c) {
  const std::string email = requireEmail(c);
  const std::string pwd = requirePassword(c, "pwd");
  const std::string code = bodyText(c, "code");
  {
    auto st = db_.query("SELECT 1 FROM users WHERE email = ?", email);
    if (st.next()) throw ApiError{err::kEmailTaken, 200, "this e-mail is already registered"};
  }
  // From here on the code is spent; the format checks and the search for an existing account have
  // to stay above.
  consumeCode(email, code, c.nowMs);
  const std::int64_t id =
      createUser(email, crypto::hashPassword(pwd, passwordIterations_), false, "", c.nowSec);
  // Repeats the uid formula of createUser; change both together.
  log_.write(LogLevel::Info, "registered account " + std::to_string(100000 + id));
  return Json{{"token", issueToken(id, c)}};
}

// Turns the guest's own row into an e-mail account, so the row id and uid stay, and with them the
// tokens and whatever else refers to the user. Clearing guest_device cuts the tie to the device
// that yk_login searches for.
Json AccountHandlers::yk_bind(ApiCtx& c) {
  if (!c.user().isGuest) throw ApiError{err::kNotGuest, 200, "this account is already linked"};
  const std::string email = requireEmail(c);
  const std::string pwd = requirePassword(c, "pwd");
  const std::string code = bodyText(c, "code");
  {
    auto st = db_.query("SELECT 1 FROM users WHERE email = ?", email);
    if (st.next()) throw ApiError{err::kEmailTaken, 200, "this e-mail is already registered"};
  }
  consumeCode(email, code, c.nowMs);
  db_.exec(
      "UPDATE users SET email = ?, pwd_hash = ?, is_guest = 0, guest_device = NULL WHERE id = ?",
      email, crypto::hashPassword(pwd, passwordIterations_), c.user().userId);
  c.message = "account linked";
  return nullptr;
}

// Sets a new password on the strength of a mailed code instead of the old password. No token is
// returned, so the client has to sign in again.
Json AccountHandlers::forget_pwd(ApiCtx& c) {
  const std::string email = requireEmail(c);
  const std::string pwd = requirePassword(c, "pwd");
  const std::string code = bodyText(c, "code");
  const std::optional<std::int64_t> userId = userIdByEmail(email);
  if (!userId) throw ApiError{err::kNoAccount, 200, "no account with this e-mail"};
  consumeCode(email, code, c.nowMs);
  // Opened only after consumeCode, whose writes must last even when it throws. Inside, the new
  // password and the revoked tokens take effect together or not at all.
  Db::Transaction tx(db_);
  db_.exec("UPDATE users SET pwd_hash = ? WHERE id = ?",
           crypto::hashPassword(pwd, passwordIterations_), *userId);
  // Whoever knew the old password must not stay signed in.
  db_.exec("UPDATE tokens SET revoked = 1 WHERE user_id = ?", *userId);
  tx.commit();
  c.message = "password reset";
  return nullptr;
}

// Changes the password of a signed-in user who knows the current one. With "offline" set to 1 the
// user's other sessions end as well; a missing value counts as 0.
Json AccountHandlers::reset_pwd(ApiCtx& c) {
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
  // Without a stored hash there is no current password to check against, as with a guest account.
  if (hash.empty()) throw ApiError{err::kGuestNotAllowed, 200, "link an e-mail first"};
  if (!crypto::verifyPassword(oldPwd, hash)) {
    throw ApiError{err::kWrongCredentials, 200, "the current password is wrong"};
  }
  if (newPwd != again) throw ApiError{err::kPasswordMismatch, 200, "passwords do not match"};
  Db::Transaction tx(db_);
  db_.exec("UPDATE users SET pwd_hash = ? WHERE id = ?",
           crypto::hashPassword(newPwd, passwordIterations_), c.user().userId);
  // The token of this request is spared, so the caller stays signed in while the other devices are
  // signed out.
  if (offline == 1) {
    db_.exec("UPDATE tokens SET revoked = 1 WHERE user_id = ? AND hash <> ?", c.user().userId,
             c.user().tokenHash);
  }
  tx.commit();
  c.message = "password changed";
  return nullptr;
}

// Revokes just the token that made this request; other sessions of the account go on.
Json AccountHandlers::login_out(ApiCtx& c) {
  db_.exec("UPDATE tokens SET revoked = 1 WHERE hash = ?", c.user().tokenHash);
  c.message = "signed out";
  return nullptr;
}

Json AccountHandlers::revoke_account(ApiCtx& c) {
  // Only the users row is deleted here; what happens to rows that refer to it is decided by the
  // foreign keys of the schema, which Db enforces on its connection.
  db_.exec("DELETE FROM users WHERE id = ?", c.user().userId);
  log_.write(LogLevel::Info, "deleted account " + c.user().uid);
  c.message = "account deleted";
  return nullptr;
}

// The row in st stays current while the memberships are loaded through a statement of their own,
// so its columns can still be read at the end.
Json AccountHandlers::get_userinfo(ApiCtx& c) {
  auto st =
      db_.query("SELECT uid, COALESCE(email, ''), is_guest, invite_code FROM users WHERE id = ?",
                c.user().userId);
  if (!st.next()) throw ApiError{err::kSessionDead, 200, "account no longer exists"};
  Json info = Json::array();
  for (const auto& m : loadMemberships(db_, seed_, c.user().userId)) {
    // Flags go out as 0 or 1, and is_active is worked out against the time of this request. A
    // membership without end sends expire_at 0, so clients must look at is_forever before reading
    // it as a time.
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

}  // namespace velmora::devservice
