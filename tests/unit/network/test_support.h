#pragma once

// Running coroutines from tests: start a task, turn the event loop until a condition holds.

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

#include "core/models/api_failure.h"

namespace velmora::testing {

inline bool pumpUntil(const std::function<bool()>& condition, int timeoutMs = 10000) {
  QElapsedTimer t;
  t.start();
  while (!condition()) {
    if (t.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return true;
}

// Turns the event loop for a while (lets late answers arrive).
inline void pumpFor(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

template <class T>
struct Outcome {
  bool done = false;
  std::optional<T> value;
  std::exception_ptr error;

  // The ApiFailure the task ended with; fails the caller's expectation otherwise.
  ApiFailure failure() const {
    if (!error) throw std::logic_error("the task did not fail");
    try {
      std::rethrow_exception(error);
    } catch (const ApiFailure& f) {
      return f;
    }
  }
};

template <class T>
std::shared_ptr<Outcome<T>> spawn(QCoro::Task<T> task) {
  auto out = std::make_shared<Outcome<T>>();
  [](QCoro::Task<T> t, std::shared_ptr<Outcome<T>> o) -> QCoro::Task<> {
    try {
      o->value.emplace(co_await std::move(t));
    } catch (...) {
      o->error = std::current_exception();
    }
    o->done = true;
  }(std::move(task), out);
  return out;
}

inline std::shared_ptr<Outcome<bool>> spawn(QCoro::Task<void> task) {
  return spawn([](QCoro::Task<void> t) -> QCoro::Task<bool> {
    co_await std::move(t);
    co_return true;
  }(std::move(task)));
}

// Runs the task to its end and gives its outcome (fails hard after the timeout).
template <class Task>
auto finish(Task task, int timeoutMs = 20000) {
  auto o = spawn(std::move(task));
  if (!pumpUntil([&] { return o->done; }, timeoutMs)) throw std::runtime_error("task hung");
  return o;
}

template <class T>
T value(QCoro::Task<T> task) {
  auto o = finish(std::move(task));
  if (o->error) std::rethrow_exception(o->error);
  return *o->value;
}

inline void complete(QCoro::Task<void> task) {
  auto o = finish(std::move(task));
  if (o->error) std::rethrow_exception(o->error);
}

}  // namespace velmora::testing
