#include "service.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <exception>

#include "crypto.h"

namespace velmora::devservice {

bool CaseLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](unsigned char x, unsigned char y) { return std::tolower(x) < std::tolower(y); });
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string isoTime(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// In one write transaction taken up front: statement by statement, a second process creating
// the schema at the same moment could be refused at once rather than wait its turn.
void createSchema(Db& db) {
  Db::Transaction tx(db);
  db.execScript(R"sql(
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  uid TEXT NOT NULL UNIQUE,
  email TEXT UNIQUE,
  pwd_hash TEXT,
  is_guest INTEGER NOT NULL,
  guest_device TEXT,
  invite_code TEXT NOT NULL,
  welfare_claimed INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS users_guest_device ON users(guest_device);
CREATE TABLE IF NOT EXISTS devices (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  device_key TEXT NOT NULL,
  device_name TEXT NOT NULL DEFAULT '',
  platform TEXT NOT NULL DEFAULT '',
  last_seen_at INTEGER NOT NULL,
  report TEXT,
  UNIQUE(user_id, device_key)
);
CREATE TABLE IF NOT EXISTS tokens (
  hash TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  device_id INTEGER REFERENCES devices(id) ON DELETE SET NULL,
  created_at INTEGER NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS email_codes (
  email TEXT PRIMARY KEY,
  code_hash TEXT NOT NULL,
  sent_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  failed INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS memberships (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  group_id INTEGER NOT NULL,
  trial INTEGER NOT NULL,
  expire_at INTEGER NOT NULL,
  is_forever INTEGER NOT NULL DEFAULT 0,
  UNIQUE(user_id, group_id, trial)
);
CREATE TABLE IF NOT EXISTS orders (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  order_id TEXT NOT NULL UNIQUE,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  package_id INTEGER NOT NULL,
  group_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  price TEXT NOT NULL,
  days INTEGER NOT NULL,
  channel_id TEXT NOT NULL,
  status INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  paid_at INTEGER
);
CREATE TABLE IF NOT EXISTS bulletin_reads (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  bulletin_id INTEGER NOT NULL,
  PRIMARY KEY(user_id, bulletin_id)
);
CREATE TABLE IF NOT EXISTS feedback (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  type INTEGER NOT NULL,
  content TEXT NOT NULL,
  img_url TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  reply TEXT,
  replied_at INTEGER
);
CREATE TABLE IF NOT EXISTS checkins (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  day TEXT NOT NULL,
  PRIMARY KEY(user_id, day)
);
CREATE TABLE IF NOT EXISTS lottery_entries (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  activity_id INTEGER NOT NULL,
  activity_name TEXT NOT NULL,
  cycle INTEGER NOT NULL,
  cycle_start INTEGER NOT NULL,
  cycle_end INTEGER NOT NULL,
  won INTEGER NOT NULL,
  reward_minutes INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  UNIQUE(user_id, activity_id, cycle)
);
)sql");
  tx.commit();
}

int lineRefusal(const SeedLine& line, const Seed& seed, const std::vector<MembershipRow>& rows,
                std::int64_t nowSec) {
  if (line.level <= 50) return 0;
  if (rows.empty()) return err::kNoMembership;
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
    const SeedGroup* g = seed.group(r->groupId);
    best = std::max(best, g != nullptr ? g->level : r->level);
  }
  return best >= line.level ? 0 : err::kLevelTooLow;
}

Service::Service(ServiceConfig config, Seed seed, Db& db, Logger& log)
    : config_(std::move(config)), seed_(std::move(seed)), db_(db), log_(log) {
  if (!config_.nowMs) {
    config_.nowMs = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
  createSchema(db_);
  const Auth N = Auth::None;
  const Auth O = Auth::Optional;
  const Auth R = Auth::Required;
  routes_ = {
      {"/api/yk_login", {true, false, N, &Service::yk_login}},
      {"/api/login_pwd", {false, true, N, &Service::login_pwd}},
      {"/api/login_code", {false, true, N, &Service::login_code}},
      {"/api/register_code", {false, true, N, &Service::register_code}},
      {"/api/send_code", {false, true, N, &Service::send_code}},
      {"/api/yk_bind", {false, true, R, &Service::yk_bind}},
      {"/api/forget_pwd", {false, true, N, &Service::forget_pwd}},
      {"/api/reset_pwd", {false, true, R, &Service::reset_pwd}},
      {"/api/login_out", {true, true, R, &Service::login_out}},
      {"/api/revoke_account", {true, true, R, &Service::revoke_account}},
      {"/api/report_device", {false, true, R, &Service::report_device}},
      {"/api/get_userinfo", {true, false, R, &Service::get_userinfo}},
      {"/api/update_version", {true, true, O, &Service::update_version}},
      {"/api/region_list", {true, false, R, &Service::region_list}},
      {"/api/node_list", {false, true, R, &Service::node_list}},
      {"/api/auto_node_list", {true, false, R, &Service::auto_node_list}},
      {"/api/vip_types", {true, false, O, &Service::vip_types}},
      {"/api/pay_channels", {true, false, O, &Service::pay_channels}},
      {"/api/pay_client", {true, false, R, &Service::pay_client}},
      {"/api/order_query", {false, true, R, &Service::order_query}},
      {"/api/order_list", {true, false, R, &Service::order_list}},
      {"/api/home_notice", {true, false, O, &Service::home_notice}},
      {"/api/float_ball", {true, false, O, &Service::float_ball}},
      {"/api/feedback_list", {true, false, R, &Service::feedback_list}},
      {"/api/feedback_commit", {false, true, R, &Service::feedback_commit}},
      {"/api/bulletin_list", {true, false, R, &Service::bulletin_list}},
      {"/api/bulletin_unread_count", {true, false, R, &Service::bulletin_unread_count}},
      {"/api/bulletin_read", {false, true, R, &Service::bulletin_read}},
      {"/api/device_list", {true, false, R, &Service::device_list}},
      {"/api/device_rule", {true, false, O, &Service::device_rule}},
      {"/api/revoke_device", {false, true, R, &Service::revoke_device}},
      {"/api/product_config", {true, false, O, &Service::product_config}},
      {"/api/free_member_claim_status", {true, false, R, &Service::free_member_claim_status}},
      {"/api/free_member_claim", {false, true, R, &Service::free_member_claim}},
      {"/api/checkin_status", {true, false, R, &Service::checkin_status}},
      {"/api/checkin_bonus", {true, false, R, &Service::checkin_bonus}},
      {"/api/lottery_info", {true, false, R, &Service::lottery_info}},
      {"/api/lottery_records", {true, false, R, &Service::lottery_records}},
      {"/api/lottery_claim", {false, true, R, &Service::lottery_claim}},
      {"/api/invite_info", {true, false, R, &Service::invite_info}},
      {"/api/reward_list", {true, false, R, &Service::reward_list}},
  };
}

HttpResponse Service::envelopeResponse(const std::string& path, int httpStatus, int code,
                                       const std::string& message, Json data) {
  const EnvelopeStyle style =
      seed_.codeStylePaths.count(path) ? EnvelopeStyle::Code : EnvelopeStyle::ErrCode;
  if (code == err::kSessionDead && style == EnvelopeStyle::Code) {
    // In the code style 3 is an ordinary failure; a dead session is told by HTTP 401 instead.
    code = 401;
    httpStatus = 401;
  }
  HttpResponse res;
  res.status = httpStatus;
  res.body = jsonText(makeEnvelope(style, code, message, std::move(data)));
  return res;
}

HttpResponse Service::handle(const HttpRequest& req) {
  const std::int64_t nowMs = config_.nowMs();
  std::lock_guard lock(mutex_);
  try {
    if (!req.secure && req.path != "/generate_204" && req.path != "/cdn-cgi/trace") {
      throw ApiError{err::kUnknownPath, 404,
                     "only /generate_204 and /cdn-cgi/trace are served over plain HTTP"};
    }
    if (req.path.rfind("/api/", 0) == 0 && req.path.rfind("/api/agreement/", 0) != 0 &&
        req.path.rfind("/api/redirect/", 0) != 0) {
      return handleApi(req, nowMs);
    }
    return handleWeb(req, nowMs);
  } catch (const ApiError& e) {
    return envelopeResponse(req.path, e.httpStatus, e.code, e.message, nullptr);
  } catch (const std::exception& e) {
    log_.write(LogLevel::Error, "internal error on " + req.path + ": " + e.what());
    return envelopeResponse(req.path, 500, err::kInternal, "internal error", nullptr);
  }
}

std::optional<Service::Session> Service::lookupSession(const HttpRequest& req,
                                                       std::int64_t nowSec) {
  auto it = req.headers.find("Authorization");
  if (it == req.headers.end()) return std::nullopt;
  constexpr std::string_view kBearer = "Bearer ";
  const std::string& value = it->second;
  if (value.size() <= kBearer.size() || value.compare(0, kBearer.size(), kBearer) != 0) {
    return std::nullopt;
  }
  const std::string hash = crypto::sha256Hex(trim(value.substr(kBearer.size())));
  auto st = db_.query(
      "SELECT t.user_id, t.device_id, u.uid, u.is_guest FROM tokens t JOIN users u ON "
      "u.id = t.user_id WHERE t.hash = ? AND t.revoked = 0",
      hash);
  if (!st.next()) return std::nullopt;
  Session s;
  s.userId = st.integer(0);
  s.deviceRow = st.optInteger(1);
  s.uid = st.text(2);
  s.isGuest = st.integer(3) != 0;
  s.tokenHash = hash;
  if (s.deviceRow)
    db_.exec("UPDATE devices SET last_seen_at = ? WHERE id = ?", nowSec, *s.deviceRow);
  return s;
}

HttpResponse Service::handleApi(const HttpRequest& req, std::int64_t nowMs) {
  if (req.path == "/api/ping") {
    return envelopeResponse(req.path, 200, kOk, "pong", Json{{"server_time", nowMs / 1000}});
  }
  auto routeIt = routes_.find(req.path);
  if (routeIt == routes_.end()) {
    throw ApiError{err::kUnknownPath, 404, "unknown path " + req.path.substr(0, 120)};
  }
  const Route& route = routeIt->second;
  const bool isGet = req.method == "GET";
  const bool isPost = req.method == "POST";
  if ((isGet && !route.get) || (isPost && !route.post) || (!isGet && !isPost)) {
    throw ApiError{err::kMethod, 405, "method " + req.method.substr(0, 16) + " not allowed here"};
  }
  if (req.body.size() > config_.maxBodyBytes) {
    throw ApiError{err::kTooLarge, 413,
                   "request body larger than " + std::to_string(config_.maxBodyBytes) + " bytes"};
  }
  auto header = [&](const char* name) {
    auto it = req.headers.find(name);
    return it == req.headers.end() ? std::string() : it->second;
  };
  const SignedHeaders signedHeaders{header("X-App-Key"), header("X-App-Device-Id"),
                                    header("X-App-Platform"), header("X-App-Ts"),
                                    header("X-App-Sg")};
  if (auto refusal = checkSignature(signedHeaders, config_.appKey, config_.apiSecret, nowMs)) {
    log_.write(LogLevel::Info, "refused " + req.path + ": " + refusal->message);
    throw *refusal;
  }

  Ctx ctx{req};
  ctx.nowMs = nowMs;
  ctx.nowSec = nowMs / 1000;
  if (!req.body.empty() && !std::all_of(req.body.begin(), req.body.end(),
                                        [](unsigned char c) { return std::isspace(c) != 0; })) {
    Json parsed = Json::parse(req.body, nullptr, false);
    if (parsed.is_discarded()) throw ApiError{err::kBadRequest, 400, "body is not valid JSON"};
    if (!parsed.is_object()) throw ApiError{err::kBadRequest, 400, "body must be a JSON object"};
    ctx.body = std::move(parsed);
  }
  if (route.auth != Auth::None) {
    ctx.session = lookupSession(req, ctx.nowSec);
    if (route.auth == Auth::Required && !ctx.session) {
      const bool hadToken = req.headers.count("Authorization") != 0;
      return envelopeResponse(req.path, 200, err::kSessionDead,
                              hadToken ? "session expired, sign in again" : "sign in first",
                              nullptr);
    }
  }
  Json data = (this->*route.handler)(ctx);
  if (seed_.encipheredPaths.count(req.path) && !data.is_null()) {
    data = crypto::encipherData(jsonText(data), config_.apiSecret);
  }
  return envelopeResponse(req.path, 200, kOk, ctx.message, std::move(data));
}

// ---- request readers ----------------------------------------------------------------------

std::int64_t Service::parseInteger(const std::string& text, const char* key) {
  const std::string t = trim(text);
  std::size_t i = (!t.empty() && t[0] == '-') ? 1 : 0;
  if (t.size() == i || t.size() > 18 ||
      !std::all_of(t.begin() + static_cast<std::ptrdiff_t>(i), t.end(),
                   [](unsigned char c) { return std::isdigit(c) != 0; })) {
    throw ApiError{err::kBadRequest, 400, std::string("\"") + key + "\" must be an integer"};
  }
  return std::stoll(t);
}

std::optional<std::string> Service::bodyOptText(const Ctx& c, const char* key) {
  auto it = c.body.find(key);
  if (it == c.body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    throw ApiError{err::kBadRequest, 400, std::string("\"") + key + "\" must be a text"};
  }
  return it->get<std::string>();
}

std::string Service::bodyText(const Ctx& c, const char* key) {
  auto v = bodyOptText(c, key);
  if (!v) throw ApiError{err::kBadRequest, 400, std::string("missing \"") + key + "\""};
  return *v;
}

std::optional<std::int64_t> Service::bodyOptInt(const Ctx& c, const char* key) {
  auto it = c.body.find(key);
  if (it == c.body.end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_string()) return parseInteger(it->get<std::string>(), key);
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  throw ApiError{err::kBadRequest, 400, std::string("\"") + key + "\" must be an integer"};
}

std::int64_t Service::bodyInt(const Ctx& c, const char* key) {
  auto v = bodyOptInt(c, key);
  if (!v) throw ApiError{err::kBadRequest, 400, std::string("missing \"") + key + "\""};
  return *v;
}

std::optional<std::string> Service::queryOptText(const Ctx& c, const char* key) {
  auto it = c.req.query.find(key);
  if (it == c.req.query.end()) return std::nullopt;
  return it->second;
}

std::string Service::queryText(const Ctx& c, const char* key) {
  auto v = queryOptText(c, key);
  if (!v || trim(*v).empty()) {
    throw ApiError{err::kBadRequest, 400, std::string("missing query \"") + key + "\""};
  }
  return *v;
}

// ---- memberships -------------------------------------------------------------------------

std::vector<MembershipRow> Service::memberships(std::int64_t userId) {
  std::vector<MembershipRow> rows;
  auto st = db_.query(
      "SELECT group_id, trial, expire_at, is_forever FROM memberships WHERE user_id = ? "
      "ORDER BY group_id, trial",
      userId);
  while (st.next()) {
    MembershipRow r;
    r.groupId = static_cast<int>(st.integer(0));
    r.trial = st.integer(1) != 0;
    r.expireAt = st.integer(2);
    r.forever = st.integer(3) != 0;
    if (const SeedGroup* g = seed_.group(r.groupId)) {
      r.level = g->level;
      r.name = g->name;
    } else {
      r.name = "Plan " + std::to_string(r.groupId);
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

std::int64_t Service::grantMembership(std::int64_t userId, int groupId, std::int64_t minutes,
                                      bool forever, bool trial, std::int64_t nowSec) {
  std::int64_t base = nowSec;
  bool wasForever = false;
  {
    auto st = db_.query(
        "SELECT expire_at, is_forever FROM memberships WHERE user_id = ? AND group_id = ? AND "
        "trial = ?",
        userId, groupId, trial);
    if (st.next()) {
      base = std::max(base, st.integer(0));
      wasForever = st.integer(1) != 0;
    }
  }
  const std::int64_t expireAt = base + std::max<std::int64_t>(0, minutes) * 60;
  db_.exec(
      "INSERT INTO memberships (user_id, group_id, trial, expire_at, is_forever) VALUES "
      "(?, ?, ?, ?, ?) ON CONFLICT(user_id, group_id, trial) DO UPDATE SET "
      "expire_at = excluded.expire_at, is_forever = excluded.is_forever",
      userId, groupId, trial, expireAt, forever || wasForever);
  return expireAt;
}

// ---- admin -------------------------------------------------------------------------------

std::string Service::replyFeedback(Db& db, std::int64_t feedbackId, const std::string& reply,
                                   std::int64_t nowSec) {
  if (trim(reply).empty()) return "reply text is empty";
  db.exec("UPDATE feedback SET reply = ?, replied_at = ? WHERE id = ?", trim(reply), nowSec,
          feedbackId);
  if (db.changes() == 0) return "no feedback with id " + std::to_string(feedbackId);
  return {};
}

std::string Service::setMembership(Db& db, const Seed& seed, const std::string& account,
                                   int groupId, const std::string& duration, std::int64_t nowSec) {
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

std::string Service::createAccount(Db& db, const std::string& email, const std::string& password,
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

std::vector<Json> Service::listFeedback(Db& db) {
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

}  // namespace velmora::devservice
