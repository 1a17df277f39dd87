#pragma once

#include <QtCore/QObject>
#include <QtCore/QStringList>

namespace velmora {

class Graph;

// What QML-side view models need from the running application: the state graph and the
// program's arguments. One per QML engine, attached by the start-up code.
class AppContext : public QObject {
  Q_OBJECT
 public:
  AppContext(Graph& graph, QStringList arguments, QObject* parent = nullptr)
      : QObject(parent), graph_(graph), arguments_(std::move(arguments)) {}

  Graph& graph() const { return graph_; }
  const QStringList& arguments() const { return arguments_; }

  void attachTo(QObject* engine);
  // The context of the engine that owns object (or of the engine itself); null outside one.
  static AppContext* of(const QObject* object);

 private:
  Graph& graph_;
  QStringList arguments_;
};

}  // namespace velmora
