/*
 * Runs the retry cycle that follows a loss of connection: an offline report starts a timer, its
 * end starts an attempt, and a finished attempt sets the next timer while the loop is shown and
 * still offline. A manual retry or the return of the system's network starts an attempt at once
 * and begins the delays anew. A sleeping timer is not interrupted; a generation number tells it on
 * waking whether it still counts.
 */
#include "shell/shell_logic.h"

#include <algorithm>
#include <array>

#include "core/util/clock.h"

namespace velmora {

std::shared_ptr<ReconnectLoop> ReconnectLoop::create(Clock& clock, Hooks hooks) {
  return std::shared_ptr<ReconnectLoop>(new ReconnectLoop(clock, std::move(hooks)));
}

void ReconnectLoop::offlineChanged(bool offline) {
  const bool was = offline_.value_or(false);
  offline_ = offline;
  // A repeated offline report leaves the running countdown and the attempt count alone.
  if (offline && !was) {
    attempts_ = 0;
    schedule();
  } else if (!offline) {
    cancelTimer();
    attempts_ = 0;
  }
}

void ReconnectLoop::systemOnlineChanged(std::optional<bool> online) {
  const auto previous = systemOnline_;
  systemOnline_ = online;
  // A known false must be followed directly by true: the sequence false, nullopt, true starts
  // nothing.
  if (previous.has_value() && !*previous && online.value_or(false)) reconnectNow();
}

void ReconnectLoop::retry() { reconnectNow(); }

void ReconnectLoop::setShown(bool shown) {
  shown_ = shown;
  if (!shown) cancelTimer();
}

void ReconnectLoop::cancelTimer() {
  ++timerGeneration_;
  timerActive_ = false;
}

void ReconnectLoop::schedule() {
  static constexpr std::array<qint64, 4> kDelaysMs{5000, 10000, 20000, 30000};
  cancelTimer();
  if (!shown_ || !offline_.value_or(false)) {
    attempts_ = 0;
    return;
  }
  // attempts_ of 0, 1, 2 and 3 pick 5, 10, 20 and 30 seconds; from 4 on the index is held at 3.
  const qint64 delay = kDelaysMs[std::min<std::size_t>(attempts_, kDelaysMs.size() - 1)];
  ++attempts_;
  timerActive_ = true;
  const int generation = timerGeneration_;
  std::weak_ptr<ReconnectLoop> weak = weak_from_this();
  // The values are parameters, not captures, because the coroutine keeps its parameters after the
  // lambda object is gone. The weak pointer lets the loop be destroyed during the sleep.
  [](Clock& clock, qint64 ms, std::weak_ptr<ReconnectLoop> w, int gen) -> QCoro::Task<> {
    co_await clock.sleep(ms);
    auto self = w.lock();
    if (!self || self->timerGeneration_ != gen) co_return;
    self->timerActive_ = false;
    self->reconnect();
  }(clock_, delay, weak, generation);
}

void ReconnectLoop::reconnectNow() {
  attempts_ = 0;
  reconnect();
}

QCoro::Task<> ReconnectLoop::reconnect() {
  auto self = shared_from_this();  // kept alive for the whole attempt
  cancelTimer();
  ++reconnects_;
  try {
    if (hooks_.refreshSession) co_await hooks_.refreshSession();
  } catch (...) {
    // A failed refresh is expected while offline; the schedule tries again.
  }
  // Read after the await, because the shell may have been left during the refresh.
  if (shown_) {
    try {
      if (hooks_.resumePayments) co_await hooks_.resumePayments();
      if (hooks_.initializeConnection) co_await hooks_.initializeConnection();
    } catch (...) {
    }
    // Outside the try, so a hook that throws still leads to the next wait.
    schedule();
  }
}

}  // namespace velmora
