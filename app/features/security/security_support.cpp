/*
 * Wraps a coroutine task in an Operation that ends with the task's success or its failure key, or
 * makes one that has failed from the start.
 */
#include "features/security/security_support.h"

#include <QtCore/QPointer>

#include "screen/view_model_support.h"

namespace velmora::security {

namespace {

// Both parameters are taken by value so that they live as long as the coroutine. The owner may
// delete the operation meanwhile; the pointer is then null and the outcome is dropped.
QCoro::Task<void> settle(QPointer<Operation> operation, QCoro::Task<void> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    const QString key = failureKey(std::current_exception());
    if (operation) operation->fail(key);
    co_return;
  }
  if (operation) operation->succeed();
}

}  // namespace

Operation* operationOf(QObject* owner, QCoro::Task<void> task) {
  auto* operation = new Operation(owner);
  settle(QPointer<Operation>(operation), std::move(task));
  return operation;
}

Operation* failedOperation(QObject* owner, const QString& key) {
  auto* operation = new Operation(owner);
  operation->fail(key);
  return operation;
}

}  // namespace velmora::security
