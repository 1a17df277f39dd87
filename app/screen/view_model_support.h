#pragma once

// Small pieces every screen view model needs: the graph of the QML engine it lives in, following
// one of its entries, the message key of a failed operation, and results delivered on the next
// event-loop turn.

#include <QtCore/QObject>
#include <QtCore/QString>
#include <exception>
#include <utility>

#include "core/util/graph.h"

namespace velmora {

// The graph of the engine that owns object; null outside an attached engine.
Graph* graphOf(const QObject* object);

// Follows one graph entry: calls back at once with its current value and at every change.
template <class E, class Fn>
Subscription follow(Graph& g, const E& entry, Fn fn) {
  Subscription s = g.listen(entry, fn);
  fn(g.read(entry));
  return s;
}

// The localisation key shown for a failure: the ApiFailure's key, else "requestFailed".
QString failureKey(std::exception_ptr failure);

// Runs f on receiver's thread after the current call returns (dropped when receiver is gone).
// Operations answer this way so QML can connect to the answer after starting the operation,
// even when the operation completed without suspending.
template <typename F>
void deliverLater(QObject* receiver, F f) {
  QMetaObject::invokeMethod(receiver, std::move(f), Qt::QueuedConnection);
}

}  // namespace velmora
