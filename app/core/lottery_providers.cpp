/*
 * Wires the prize draw into the provider graph. The controller is built from watched session
 * values, and its callback later reads the same values again to see whether they still hold. The
 * first refresh is queued on the event loop rather than run during creation.
 */
#include "core/lottery_providers.h"

#include <QtCore/QTimer>

#include "core/app_providers.h"
#include "core/extras_providers.h"
#include "core/session_providers.h"

namespace velmora {

const Value<std::shared_ptr<LotteryRepository>> lotteryRepositoryProvider(
    "lotteryRepositoryProvider",
    [](Ref& ref) { return std::make_shared<LotteryRepository>(ref.watch(apiProvider)); });

const Controller<LotteryController> lotteryProvider("lotteryProvider", [](Ref& ref) {
  Graph& g = ref.graph();
  const int epoch = ref.watch(sessionEpochProvider);
  const std::optional<QString> accountId = ref.watch(sessionAccountIdProvider);
  auto repository = ref.watch(lotteryRepositoryProvider);
  const std::weak_ptr<int> alive = ref.token();
  // Only for the session this controller was made for.
  auto onLocked = [&g, alive, epoch, accountId]() -> QCoro::Task<void> {
    // The token is tested first because g is held by reference and must not be used once the token
    // has expired. A controller made at epoch 3 does nothing here once the epoch is 4.
    if (alive.expired() || g.read(sessionEpochProvider) != epoch ||
        g.read(sessionAccountIdProvider) != accountId) {
      co_return;
    }
    auto session = g.controller(sessionProvider);
    co_await session->refresh();
  };
  auto controller = std::make_shared<LotteryController>(std::move(repository), onLocked);
  if (accountId) {
    // The zero timer fires after this function has returned the controller; the weak pointer lets
    // a controller dropped before then go without a refresh.
    QTimer::singleShot(0, [weak = std::weak_ptr<LotteryController>(controller)] {
      if (auto c = weak.lock()) c->refresh();
    });
  }
  return controller;
});

}  // namespace velmora
