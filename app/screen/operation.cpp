#include "screen/operation.h"

#include <QtCore/QPointer>
#include <QtQml/QJSEngine>

#include "screen/view_model_support.h"

namespace velmora {

Operation::Operation(QObject* owner) : QObject(owner) {}

void Operation::succeed(const QString& key, const QVariant& value) { end(true, key, value); }

void Operation::fail(const QString& key) {
  end(false, key.isEmpty() ? QStringLiteral("requestFailed") : key, {});
}

void Operation::end(bool ok, const QString& key, const QVariant& value) {
  if (state_ != State::running) return;
  state_ = State::ending;
  ok_ = ok;
  key_ = key;
  value_ = value;
  deliverLater(this, [this] { deliver(); });
}

void Operation::deliver() {
  state_ = State::done;
  // Handlers may end the owner (a page that navigates away), so the operation leaves it first:
  // QML collects one it has seen once nothing refers to it; any other goes on the next turn.
  const bool seenByQml = qjsEngine(this) != nullptr;
  setParent(nullptr);
  if (seenByQml) QJSEngine::setObjectOwnership(this, QJSEngine::JavaScriptOwnership);
  emit runningChanged();
  emit finished(ok_, key_);
  if (!seenByQml) deleteLater();
}

void Operation::then(const QJSValue& onOk, const QJSValue& onFail) {
  if (state_ == State::done) {
    // Like a settled promise: the callback still runs after the current call.
    deliverLater(this, [this, onOk, onFail] { answer(onOk, onFail); });
    return;
  }
  connect(
      this, &Operation::finished, this, [this, onOk, onFail] { answer(onOk, onFail); },
      Qt::SingleShotConnection);
}

void Operation::answer(QJSValue onOk, QJSValue onFail) {
  QJSEngine* engine = qjsEngine(this);
  if (!engine) return;
  QJSValue result = engine->newObject();
  result.setProperty(QStringLiteral("key"), key_);
  if (ok_) {
    result.setProperty(QStringLiteral("value"), engine->toScriptValue(value_));
    if (onOk.isCallable()) onOk.call({result});
  } else {
    result.setProperty(QStringLiteral("code"), -1);
    if (onFail.isCallable()) onFail.call({result});
  }
}

namespace {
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

}  // namespace velmora
