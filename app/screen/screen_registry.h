#pragma once

// The screens the router names, each drawn by a QML type of a module the program links. The
// shell fills the registry at start-up; PageHost, and a screen that shows another one beside
// itself, ask it by screen name and get a component of that type. Names without a screen get the
// fallback's component.

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <map>

class QJSEngine;

namespace velmora {

class ScreenRegistry : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  // A QML type by the URI of its module and its name, e.g. {"Velmora.Lines", "LinesPage"}.
  struct Type {
    QString module;
    QString name;
  };

  static ScreenRegistry* create(QQmlEngine* qml, QJSEngine*);
  // No default constructor: QML would build an empty registry of its own instead of create().
  explicit ScreenRegistry(QObject* parent) : QObject(parent) {}

  void add(const QString& screen, Type type);
  void setFallback(Type type);
  bool has(const QString& screen) const { return screens_.count(screen) > 0; }

  // The registry must go after the screens made from its components and before the engine.
  void attachTo(QQmlEngine* engine);
  static ScreenRegistry* of(const QQmlEngine* engine);

  // Built once per type in the engine that asks; null (with a warning) when the type does not
  // load.
  Q_INVOKABLE QQmlComponent* component(const QString& screen);

 private:
  QQmlComponent* componentOf(const Type& type);

  std::map<QString, Type> screens_;
  Type fallback_;
  QPointer<QQmlEngine> engine_;
  std::map<QString, QPointer<QQmlComponent>> components_;  // by "module/name"
};

}  // namespace velmora
