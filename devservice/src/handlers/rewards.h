#pragma once

#include "routes.h"

namespace velmora::devservice {

// Free membership time: the one-off welfare claim, the daily check-in, the periodic lottery and
// invitations (the API and the invite page).
class RewardHandlers : public HandlerSet {
 public:
  explicit RewardHandlers(const HandlerEnv& env);
  void registerRoutes(RouteTable& routes) override;

 private:
  Json free_member_claim_status(ApiCtx& c);
  Json free_member_claim(ApiCtx& c);
  Json checkin_status(ApiCtx& c);
  Json checkin_bonus(ApiCtx& c);
  Json lottery_info(ApiCtx& c);
  Json lottery_claim(ApiCtx& c);
  Json lottery_records(ApiCtx& c);
  Json invite_info(ApiCtx& c);
  Json reward_list(ApiCtx& c);
  HttpResponse invitePage(const HttpRequest& req);

  const Seed& seed_;
  Db& db_;
  const std::string appKey_;
};

}  // namespace velmora::devservice
