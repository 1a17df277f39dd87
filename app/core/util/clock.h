#pragma once

#include <QtCore/QtGlobal>
#include <coroutine>
#include <map>
#include <memory>
#include <utility>

#include <qcoro/qcorotask.h>

namespace velmora {

// Every duration and every "now" goes through a Clock so that tests run long limits instantly.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual qint64 nowMs() const = 0;  // milliseconds since the epoch
  virtual QCoro::Task<> sleep(qint64 ms) = 0;
};

class SystemClock final : public Clock {
 public:
  qint64 nowMs() const override;
  QCoro::Task<> sleep(qint64 ms) override;
};

// Time moves only when the test says so; sleepers wake in deadline order.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(qint64 start = 1'700'000'000'000) : now_(start) {}
  qint64 nowMs() const override { return now_; }
  QCoro::Task<> sleep(qint64 ms) override;
  void advance(qint64 ms);
  std::size_t sleepers() const { return waiters_.size(); }

 private:
  struct Key {
    qint64 due;
    quint64 seq;
    bool operator<(const Key& o) const { return due != o.due ? due < o.due : seq < o.seq; }
  };
  qint64 now_;
  quint64 seq_ = 0;
  std::map<Key, std::coroutine_handle<>> waiters_;
};

}  // namespace velmora
