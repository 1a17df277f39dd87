#pragma once

#include <cstdint>
#include <string>

#include "routes.h"

namespace velmora::devservice {

// What the client probes rather than calls: the connectivity check and the trace (the only
// pages served over plain HTTP as well) and the routing rule sets.
class CheckHandlers : public HandlerSet {
 public:
  explicit CheckHandlers(const HandlerEnv& env);
  void registerRoutes(RouteTable& routes) override;

 private:
  HttpResponse traceText(const HttpRequest& req, std::int64_t nowMs);

  const std::string traceLoc_;
};

}  // namespace velmora::devservice
