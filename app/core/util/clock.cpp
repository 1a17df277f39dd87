/*
 * Supplies real time from the system and test time that moves by hand. A fake sleep parks its
 * coroutine under its deadline, and advance resumes the parked ones that have come due, earliest
 * first, moving the time to each deadline on the way.
 */
#include "core/util/clock.h"

#include <qcoro/qcorotimer.h>
#include <QtCore/QDateTime>
#include <chrono>

namespace velmora {

qint64 SystemClock::nowMs() const { return QDateTime::currentMSecsSinceEpoch(); }

QCoro::Task<> SystemClock::sleep(qint64 ms) {
  co_await QCoro::sleepFor(std::chrono::milliseconds(ms < 0 ? 0 : ms));
}

QCoro::Task<> FakeClock::sleep(qint64 ms) {
  struct Awaiter {
    FakeClock* clock;
    qint64 due;
    bool await_ready() const { return due <= clock->now_; }
    void await_suspend(std::coroutine_handle<> h) {
      clock->waiters_.emplace(Key{due, clock->seq_++}, h);
    }
    void await_resume() const {}
  };
  co_await Awaiter{this, now_ + (ms < 0 ? 0 : ms)};
}

void FakeClock::advance(qint64 ms) {
  const qint64 target = now_ + ms;
  while (!waiters_.empty() && waiters_.begin()->first.due <= target) {
    auto it = waiters_.begin();
    // With the time at 1000, sleeps of 50 and 200 and advance(100), the first wakes at 1050, the
    // time ends at 1100 and the second stays parked.
    now_ = std::max(now_, it->first.due);
    auto handle = it->second;
    waiters_.erase(it);
    handle.resume();  // may add new sleepers, which this loop also honours
  }
  now_ = target;
}

}  // namespace velmora
