#pragma once

// Small coroutine tools: a one-shot result that several coroutines can wait for, and a race of
// an operation against a time limit on the injectable clock.

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/util/clock.h"

namespace velmora {

// A value set once; every waiter resumes when it is set. Later sets are ignored.
template <class T>
class Completer {
 public:
  bool isCompleted() const { return state_->result.has_value(); }

  void complete(T value) { finish(Result(std::in_place_index<0>, std::move(value))); }
  void fail(std::exception_ptr e) { finish(Result(std::in_place_index<1>, std::move(e))); }

  auto wait() const {
    struct Awaiter {
      std::shared_ptr<State> state;
      bool await_ready() const { return state->result.has_value(); }
      void await_suspend(std::coroutine_handle<> h) { state->waiters.push_back(h); }
      T await_resume() {
        if (state->result->index() == 1) std::rethrow_exception(std::get<1>(*state->result));
        return std::get<0>(*state->result);
      }
    };
    return Awaiter{state_};
  }

 private:
  using Result = std::variant<T, std::exception_ptr>;
  struct State {
    std::optional<Result> result;
    std::vector<std::coroutine_handle<>> waiters;
  };
  void finish(Result r) {
    if (state_->result) return;
    state_->result = std::move(r);
    auto waiters = std::move(state_->waiters);
    auto keep = state_;
    for (auto h : waiters) h.resume();
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Runs op; when it has not finished after ms on the clock, yields fallback instead (op keeps
// running detached and its late result is dropped). Errors of op also yield fallback.
template <class T>
QCoro::Task<T> withTimeLimit(Clock& clock, QCoro::Task<T> op, qint64 ms, T fallback) {
  Completer<T> done;
  [](QCoro::Task<T> t, Completer<T> d, T fb) -> QCoro::Task<> {
    try {
      d.complete(co_await std::move(t));
    } catch (...) {
      d.complete(std::move(fb));
    }
  }(std::move(op), done, fallback);
  [](Clock& c, qint64 wait, Completer<T> d, T fb) -> QCoro::Task<> {
    co_await c.sleep(wait);
    d.complete(std::move(fb));
  }(clock, ms, done, fallback);
  co_return co_await done.wait();
}

}  // namespace velmora
