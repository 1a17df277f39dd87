#pragma once

// What a handler set sees: the shared environment, the per-request context with its readers,
// and the table it registers its paths in.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db.h"
#include "http.h"
#include "log.h"
#include "protocol.h"
#include "seed.h"

namespace velmora::devservice {

struct ServiceConfig {
  std::string appKey;
  std::string apiSecret;     // exactly 16 bytes
  std::string publicOrigin;  // e.g. https://127.0.0.1:8443, used in links the service hands out
  int passwordIterations = 120000;
  std::size_t maxBodyBytes = 64 * 1024;
  std::function<std::int64_t()> nowMs;  // defaults to the system clock
};

// Shared by every handler set; each keeps only the parts it uses. The service owns all of it
// and outlives the sets. The clock is read once per request and reaches handlers in their context.
struct HandlerEnv {
  const ServiceConfig& config;
  const Seed& seed;
  Db& db;
  Logger& log;
};

struct Session {
  std::int64_t userId = 0;
  std::string uid;
  bool isGuest = false;
  std::optional<std::int64_t> deviceRow;
  std::string tokenHash;
};

// One signed JSON call: the parsed body, the session when the route looks one up, and the
// success message the handler may replace.
struct ApiCtx {
  const HttpRequest& req;
  Json body = Json::object();
  std::optional<Session> session;
  std::int64_t nowMs = 0;
  std::int64_t nowSec = 0;
  std::string message = "ok";
  // Only on routes with Auth::Required, where the pipeline guarantees a session.
  const Session& user() const { return *session; }
};

// Request readers; they throw ApiError 1005 on a missing or mistyped value.
std::string bodyText(const ApiCtx& c, const char* key);
std::optional<std::string> bodyOptText(const ApiCtx& c, const char* key);
std::int64_t bodyInt(const ApiCtx& c, const char* key);  // also accepts digits in a text
std::optional<std::int64_t> bodyOptInt(const ApiCtx& c, const char* key);
std::string queryText(const ApiCtx& c, const char* key);  // blank counts as missing
std::optional<std::string> queryOptText(const ApiCtx& c, const char* key);
std::int64_t parseInteger(const std::string& text, const char* key);

// A page outside the signed interface. `rest` is the path past the prefix for prefix routes.
struct WebCtx {
  const HttpRequest& req;
  std::int64_t nowMs = 0;
  std::int64_t nowSec = 0;
  std::string_view rest;
};

enum class Auth { None, Optional, Required };
enum class Methods { Get, Post, GetAndPost };

// Returns the answer's data; throws ApiError for a refusal.
using ApiHandler = std::function<Json(ApiCtx&)>;
// nullopt: no page here, which the service answers as an unknown path.
using WebHandler = std::function<std::optional<HttpResponse>(const WebCtx&)>;

struct ApiRoute {
  Methods methods;
  Auth auth;
  ApiHandler handler;
  bool allows(const std::string& method) const;
};

struct WebRoute {
  WebHandler handler;
  bool plainHttp = false;
};

// Paths to handlers. Registering a path twice throws std::logic_error, so two handler sets can
// never quietly shadow each other.
class RouteTable {
 public:
  // A signed JSON call at an exact path.
  void api(const std::string& path, Methods methods, Auth auth, ApiHandler handler);
  template <class Set>
  void api(const std::string& path, Methods methods, Auth auth, Set* set,
           Json (Set::*fn)(ApiCtx&)) {
    api(path, methods, auth, [set, fn](ApiCtx& c) { return (set->*fn)(c); });
  }

  // A page at an exact path, for any method; plainHttp pages are served over plain HTTP too.
  void page(const std::string& path, WebHandler handler, bool plainHttp = false);
  // Pages under a prefix; the longest matching prefix wins and exact pages come first.
  void pagesUnder(const std::string& prefix, WebHandler handler);

  const ApiRoute* findApi(const std::string& path) const;
  // Sets `rest` to the part of `path` past a matching prefix (a view into `path`; "" for
  // exact pages).
  const WebRoute* findPage(const std::string& path, std::string_view& rest) const;
  // Exact paths with plainHttp, in registration order.
  const std::vector<std::string>& plainHttpPaths() const { return plainHttpPaths_; }

 private:
  void claim(const std::string& path);

  std::map<std::string, ApiRoute> api_;
  std::map<std::string, WebRoute> pages_;
  std::map<std::string, WebRoute, std::greater<>> prefixes_;  // longer before its own prefixes
  std::vector<std::string> plainHttpPaths_;
};

// One area of the interface (accounts, catalogue, ...). Handlers capture the set, so it must
// outlive the table it registered in.
class HandlerSet {
 public:
  virtual ~HandlerSet() = default;
  virtual void registerRoutes(RouteTable& routes) = 0;
};

}  // namespace velmora::devservice
