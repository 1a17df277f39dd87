#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db.h"
#include "log.h"
#include "protocol.h"
#include "seed.h"

namespace velmora::devservice {

struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

// Transport-neutral request and answer, so the same handling runs behind the HTTPS server, in
// tests and under the fuzzer.
struct HttpRequest {
  std::string method = "GET";
  std::string path = "/";
  std::multimap<std::string, std::string> query;
  std::map<std::string, std::string, CaseLess> headers;
  std::string body;
  std::string remoteAddr = "127.0.0.1";
  bool secure = true;
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "application/json; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct ServiceConfig {
  std::string appKey;
  std::string apiSecret;     // exactly 16 bytes
  std::string publicOrigin;  // e.g. https://127.0.0.1:8443, used in links the service hands out
  int passwordIterations = 120000;
  std::size_t maxBodyBytes = 64 * 1024;
  std::function<std::int64_t()> nowMs;  // defaults to the system clock
};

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

void createSchema(Db& db);

class Service {
 public:
  Service(ServiceConfig config, Seed seed, Db& db, Logger& log);

  // Never throws; every failure becomes an answer.
  HttpResponse handle(const HttpRequest& request);

  const Seed& seed() const { return seed_; }

  // Admin operations (also used by the admin subcommand). Return a human-readable error or "".
  static std::string replyFeedback(Db& db, std::int64_t feedbackId, const std::string& reply,
                                   std::int64_t nowSec);
  // duration: "<n>d", "<n>m" (days/minutes from now), "forever", "expired" or "none".
  static std::string setMembership(Db& db, const Seed& seed, const std::string& account,
                                   int groupId, const std::string& duration, std::int64_t nowSec);
  static std::vector<Json> listFeedback(Db& db);
  // A ready e-mail account for development and tests; gives the uid or throws ApiError.
  static std::string createAccount(Db& db, const std::string& email, const std::string& password,
                                   int iterations, std::int64_t nowSec);

 private:
  struct Session {
    std::int64_t userId = 0;
    std::string uid;
    bool isGuest = false;
    std::optional<std::int64_t> deviceRow;
    std::string tokenHash;
  };
  struct Ctx {
    const HttpRequest& req;
    Json body = Json::object();
    std::optional<Session> session;
    std::int64_t nowMs = 0;
    std::int64_t nowSec = 0;
    std::string message = "ok";
    const Session& user() const { return *session; }
  };
  enum class Auth { None, Optional, Required };
  using Handler = Json (Service::*)(Ctx&);
  struct Route {
    bool get;
    bool post;
    Auth auth;
    Handler handler;
  };

  HttpResponse handleApi(const HttpRequest& req, std::int64_t nowMs);
  HttpResponse handleWeb(const HttpRequest& req, std::int64_t nowMs);
  HttpResponse envelopeResponse(const std::string& path, int httpStatus, int code,
                                const std::string& message, Json data);
  std::optional<Session> lookupSession(const HttpRequest& req, std::int64_t nowSec);

  // request readers (throw ApiError 1005)
  static std::string bodyText(const Ctx& c, const char* key);
  static std::optional<std::string> bodyOptText(const Ctx& c, const char* key);
  static std::int64_t bodyInt(const Ctx& c, const char* key);
  static std::optional<std::int64_t> bodyOptInt(const Ctx& c, const char* key);
  static std::string queryText(const Ctx& c, const char* key);
  static std::optional<std::string> queryOptText(const Ctx& c, const char* key);
  static std::int64_t parseInteger(const std::string& text, const char* key);

  // accounts
  std::string issueToken(std::int64_t userId, const Ctx& c);
  std::int64_t createUser(const std::optional<std::string>& email,
                          const std::optional<std::string>& passwordHash, bool guest,
                          const std::string& guestDevice, std::int64_t nowSec);
  void consumeCode(const std::string& email, const std::string& code, std::int64_t nowMs);
  std::string requireEmail(const Ctx& c);
  std::string requirePassword(const Ctx& c, const char* key);
  std::vector<MembershipRow> memberships(std::int64_t userId);
  std::int64_t grantMembership(std::int64_t userId, int groupId, std::int64_t minutes, bool forever,
                               bool trial, std::int64_t nowSec);
  Json nodeObject(const SeedNode& node, const SeedLine& line) const;

  Json yk_login(Ctx& c);
  Json login_pwd(Ctx& c);
  Json login_code(Ctx& c);
  Json register_code(Ctx& c);
  Json send_code(Ctx& c);
  Json yk_bind(Ctx& c);
  Json forget_pwd(Ctx& c);
  Json reset_pwd(Ctx& c);
  Json login_out(Ctx& c);
  Json revoke_account(Ctx& c);
  Json report_device(Ctx& c);
  Json get_userinfo(Ctx& c);
  Json update_version(Ctx& c);
  Json region_list(Ctx& c);
  Json node_list(Ctx& c);
  Json auto_node_list(Ctx& c);
  Json vip_types(Ctx& c);
  Json pay_channels(Ctx& c);
  Json pay_client(Ctx& c);
  Json order_query(Ctx& c);
  Json order_list(Ctx& c);
  Json home_notice(Ctx& c);
  Json float_ball(Ctx& c);
  Json feedback_list(Ctx& c);
  Json feedback_commit(Ctx& c);
  Json bulletin_list(Ctx& c);
  Json bulletin_unread_count(Ctx& c);
  Json bulletin_read(Ctx& c);
  Json device_list(Ctx& c);
  Json device_rule(Ctx& c);
  Json revoke_device(Ctx& c);
  Json product_config(Ctx& c);
  Json free_member_claim_status(Ctx& c);
  Json free_member_claim(Ctx& c);
  Json checkin_status(Ctx& c);
  Json checkin_bonus(Ctx& c);
  Json lottery_info(Ctx& c);
  Json lottery_records(Ctx& c);
  Json lottery_claim(Ctx& c);
  Json invite_info(Ctx& c);
  Json reward_list(Ctx& c);

  // web pages
  HttpResponse agreementPage(const std::string& doc, const std::string& appKey);
  HttpResponse quickStartPage(const HttpRequest& req);
  HttpResponse invitePage(const HttpRequest& req);
  HttpResponse customerServicePage(const HttpRequest& req, std::int64_t nowMs);
  HttpResponse payPage(const std::string& orderId, const HttpRequest& req, std::int64_t nowSec);
  HttpResponse traceText(const HttpRequest& req, std::int64_t nowMs);

  ServiceConfig config_;
  Seed seed_;
  Db& db_;
  Logger& log_;
  std::map<std::string, Route> routes_;
  std::mutex mutex_;  // one request at a time against the database
};

std::string htmlEscape(std::string_view text);
std::string isoTime(std::int64_t seconds);

}  // namespace velmora::devservice
