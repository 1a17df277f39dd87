// Runs a QCoro task to completion from a test, turning the event loop meanwhile. Unlike
// QCoro::waitFor (0.8), a throwing task rethrows here instead of hanging, and a task that never
// finishes fails after `timeout` instead of blocking the test run.
#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace velmora::testing {

struct SyncAwaitTimeout : std::runtime_error {
  SyncAwaitTimeout() : std::runtime_error("syncAwait: task did not finish in time") {}
};

namespace detail {

template <typename T>
struct SyncState {
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  std::exception_ptr error;
  bool done = false;
  QEventLoop* loop = nullptr;
};

template <typename T>
QCoro::Task<> drive(QCoro::Task<T> task, SyncState<T>* state) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      state->value.emplace(co_await std::move(task));
    }
  } catch (...) {
    state->error = std::current_exception();
  }
  state->done = true;
  if (state->loop != nullptr) state->loop->quit();
}

}  // namespace detail

template <typename T>
T syncAwait(QCoro::Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  // Heap state: a task that times out may still finish later and write into it.
  auto* state = new detail::SyncState<T>();
  auto driver = detail::drive(std::move(task), state);
  if (!state->done) {
    QEventLoop loop;
    state->loop = &loop;
    QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
    loop.exec();
    state->loop = nullptr;
  }
  if (!state->done) throw SyncAwaitTimeout();  // `state` is leaked on purpose
  const std::unique_ptr<detail::SyncState<T>> owned(state);
  if (owned->error) std::rethrow_exception(owned->error);
  if constexpr (!std::is_void_v<T>) return std::move(*owned->value);
}

// Turns the event loop until `condition` holds or `timeout` passes; answers the condition.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (condition()) loop.quit();
  });
  QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
  if (condition()) return true;
  poll.start(1);
  loop.exec();
  return condition();
}

}  // namespace velmora::testing
