#pragma once

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <exception>
#include <optional>

#include <qcoro/qcorotask.h>

// Runs the event loop until the task finishes; rethrows its failure (QCoro::waitFor would hang).
template <class T>
T awaitTask(QCoro::Task<T> task) {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  [](QCoro::Task<T> t, std::optional<T>& v, std::exception_ptr& e, bool& d) -> QCoro::Task<> {
    try {
      v = co_await std::move(t);
    } catch (...) {
      e = std::current_exception();
    }
    d = true;
  }(std::move(task), value, error, done);
  while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}
