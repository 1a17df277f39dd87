#include "screen/screen_registry.h"

#include <QtCore/QLoggingCategory>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>

Q_LOGGING_CATEGORY(lcScreens, "velmora.screens")

namespace velmora {

namespace {
constexpr const char* kProperty = "_velmoraScreenRegistry";
}

ScreenRegistry* ScreenRegistry::create(QQmlEngine* qml, QJSEngine*) {
  auto* registry = of(qml);
  if (!registry) qFatal("ScreenRegistry used outside the application's engine");
  // The start-up code owns it; the engine only lends it out.
  QJSEngine::setObjectOwnership(registry, QJSEngine::CppOwnership);
  return registry;
}

void ScreenRegistry::add(const QString& screen, Type type) { screens_[screen] = std::move(type); }

void ScreenRegistry::setFallback(Type type) { fallback_ = std::move(type); }

void ScreenRegistry::attachTo(QQmlEngine* engine) {
  engine_ = engine;
  engine->setProperty(kProperty, QVariant::fromValue(static_cast<QObject*>(this)));
}

ScreenRegistry* ScreenRegistry::of(const QQmlEngine* engine) {
  if (!engine) return nullptr;
  return qobject_cast<ScreenRegistry*>(engine->property(kProperty).value<QObject*>());
}

QQmlComponent* ScreenRegistry::component(const QString& screen) {
  auto it = screens_.find(screen);
  return componentOf(it != screens_.end() ? it->second : fallback_);
}

QQmlComponent* ScreenRegistry::componentOf(const Type& type) {
  const QString id = type.module + QLatin1Char('/') + type.name;
  if (auto it = components_.find(id); it != components_.end() && it->second) return it->second;
  if (!engine_ || type.module.isEmpty() || type.name.isEmpty()) return nullptr;
  // The engine resolves the name in the module's own type table, as an import in a page would.
  // Owned here: the owner deletes the registry after the screens and before the engine goes.
  auto* component = new QQmlComponent(engine_, this);
  component->setData(QStringLiteral("import %1\n%2 {}\n").arg(type.module, type.name).toUtf8(),
                     QUrl());
  if (!component->isReady()) {
    qCWarning(lcScreens) << "screen type" << id << "does not load:" << component->errorString();
    delete component;
    return nullptr;
  }
  components_[id] = component;
  return component;
}

}  // namespace velmora
