#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "routes.h"

namespace velmora::devservice {

// Plans, payment channels, orders and the development payment page that confirms them.
class StoreHandlers : public HandlerSet {
 public:
  explicit StoreHandlers(const HandlerEnv& env);
  void registerRoutes(RouteTable& routes) override;

 private:
  Json vip_types(ApiCtx& c);
  Json product_config(ApiCtx& c);
  Json pay_channels(ApiCtx& c);
  Json pay_client(ApiCtx& c);
  Json order_query(ApiCtx& c);
  Json order_list(ApiCtx& c);
  HttpResponse payPage(const std::string& orderId, const HttpRequest& req, std::int64_t nowSec);
  // The token the page's form carries for a pending order, made on first use.
  const std::string& formToken(const std::string& orderId);

  const Seed& seed_;
  Db& db_;
  Logger& log_;
  const std::string publicOrigin_;
  // Per pending order; only the page's own form knows it, so a stray request cannot pay.
  // Requests are handled one at a time, and a restart only means the page hands out a new one.
  std::map<std::string, std::string> formTokens_;
};

}  // namespace velmora::devservice
