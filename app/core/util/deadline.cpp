/*
 * Races an operation against a sleep on the clock: two detached coroutines share one Completer,
 * and whichever finishes first decides the outcome for the waiting caller.
 */
#include "core/util/deadline.h"

#include "core/util/async.h"

namespace velmora {

QCoro::Task<void> withDeadline(std::shared_ptr<Clock> clock, QCoro::Task<void> op, qint64 ms,
                               std::exception_ptr timeout) {
  Completer<bool> done;
  // State goes in as parameters, not captures: parameters live in the coroutine frame, while
  // captures would die with the temporary lambda.
  [](QCoro::Task<void> t, Completer<bool> d) -> QCoro::Task<> {
    try {
      co_await std::move(t);
      d.complete(true);
    } catch (...) {
      d.fail(std::current_exception());
    }
  }(std::move(op), done);
  [](std::shared_ptr<Clock> c, qint64 wait, Completer<bool> d,
     std::exception_ptr e) -> QCoro::Task<> {
    auto sleep = c->sleep(wait);
    co_await std::move(sleep);
    d.fail(e);
  }(std::move(clock), ms, done, std::move(timeout));
  auto waiting = done.wait();
  co_await waiting;
}

}  // namespace velmora
