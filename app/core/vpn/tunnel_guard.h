#pragma once

// What stays in place for the tunnel outside this process: on the desktop, the helper keeps
// traffic blocked after the tunnel dropped without an orderly stop, until it is told otherwise.

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/util/graph.h"
#include "core/vpn/tunnel_state.h"

namespace velmora {

enum class TunnelGuardState {
  unknown,  // nobody to ask, or no usable answer
  idle,
  open,
  blocked,
};

class TunnelGuard {
 public:
  virtual ~TunnelGuard() = default;
  // Never fails: anything that keeps the question from being answered gives unknown.
  virtual QCoro::Task<TunnelGuardState> guardState() = 0;
  // Lifts a block (and closes any tunnel the guard holds); fails with an ApiFailure.
  virtual QCoro::Task<void> releaseBlock() = 0;
};

// Whether the connection screen says that traffic is blocked. The guard is asked when the
// screen shows an idle tunnel and whenever the tunnel ends; a tunnel of ours coming up replaces
// the block, so the flag drops at once then. Answers that a newer question or an unblock
// overtook are dropped.
class BlockedTrafficController : public StateNotifier<bool>,
                                 public std::enable_shared_from_this<BlockedTrafficController> {
 public:
  // A null guard: nothing is ever blocked.
  explicit BlockedTrafficController(std::shared_ptr<TunnelGuard> guard);

  QCoro::Task<void> refresh();
  // Asks the guard to lift the block; the flag drops on success. Fails with the guard's failure.
  QCoro::Task<void> unblock();
  // The published tunnel phase moved to `phase`.
  void tunnelPhaseChanged(TunnelPhase phase);

 private:
  std::shared_ptr<TunnelGuard> guard_;
  quint64 generation_ = 0;
  std::optional<TunnelPhase> phase_;
};

}  // namespace velmora
