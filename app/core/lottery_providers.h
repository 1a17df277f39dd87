#pragma once

// Graph entries of the prize draw.

#include <memory>

#include "core/lottery/lottery_repository.h"
#include "core/lottery_controller.h"
#include "core/util/graph.h"

namespace velmora {

extern const Value<std::shared_ptr<LotteryRepository>> lotteryRepositoryProvider;
// A new controller, unlocked and empty, at every change of the session epoch, of the account or
// of the repository; with an account signed in its first refresh starts right after creation.
extern const Controller<LotteryController> lotteryProvider;

}  // namespace velmora
