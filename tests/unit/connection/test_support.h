#pragma once

// Starting a task without waiting for it, and looking at its outcome later.

#include <QtCore/QCoreApplication>
#include <exception>
#include <memory>

#include <qcoro/qcorotask.h>

#include "core/models/api_failure.h"

namespace velmora::testing {

struct Pending {
  bool done = false;
  std::exception_ptr error;

  // The failure's ApiFailure, or code 0 with key "other" for anything else.
  ApiFailure failure() const {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const ApiFailure& f) {
      return f;
    } catch (...) {
    }
    return {0, QStringLiteral("other")};
  }
};

inline std::shared_ptr<Pending> spawn(QCoro::Task<void> task) {
  auto state = std::make_shared<Pending>();
  [](QCoro::Task<void> t, std::shared_ptr<Pending> s) -> QCoro::Task<> {
    try {
      co_await std::move(t);
    } catch (...) {
      s->error = std::current_exception();
    }
    s->done = true;
  }(std::move(task), state);
  return state;
}

inline void drainEvents() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

}  // namespace velmora::testing
