#include "handlers/handler_sets.h"

#include "handlers/account.h"
#include "handlers/catalogue.h"
#include "handlers/checks.h"
#include "handlers/devices.h"
#include "handlers/notices.h"
#include "handlers/pages.h"
#include "handlers/rewards.h"
#include "handlers/store.h"
#include "handlers/support.h"

namespace velmora::devservice {

std::vector<std::unique_ptr<HandlerSet>> makeHandlerSets(const HandlerEnv& env) {
  std::vector<std::unique_ptr<HandlerSet>> sets;
  sets.push_back(std::make_unique<AccountHandlers>(env));
  sets.push_back(std::make_unique<DeviceHandlers>(env));
  sets.push_back(std::make_unique<CatalogueHandlers>(env));
  sets.push_back(std::make_unique<StoreHandlers>(env));
  sets.push_back(std::make_unique<NoticeHandlers>(env));
  sets.push_back(std::make_unique<SupportHandlers>(env));
  sets.push_back(std::make_unique<RewardHandlers>(env));
  sets.push_back(std::make_unique<PageHandlers>(env));
  sets.push_back(std::make_unique<CheckHandlers>(env));
  return sets;
}

}  // namespace velmora::devservice
