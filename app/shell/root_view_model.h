/*
 * Declares the singleton through which QML reads the theme, the configuration state and the
 * arguments. The engine obtains it from create(), which takes the graph and arguments from the
 * engine's context. Theme getters go back to the graph, whereas the remaining getters return
 * members filled at construction.
 */
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QStringList>

#include "core/util/subscription.h"

class QQmlEngine;
class QJSEngine;

namespace velmora {

class Graph;

// What the root screen shows: the theme, the configuration state and the program's arguments.
class RootViewModel : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(AppState)
  QML_SINGLETON
  Q_PROPERTY(QString themeMode READ themeMode NOTIFY themeChanged)
  Q_PROPERTY(bool dark READ dark NOTIFY themeChanged)
  Q_PROPERTY(QStringList missingConfiguration READ missingConfiguration CONSTANT)
  Q_PROPERTY(bool developmentBuild READ developmentBuild CONSTANT)
  Q_PROPERTY(QString appVersion READ appVersion CONSTANT)
  Q_PROPERTY(QStringList arguments READ arguments CONSTANT)

 public:
  // QML needs this factory because the constructor requires a graph; an engine without a context
  // ends the program.
  static RootViewModel* create(QQmlEngine* qml, QJSEngine*);
  explicit RootViewModel(Graph& graph, QStringList arguments, QObject* parent = nullptr);

  QString themeMode() const;
  bool dark() const;
  QStringList missingConfiguration() const { return missing_; }
  bool developmentBuild() const { return development_; }
  QString appVersion() const { return version_; }
  QStringList arguments() const { return arguments_; }

  Q_INVOKABLE void setThemeMode(const QString& mode);

 signals:
  // Shared by themeMode and dark, since a palette change can alter dark while the mode stays
  // "system".
  void themeChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  // Held by reference and read by the theme getters, so the graph must outlive this object.
  Graph& graph_;
  QStringList arguments_;
  QStringList missing_;
  bool development_ = false;
  QString version_;
  Subscription themeSub_;
};

// Whether the system's colours are dark (used while the theme follows the system).
bool systemPrefersDark();

}  // namespace velmora
