/*
 * Combines the guard's answers with the published tunnel phases into one flag saying whether
 * traffic is blocked. refresh() and unblock() take a new number from generation_ before they wait,
 * and tunnelPhaseChanged() takes one when the tunnel moves to a phase that is not an ended one, so
 * a result that returns to a changed number is dropped.
 */
#include "core/vpn/tunnel_guard.h"

#include <utility>

namespace velmora {

BlockedTrafficController::BlockedTrafficController(std::shared_ptr<TunnelGuard> guard)
    : StateNotifier<bool>(false), guard_(std::move(guard)) {}

QCoro::Task<void> BlockedTrafficController::refresh() {
  auto self = shared_from_this();
  const quint64 generation = ++generation_;
  if (!guard_) co_return;
  auto asking = guard_->guardState();
  const TunnelGuardState answer = co_await std::move(asking);
  if (generation != generation_) co_return;
  // A tunnel that came up meanwhile replaced any block.
  const bool idle =
      !phase_ || *phase_ == TunnelPhase::disconnected || *phase_ == TunnelPhase::failed;
  setState(idle && answer == TunnelGuardState::blocked);
}

QCoro::Task<void> BlockedTrafficController::unblock() {
  auto self = shared_from_this();
  if (!guard_) co_return;
  const quint64 generation = ++generation_;
  auto releasing = guard_->releaseBlock();
  // A failed release leaves through this co_await, so the flag keeps its value.
  co_await std::move(releasing);
  if (generation == generation_) setState(false);
}

void BlockedTrafficController::tunnelPhaseChanged(TunnelPhase phase) {
  const std::optional<TunnelPhase> previous = std::exchange(phase_, phase);
  if (previous == phase) return;
  const bool ended = phase == TunnelPhase::disconnected || phase == TunnelPhase::failed;
  if (!ended) {
    ++generation_;
    setState(false);
    return;
  }
  // A tunnel that just ended may have left a block; the first phase told is only recorded.
  const bool wasEnded = previous == TunnelPhase::disconnected || previous == TunnelPhase::failed;
  // Connected to failed asks the guard; failed to disconnected does not.
  if (previous && !wasEnded) refresh();
}

}  // namespace velmora
