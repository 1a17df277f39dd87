#pragma once

// The state graph: the one composition root of the application.
//
// Entries are definitions (usually namespace-level constants) of how to build a value:
//   Value<T>         computed once per rebuild from a factory
//   Mutable<T>       a value any holder may replace with Graph::set
//   Controller<C>    an object deriving from StateNotifier<S>; watchers see its state
//   Async<T>         a value that arrives later: AsyncValue<T> (loading / data / error)
//   Stream<T>        a value that changes over time, pushed through an Emitter
//   AsyncFamily<T,A> one Async<T> per argument, discarded when nobody watches it
//
// A factory receives a Ref: ref.watch(entry) reads another entry and rebuilds this one when it
// changes; ref.read(entry) reads without that dependency; ref.onDispose registers a hook that runs
// once a rebuild has succeeded and when the entry is discarded. A rebuild whose factory throws
// changes nothing: the entry keeps its value, dependencies, hooks and in-flight work. Entries are
// created on first read, replaced at start-up with Graph::overrideValue / overrideFactory, and
// disposed with the graph.
// Everything runs on one thread; changes propagate synchronously in dependency order.

#include <QtCore/QString>
#include <any>
#include <concepts>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/util/subscription.h"

namespace velmora {

// A failure when reading an entry that start-up had to replace but did not.
class StateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

template <class T>
struct AsyncValue {
  enum class State { Loading, Data, Error };
  State state = State::Loading;
  std::optional<T> data;  // the latest data, kept while a rebuild loads
  std::exception_ptr error;

  static AsyncValue loading(std::optional<T> previous = std::nullopt) {
    return {State::Loading, std::move(previous), nullptr};
  }
  static AsyncValue ofData(T value) { return {State::Data, std::move(value), nullptr}; }
  static AsyncValue ofError(std::exception_ptr e, std::optional<T> previous = std::nullopt) {
    return {State::Error, std::move(previous), std::move(e)};
  }
  bool isLoading() const { return state == State::Loading; }
  bool hasData() const { return state == State::Data; }
  bool hasError() const { return state == State::Error; }
  // The data, or a rethrow of the error; StateError while loading.
  const T& value() const {
    if (state == State::Error) std::rethrow_exception(error);
    if (state == State::Loading) throw StateError("value is still loading");
    return *data;
  }
  bool operator==(const AsyncValue& o) const {
    if (state != o.state || error != o.error) return false;
    if constexpr (std::equality_comparable<T>) return data == o.data;
    return false;
  }
};

// Publishes a state value to subscribers; controllers derive from it.
template <class S>
class StateNotifier {
 public:
  using State = S;
  explicit StateNotifier(S initial = S{}) : state_(std::move(initial)) {}
  virtual ~StateNotifier() = default;

  const S& state() const { return state_; }

  Subscription subscribe(std::function<void(const S&)> listener) {
    const int id = ++nextId_;
    listeners_->emplace(id, std::move(listener));
    std::weak_ptr<Listeners> weak = listeners_;
    return Subscription([weak, id] {
      if (auto l = weak.lock()) l->erase(id);
    });
  }

 protected:
  void setState(S next) {
    if constexpr (std::equality_comparable<S>) {
      if (next == state_) return;
    }
    state_ = std::move(next);
    // Copy: a listener may unsubscribe (or subscribe) while being told.
    auto snapshot = *listeners_;
    for (auto& [id, fn] : snapshot) {
      if (listeners_->count(id)) fn(state_);
    }
  }

 private:
  using Listeners = std::map<int, std::function<void(const S&)>>;
  S state_;
  std::shared_ptr<Listeners> listeners_ = std::make_shared<Listeners>();
  int nextId_ = 0;
};

class Graph;
class Ref;

class EntryBase {
 public:
  EntryBase(std::string name, bool autoDispose)
      : name_(std::move(name)), autoDispose_(autoDispose) {}
  EntryBase(const EntryBase&) = delete;
  EntryBase& operator=(const EntryBase&) = delete;
  virtual ~EntryBase() = default;
  const std::string& name() const { return name_; }
  bool autoDispose() const { return autoDispose_; }

 protected:
  friend class Graph;
  // Builds the node's value; async kinds start their work and return the loading value.
  virtual std::any build(Ref& ref) const = 0;
  // Whether a rebuilt value equals the previous one (no notification then).
  virtual bool same(const std::any& a, const std::any& b) const = 0;
  // Called with a freshly built value before it replaces the old one, for kinds that publish
  // changes on their own.
  virtual void attach(Ref&, const std::any&) const {}

 private:
  std::string name_;
  bool autoDispose_;
};

namespace detail {
template <class T>
bool sameValue(const std::any& a, const std::any& b) {
  if constexpr (std::equality_comparable<T>) {
    return std::any_cast<const T&>(a) == std::any_cast<const T&>(b);
  } else {
    return false;
  }
}
}  // namespace detail

template <class T>
class Value : public EntryBase {
 public:
  using Factory = std::function<T(Ref&)>;
  Value(std::string name, Factory factory)
      : EntryBase(std::move(name), false), factory_(std::move(factory)) {}

 protected:
  std::any build(Ref& ref) const override { return make(factory_, ref); }
  bool same(const std::any& a, const std::any& b) const override {
    return detail::sameValue<T>(a, b);
  }

 private:
  friend class Graph;
  static std::any make(const Factory& factory, Ref& ref) { return std::any(factory(ref)); }
  Factory factory_;
};

template <class T>
class Mutable : public Value<T> {
 public:
  using Value<T>::Value;
};

template <class C>
class Controller : public EntryBase {
 public:
  using State = typename C::State;
  using Factory = std::function<std::shared_ptr<C>(Ref&)>;
  Controller(std::string name, Factory factory, bool autoDispose = false)
      : EntryBase(std::move(name), autoDispose), factory_(std::move(factory)) {}

 protected:
  std::any build(Ref& ref) const override { return make(factory_, ref); }
  bool same(const std::any&, const std::any&) const override { return false; }
  void attach(Ref& ref, const std::any& value) const override;

 private:
  friend class Graph;
  static std::any make(const Factory& factory, Ref& ref) { return std::any(factory(ref)); }
  Factory factory_;
};

template <class T>
class Async : public EntryBase {
 public:
  using Factory = std::function<QCoro::Task<T>(Ref&)>;
  Async(std::string name, Factory factory, bool autoDispose = false)
      : EntryBase(std::move(name), autoDispose), factory_(std::move(factory)) {}

 protected:
  std::any build(Ref& ref) const override { return make(factory_, ref); }
  bool same(const std::any& a, const std::any& b) const override {
    return detail::sameValue<AsyncValue<T>>(a, b);
  }

 private:
  friend class Graph;
  static std::any make(const Factory& factory, Ref& ref);
  Factory factory_;
};

template <class T>
class Emitter;

template <class T>
class Stream : public EntryBase {
 public:
  using Factory = std::function<void(Ref&, Emitter<T>)>;
  Stream(std::string name, Factory factory, bool autoDispose = false)
      : EntryBase(std::move(name), autoDispose), factory_(std::move(factory)) {}

 protected:
  std::any build(Ref& ref) const override { return make(factory_, ref); }
  bool same(const std::any& a, const std::any& b) const override {
    return detail::sameValue<AsyncValue<T>>(a, b);
  }

 private:
  friend class Graph;
  static std::any make(const Factory& factory, Ref& ref);
  Factory factory_;
};

template <class T, class Arg>
class AsyncFamily {
 public:
  using Factory = std::function<QCoro::Task<T>(Ref&, const Arg&)>;
  AsyncFamily(std::string name, Factory factory)
      : name_(std::move(name)), factory_(std::move(factory)) {}

  // The entry for one argument; discarded from the graph when nobody watches it.
  const Async<T>& operator()(const Arg& arg) const {
    auto it = members_.find(arg);
    if (it == members_.end()) {
      auto factory = factory_;
      it = members_
               .emplace(arg,
                        std::make_unique<Async<T>>(
                            name_, [factory, arg](Ref& ref) { return factory(ref, arg); }, true))
               .first;
    }
    return *it->second;
  }

 private:
  std::string name_;
  Factory factory_;
  mutable std::map<Arg, std::unique_ptr<Async<T>>> members_;
};

class Graph {
 public:
  Graph() = default;
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;
  ~Graph();

  // Start-up replacements; must come before the entry's first read.
  template <class T>
  void overrideValue(const Value<T>& e, T value) {
    auto& n = newNode(e);
    n.value = std::any(std::move(value));
    n.overridden = true;
    order_.push_back(&e);
  }
  template <class C>
  void overrideValue(const Controller<C>& e, std::shared_ptr<C> controller) {
    auto& n = newNode(e);
    n.value = std::any(std::move(controller));
    n.overridden = true;
    order_.push_back(&e);
    attachOverride(n);
  }
  // Replaces how an entry is built (tests: fakes that still watch other entries).
  template <class E>
  requires std::derived_from<E, EntryBase>
  void overrideFactory(const E& e, typename E::Factory factory) {
    factories_[&e] = [f = std::move(factory)](Ref& ref) { return E::make(f, ref); };
  }

  template <class T>
  T read(const Value<T>& e) {
    return std::any_cast<T>(node(e).value);
  }
  template <class C>
  typename C::State read(const Controller<C>& e) {
    return controller(e)->state();
  }
  template <class T>
  AsyncValue<T> read(const Async<T>& e) {
    return std::any_cast<AsyncValue<T>>(node(e).value);
  }
  template <class T>
  AsyncValue<T> read(const Stream<T>& e) {
    return std::any_cast<AsyncValue<T>>(node(e).value);
  }
  template <class C>
  std::shared_ptr<C> controller(const Controller<C>& e) {
    return std::any_cast<std::shared_ptr<C>>(node(e).value);
  }

  template <class T>
  void set(const Mutable<T>& e, T value) {
    auto& n = node(e);
    std::any next(std::move(value));
    if (static_cast<const EntryBase&>(e).same(n.value, next)) return;
    n.value = std::move(next);
    changed(n);
  }

  // Calls back with the current value at every change; keeps the entry alive meanwhile.
  template <class E, class Fn>
  Subscription listen(const E& e, Fn fn) {
    auto& n = node(e);
    const int id = ++nextListener_;
    n.listeners.emplace(id, [this, &e, fn] { fn(read(e)); });
    const EntryBase* key = &e;
    return Subscription([this, key, id, alive = alive_] {
      if (alive.expired()) return;
      auto it = nodes_.find(key);
      if (it == nodes_.end()) return;
      it->second->listeners.erase(id);
      maybeDiscard(*it->second);
    });
  }

  // Throws away the entry's value and builds it again (dependents follow if it changed).
  // A build that throws leaves the entry as it was.
  void refresh(const EntryBase& e);
  bool exists(const EntryBase& e) const { return nodes_.count(&e) != 0; }

 private:
  friend class Ref;
  struct Build;

  struct Node {
    const EntryBase* entry = nullptr;
    std::any value;
    std::set<Node*> dependencies;
    std::set<Node*> dependents;
    std::vector<std::function<void()>> disposers;
    std::map<int, std::function<void()>> listeners;
    std::shared_ptr<int> alive;  // replaced by every successful build: expired ones mark stale work
    int depth = 0;
    Build* next = nullptr;  // set while the factory runs
    bool overridden = false;
  };

  // What a build collects while its factory runs; it replaces the node's only once that succeeds,
  // so a factory that throws leaves the node's value, dependencies, hooks and token as they were.
  struct Build {
    std::set<Node*> dependencies;  // linked to their dependents at once, unlinked on failure
    std::vector<std::function<void()>> disposers;
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    std::any published;  // published by this build before its factory returned
    int depth = 0;
  };

  Node& node(const EntryBase& e);
  Node& newNode(const EntryBase& e);
  void build(Node& n);
  void abandon(Node& n, Build& b);
  void attachOverride(Node& n);
  void dispose(Node& n);
  void changed(Node& n);
  void flush();
  void maybeDiscard(Node& n);
  void depend(Node& dependent, Build& b, Node& dependency);
  // A later value of an async kind, from the build whose token is `from`.
  void publish(Node& n, const std::shared_ptr<int>& from, std::any value);

  std::unordered_map<const EntryBase*, std::unique_ptr<Node>> nodes_;
  std::vector<const EntryBase*> order_;  // build order, for disposal in reverse
  std::map<const EntryBase*, std::function<std::any(Ref&)>> factories_;
  std::set<Node*> pending_;
  std::vector<Node*> notify_;
  bool flushing_ = false;
  int nextListener_ = 0;
  std::shared_ptr<int> aliveOwner_ = std::make_shared<int>(0);
  std::weak_ptr<int> alive_ = aliveOwner_;
};

// Handed to factories: reads other entries and registers disposal hooks.
class Ref {
 public:
  template <class T>
  T watch(const Value<T>& e);
  template <class C>
  typename C::State watch(const Controller<C>& e);
  template <class T>
  AsyncValue<T> watch(const Async<T>& e);
  template <class T>
  AsyncValue<T> watch(const Stream<T>& e);

  template <class E>
  auto read(const E& e) -> decltype(std::declval<Ref&>().watch(e));
  template <class C>
  std::shared_ptr<C> controller(const Controller<C>& e);

  void onDispose(std::function<void()> fn) { build_.disposers.push_back(std::move(fn)); }
  Graph& graph() { return graph_; }
  // Expires when this build is replaced or discarded: async work checks it before publishing.
  std::weak_ptr<int> token() const { return build_.alive; }

 private:
  friend class Graph;
  template <class T>
  friend class Async;
  template <class T>
  friend class Stream;
  template <class C>
  friend class Controller;

  Ref(Graph& graph, Graph::Node& node, Graph::Build& build)
      : graph_(graph), node_(node), build_(build) {}

  // The value this build replaces, if any.
  const std::any& previous() const { return node_.value; }
  // Publishes a later value of this build; does nothing once the build is replaced or discarded.
  std::function<void(std::any)> publisher() const {
    return [graph = &graph_, node = &node_, token = token()](std::any value) {
      auto from = token.lock();
      if (!from) return;
      graph->publish(*node, from, std::move(value));
    };
  }
  // Tells the graph that the node's value changed in place (a controller's state).
  std::function<void()> notifier() const {
    return [graph = &graph_, node = &node_] { graph->changed(*node); };
  }

  Graph& graph_;
  Graph::Node& node_;
  Graph::Build& build_;
};

// ---- Ref ----

template <class T>
T Ref::watch(const Value<T>& e) {
  auto& dep = graph_.node(e);
  graph_.depend(node_, build_, dep);
  return std::any_cast<T>(dep.value);
}

template <class C>
typename C::State Ref::watch(const Controller<C>& e) {
  auto& dep = graph_.node(e);
  graph_.depend(node_, build_, dep);
  return std::any_cast<std::shared_ptr<C>>(dep.value)->state();
}

template <class T>
AsyncValue<T> Ref::watch(const Async<T>& e) {
  auto& dep = graph_.node(e);
  graph_.depend(node_, build_, dep);
  return std::any_cast<AsyncValue<T>>(dep.value);
}

template <class T>
AsyncValue<T> Ref::watch(const Stream<T>& e) {
  auto& dep = graph_.node(e);
  graph_.depend(node_, build_, dep);
  return std::any_cast<AsyncValue<T>>(dep.value);
}

template <class E>
auto Ref::read(const E& e) -> decltype(std::declval<Ref&>().watch(e)) {
  return graph_.read(e);
}

template <class C>
std::shared_ptr<C> Ref::controller(const Controller<C>& e) {
  return graph_.controller(e);
}

// ---- kinds that publish on their own ----

template <class C>
void Controller<C>::attach(Ref& ref, const std::any& value) const {
  auto ctrl = std::any_cast<std::shared_ptr<C>>(value);
  if (!ctrl) return;
  auto sub = std::make_shared<Subscription>(
      ctrl->subscribe([changed = ref.notifier()](const State&) { changed(); }));
  ref.onDispose([sub] { sub->cancel(); });
}

template <class T>
std::any Async<T>::make(const Factory& factory, Ref& ref) {
  std::optional<T> previous;
  if (ref.previous().has_value()) {
    previous = std::any_cast<const AsyncValue<T>&>(ref.previous()).data;
  }
  auto task = factory(ref);
  // Detached: QCoro frees the frame when it finishes.
  [](QCoro::Task<T> t, std::function<void(std::any)> done) -> QCoro::Task<> {
    try {
      T value = co_await std::move(t);
      done(std::any(AsyncValue<T>::ofData(std::move(value))));
    } catch (...) {
      done(std::any(AsyncValue<T>::ofError(std::current_exception())));
    }
  }(std::move(task), ref.publisher());
  return std::any(AsyncValue<T>::loading(std::move(previous)));
}

template <class T>
class Emitter {
 public:
  void operator()(T value) const { publish_(std::any(AsyncValue<T>::ofData(std::move(value)))); }
  void error(std::exception_ptr e) const {
    publish_(std::any(AsyncValue<T>::ofError(std::move(e))));
  }

 private:
  friend class Stream<T>;
  explicit Emitter(std::function<void(std::any)> publish) : publish_(std::move(publish)) {}
  std::function<void(std::any)> publish_;
};

template <class T>
std::any Stream<T>::make(const Factory& factory, Ref& ref) {
  factory(ref, Emitter<T>(ref.publisher()));
  return std::any(AsyncValue<T>::loading());
}

}  // namespace velmora
