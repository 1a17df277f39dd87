#pragma once

#include "routes.h"

namespace velmora::devservice {

// The account's devices: reports, the list of signed-in devices, removing one, the device rule.
class DeviceHandlers : public HandlerSet {
 public:
  explicit DeviceHandlers(const HandlerEnv& env);
  void registerRoutes(RouteTable& routes) override;

 private:
  Json report_device(ApiCtx& c);
  Json device_list(ApiCtx& c);
  Json revoke_device(ApiCtx& c);
  Json device_rule(ApiCtx& c);

  const Seed& seed_;
  Db& db_;
};

}  // namespace velmora::devservice
