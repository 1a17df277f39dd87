#pragma once

#include <cstdint>
#include <string>

#include "routes.h"

namespace velmora::devservice {

// Feedback and its replies, and the customer-service page the app links to with a signed URL.
class SupportHandlers : public HandlerSet {
 public:
  explicit SupportHandlers(const HandlerEnv& env);
  void registerRoutes(RouteTable& routes) override;

 private:
  Json feedback_commit(ApiCtx& c);
  Json feedback_list(ApiCtx& c);
  HttpResponse customerServicePage(const HttpRequest& req, std::int64_t nowMs);

  const Seed& seed_;
  Db& db_;
  Logger& log_;
  const std::string apiSecret_;
};

}  // namespace velmora::devservice
