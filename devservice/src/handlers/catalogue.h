#pragma once

#include "routes.h"

namespace velmora::devservice {

// Regions, lines and their nodes, gated by the account's memberships.
class CatalogueHandlers : public HandlerSet {
 public:
  explicit CatalogueHandlers(const HandlerEnv& env);
  void registerRoutes(RouteTable& routes) override;

 private:
  Json region_list(ApiCtx& c);
  Json node_list(ApiCtx& c);
  Json auto_node_list(ApiCtx& c);

  const Seed& seed_;
  Db& db_;
};

}  // namespace velmora::devservice
