#pragma once

// What every view-model operation returns: it runs until finished(ok, key) is emitted once.
// key is the failure's localisation key, or on success an optional message key; value is the
// operation's answer (a route, for instance), read after a success.
//
// The answer is delivered on a later event-loop turn, so QML may connect to it after starting
// the operation even when it ended without suspending. QML hands an operation to whatever takes
// a promise (BusyButton, Orvik.perform, OrvikRefresh): then(onOk, onFail) calls onOk({key,
// value}) or onFail({code: -1, key}). For a chain, wrap it: Promise.resolve(operation).
//
// The object that started it owns it while it runs (it ends unanswered when that object goes).
// Once finished it belongs to the QML engine that received it; one QML never saw is deleted on
// the next event-loop turn.

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtQml/QJSValue>

#include <qcoro/qcorotask.h>

namespace velmora {

class Operation : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("view models start operations")
  Q_PROPERTY(bool running READ running NOTIFY runningChanged)
  Q_PROPERTY(bool ok READ ok NOTIFY runningChanged)
  Q_PROPERTY(QString key READ key NOTIFY runningChanged)
  Q_PROPERTY(QVariant value READ value NOTIFY runningChanged)

 public:
  // owner: the view model that starts it.
  explicit Operation(QObject* owner);

  bool running() const { return state_ != State::done; }
  bool ok() const { return ok_; }
  QString key() const { return key_; }
  QVariant value() const { return value_; }

  // Ends the operation; only the first call counts.
  void succeed(const QString& key = {}, const QVariant& value = {});
  void fail(const QString& key);

  Q_INVOKABLE void then(const QJSValue& onOk, const QJSValue& onFail = QJSValue());

 signals:
  void finished(bool ok, const QString& key);
  void runningChanged();

 private:
  enum class State { running, ending, done };
  void end(bool ok, const QString& key, const QVariant& value);
  void deliver();
  void answer(QJSValue onOk, QJSValue onFail);

  State state_ = State::running;
  bool ok_ = false;
  QString key_;
  QVariant value_;
};

// An operation that ends with task: success, or the failure's key.
Operation* operationOf(QObject* owner, QCoro::Task<void> task);
// An operation that has already failed with key (answered later, as every operation).
Operation* failedOperation(QObject* owner, const QString& key);

}  // namespace velmora
