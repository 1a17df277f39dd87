#pragma once

#include <string>

#include "routes.h"

namespace velmora::devservice {

// Pages the app opens in a browser or web view: the agreements, quick start, the campaign and
// download pages and the floating ball's image.
class PageHandlers : public HandlerSet {
 public:
  explicit PageHandlers(const HandlerEnv& env);
  void registerRoutes(RouteTable& routes) override;

 private:
  HttpResponse agreementPage(const std::string& doc, const std::string& appKey);

  const std::string appKey_;
  const Seed& seed_;
};

}  // namespace velmora::devservice
