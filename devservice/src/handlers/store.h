#pragma once

#include <cstdint>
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

  const Seed& seed_;
  Db& db_;
  Logger& log_;
  const std::string publicOrigin_;
};

}  // namespace velmora::devservice
