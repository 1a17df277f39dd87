#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db.h"
#include "http.h"
#include "log.h"
#include "protocol.h"
#include "routes.h"
#include "seed.h"

namespace velmora::devservice {

// The request pipeline: plain-HTTP policy, signature, method and size checks, body parsing,
// session lookup by the route's auth level, the envelope and its enciphering, and turning every
// failure into an answer. The handlers live in handler sets (handlers/) that register their own
// paths.
class Service {
 public:
  Service(ServiceConfig config, Seed seed, Db& db, Logger& log);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Never throws; every failure becomes an answer.
  HttpResponse handle(const HttpRequest& request);

  const Seed& seed() const { return seed_; }

 private:
  HttpResponse handleApi(const HttpRequest& req, const ApiRoute& route, std::int64_t nowMs);
  HttpResponse handleWeb(const HttpRequest& req, std::int64_t nowMs);
  HttpResponse envelopeResponse(const std::string& path, int httpStatus, int code,
                                const std::string& message, Json data);
  std::optional<Session> lookupSession(const HttpRequest& req, std::int64_t nowSec);

  ServiceConfig config_;
  Seed seed_;
  Db& db_;
  Logger& log_;
  std::vector<std::unique_ptr<HandlerSet>> handlerSets_;
  RouteTable routes_;
  std::string plainHttpRefusal_;
  std::mutex mutex_;  // one request at a time against the database
};

}  // namespace velmora::devservice
