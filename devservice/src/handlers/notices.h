#pragma once

#include "routes.h"

namespace velmora::devservice {

// What the app shows unasked: the home notice, the floating ball, update checks and bulletins.
class NoticeHandlers : public HandlerSet {
 public:
  explicit NoticeHandlers(const HandlerEnv& env);
  void registerRoutes(RouteTable& routes) override;

 private:
  Json home_notice(ApiCtx& c);
  Json float_ball(ApiCtx& c);
  Json update_version(ApiCtx& c);
  Json bulletin_list(ApiCtx& c);
  Json bulletin_unread_count(ApiCtx& c);
  Json bulletin_read(ApiCtx& c);

  const Seed& seed_;
  Db& db_;
};

}  // namespace velmora::devservice
