/*
 * Keeps the context as a dynamic property of the QML engine and finds it again from an object of
 * that engine.
 */
#include "screen/app_context.h"

#include <QtQml/QQmlEngine>

namespace velmora {

namespace {
constexpr const char* kProperty = "_velmoraAppContext";
}

void AppContext::attachTo(QObject* engine) {
  // Stored as QObject* because of() reads back that type.
  engine->setProperty(kProperty, QVariant::fromValue(static_cast<QObject*>(this)));
}

AppContext* AppContext::of(const QObject* object) {
  const QObject* engine = qobject_cast<const QQmlEngine*>(object);
  if (!engine) engine = qmlEngine(object);
  if (!engine) return nullptr;
  return qobject_cast<AppContext*>(engine->property(kProperty).value<QObject*>());
}

}  // namespace velmora
