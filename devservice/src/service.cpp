/*
 * Runs a request from arrival to answer. The constructor fixes the clock, creates the schema and
 * lets the handler sets fill the route table, which handle() then consults under one lock. API
 * paths go through handleApi, which checks, parses and authenticates before the route's handler
 * runs; other paths go to handleWeb. Failures travel as exceptions up to handle(), which turns
 * them into the same JSON envelope that successful API calls use.
 */
#include "service.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>

#include "crypto.h"
#include "handlers/handler_sets.h"
#include "messages.h"
#include "schema.h"

namespace velmora::devservice {

// The order of the body matters: clock and schema come before the handler sets are made, and their
// environment is built from the members because the parameters have already been moved from.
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
  handlerSets_ = makeHandlerSets(HandlerEnv{config_, seed_, db_, log_});
  for (const auto& set : handlerSets_) set->registerRoutes(routes_);
  // Built only after registration, since it lists the registered paths: "/a" and "/b" give "only
  // /a and /b are served over plain HTTP".
  std::string plain;
  for (const auto& path : routes_.plainHttpPaths()) plain += (plain.empty() ? "" : " and ") + path;
  plainHttpRefusal_ = plain.empty() ? "nothing is served over plain HTTP"
                                    : "only " + plain + " are served over plain HTTP";
}

// The path alone picks the envelope style, by exact match in the seed, so success and failure on
// one path share a shape.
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
  // One clock reading, taken before waiting for the lock, serves the whole request, so its checks
  // and stored times agree.
  const std::int64_t nowMs = config_.nowMs();
  const Lang lang = requestLang(req);
  std::lock_guard lock(mutex_);
  try {
    // Runs ahead of the path dispatch, so over plain HTTP a path needs a page route marked
    // plainHttp to get any further.
    if (!req.secure) {
      std::string_view rest;
      const WebRoute* page = routes_.findPage(req.path, rest);
      if (page == nullptr || !page->plainHttp) {
        throw ApiError{err::kUnknownPath, 404, plainHttpRefusal_};
      }
    }
    // Unsigned and before every other check: clients use it to test reachability and their clock.
    if (req.path == "/api/ping") {
      return envelopeResponse(req.path, 200, kOk, say(lang, "pong"),
                              Json{{"server_time", nowMs / 1000}});
    }
    if (const ApiRoute* route = routes_.findApi(req.path)) return handleApi(req, *route, nowMs);
    return handleWeb(req, nowMs);
  } catch (const ApiError& e) {
    // The client sees an ApiError's own message; the text of any other exception goes to the log
    // only.
    return envelopeResponse(req.path, e.httpStatus, e.code, say(lang, e.message), nullptr);
  } catch (const std::exception& e) {
    log_.write(LogLevel::Error, "internal error on " + req.path + ": " + e.what());
    return envelopeResponse(req.path, 500, err::kInternal, say(lang, "internal error"), nullptr);
  }
}

// Tokens are looked up by SHA-256 hash, never by plain value. The join also rejects a token whose
// user row is gone. A hit has a side effect: it refreshes the device's last_seen_at, if the token
// has a device.
std::optional<Session> Service::lookupSession(const HttpRequest& req, std::int64_t nowSec) {
  auto it = req.headers.find("Authorization");
  if (it == req.headers.end()) return std::nullopt;
  constexpr std::string_view kBearer = "Bearer ";
  const std::string& value = it->second;
  // The prefix is case-sensitive and seven characters long, so "Bearer " with nothing after it is
  // refused too.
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

HttpResponse Service::handleApi(const HttpRequest& req, const ApiRoute& route, std::int64_t nowMs) {
  if (!route.allows(req.method)) {
    throw ApiError{err::kMethod, 405, "method " + req.method.substr(0, 16) + " not allowed here"};
  }
  if (req.body.size() > config_.maxBodyBytes) {
    throw ApiError{err::kTooLarge, 413,
                   "request body larger than " + std::to_string(config_.maxBodyBytes) + " bytes"};
  }
  // A missing header becomes an empty string, leaving the verdict to checkSignature.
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

  ApiCtx ctx{req};
  ctx.nowMs = nowMs;
  ctx.nowSec = nowMs / 1000;
  // A body of nothing but whitespace counts as absent and leaves ctx.body at its default.
  if (!req.body.empty() && !std::all_of(req.body.begin(), req.body.end(),
                                        [](unsigned char c) { return std::isspace(c) != 0; })) {
    // With exceptions turned off, a syntax error yields a discarded value, which becomes a 400
    // rather than an internal error.
    Json parsed = Json::parse(req.body, nullptr, false);
    if (parsed.is_discarded()) throw ApiError{err::kBadRequest, 400, "body is not valid JSON"};
    if (!parsed.is_object()) throw ApiError{err::kBadRequest, 400, "body must be a JSON object"};
    ctx.body = std::move(parsed);
  }
  // Any level but None tries the lookup, but only Required insists on a result; otherwise the
  // handler must cope with an empty session.
  if (route.auth != Auth::None) {
    ctx.session = lookupSession(req, ctx.nowSec);
    if (route.auth == Auth::Required && !ctx.session) {
      const bool hadToken = req.headers.count("Authorization") != 0;
      return envelopeResponse(
          req.path, 200, err::kSessionDead,
          say(requestLang(req), hadToken ? "session expired, sign in again" : "sign in first"),
          nullptr);
    }
  }
  // The handler has to run before the envelope is built, because ctx.message is read afterwards.
  // Null data stays null even on an enciphered path.
  Json data = route.handler(ctx);
  if (seed_.encipheredPaths.count(req.path) && !data.is_null()) {
    data = crypto::encipherData(jsonText(data), config_.apiSecret);
  }
  return envelopeResponse(req.path, 200, kOk, say(requestLang(req), ctx.message), std::move(data));
}

HttpResponse Service::handleWeb(const HttpRequest& req, std::int64_t nowMs) {
  std::string_view rest;
  if (const WebRoute* page = routes_.findPage(req.path, rest)) {
    // A page handler can decline by returning no response, which ends in the same 404 as an
    // unmatched path.
    if (auto res = page->handler(WebCtx{req, nowMs, nowMs / 1000, rest})) return std::move(*res);
  }
  throw ApiError{err::kUnknownPath, 404, "unknown path " + req.path.substr(0, 120)};
}

}  // namespace velmora::devservice
