#include "core/util/graph.h"

#include <QtCore/QLoggingCategory>
#include <algorithm>

Q_LOGGING_CATEGORY(lcGraph, "velmora.graph")

namespace velmora {

Graph::~Graph() {
  aliveOwner_.reset();  // subscriptions cancelled from now on do nothing
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    auto found = nodes_.find(*it);
    if (found == nodes_.end()) continue;
    auto disposers = std::move(found->second->disposers);
    for (auto& fn : disposers) fn();
    found->second->alive.reset();
  }
  nodes_.clear();
}

Graph::Node& Graph::newNode(const EntryBase& e) {
  if (nodes_.count(&e)) {
    throw StateError("entry " + e.name() + " already exists; replace it before the first read");
  }
  auto node = std::make_unique<Node>();
  node->entry = &e;
  node->alive = std::make_shared<int>(0);
  auto& ref = *node;
  nodes_.emplace(&e, std::move(node));
  return ref;
}

Graph::Node& Graph::node(const EntryBase& e) {
  auto it = nodes_.find(&e);
  if (it != nodes_.end()) {
    if (it->second->next) throw StateError("entry " + e.name() + " depends on itself");
    return *it->second;
  }
  auto& n = newNode(e);
  try {
    build(n);
  } catch (...) {
    dispose(n);
    nodes_.erase(&e);
    throw;
  }
  // Recorded once built, so dependencies come before their dependents; disposal runs backwards.
  order_.push_back(&e);
  return n;
}

void Graph::depend(Node& dependent, Build& b, Node& dependency) {
  b.dependencies.insert(&dependency);
  dependency.dependents.insert(&dependent);
  b.depth = std::max(b.depth, dependency.depth + 1);
}

void Graph::dispose(Node& n) {
  auto disposers = std::move(n.disposers);
  n.disposers.clear();
  for (auto& fn : disposers) fn();
  auto deps = std::move(n.dependencies);
  n.dependencies.clear();
  for (auto* dep : deps) {
    dep->dependents.erase(&n);
    maybeDiscard(*dep);
  }
}

void Graph::attachOverride(Node& n) {
  Build b;
  b.alive = n.alive;
  Ref ref(*this, n, b);
  n.entry->attach(ref, n.value);
  n.disposers = std::move(b.disposers);
}

void Graph::build(Node& n) {
  if (n.overridden) return;  // replaced at start-up: never built from its factory
  Build b;
  Ref ref(*this, n, b);
  n.next = &b;
  std::any value;
  try {
    auto factory = factories_.find(n.entry);
    value = factory != factories_.end() ? factory->second(ref) : n.entry->build(ref);
    if (b.published.has_value()) value = std::move(b.published);
    n.entry->attach(ref, value);
  } catch (...) {
    n.next = nullptr;
    abandon(n, b);
    throw;
  }
  n.next = nullptr;

  auto oldDeps = std::exchange(n.dependencies, std::move(b.dependencies));
  auto oldDisposers = std::exchange(n.disposers, std::move(b.disposers));
  n.alive = std::move(b.alive);  // stale work of the previous build sees its token expire
  n.depth = b.depth;
  n.value = std::move(value);
  for (auto& fn : oldDisposers) fn();
  // Dependencies this build no longer uses may be discarded now.
  for (auto* dep : oldDeps) {
    if (n.dependencies.count(dep)) continue;
    dep->dependents.erase(&n);
    maybeDiscard(*dep);
  }
}

void Graph::abandon(Node& n, Build& b) {
  // The failed attempt cleans up after itself; the node keeps what it had.
  auto disposers = std::move(b.disposers);
  for (auto& fn : disposers) fn();
  for (auto* dep : b.dependencies) {
    if (n.dependencies.count(dep)) continue;
    dep->dependents.erase(&n);
    maybeDiscard(*dep);
  }
}

void Graph::publish(Node& n, const std::shared_ptr<int>& from, std::any value) {
  if (n.next && n.next->alive == from) {
    n.next->published = std::move(value);
    return;
  }
  if (n.value.has_value() && n.entry->same(n.value, value)) return;
  n.value = std::move(value);
  changed(n);
}

void Graph::changed(Node& n) {
  for (auto* d : n.dependents) pending_.insert(d);
  notify_.push_back(&n);
  flush();
}

void Graph::refresh(const EntryBase& e) {
  auto it = nodes_.find(&e);
  if (it == nodes_.end()) return;
  pending_.insert(it->second.get());
  flush();
}

void Graph::flush() {
  if (flushing_) return;
  flushing_ = true;
  while (!pending_.empty() || !notify_.empty()) {
    // Rebuild everything that is stale first (shallowest first), then tell listeners,
    // so that a listener never reads a dependent that is about to change.
    while (!pending_.empty()) {
      auto next = std::min_element(pending_.begin(), pending_.end(),
                                   [](Node* a, Node* b) { return a->depth < b->depth; });
      Node* n = *next;
      pending_.erase(next);
      std::any old = n->value;
      try {
        build(*n);
      } catch (const std::exception& ex) {
        // The entry keeps its previous build and stays subscribed to what it watched.
        qCWarning(lcGraph) << "rebuilding" << n->entry->name().c_str() << "failed:" << ex.what();
        continue;
      }
      if (old.has_value() && n->entry->same(old, n->value)) continue;
      for (auto* d : n->dependents) pending_.insert(d);
      notify_.push_back(n);
    }
    auto notify = std::move(notify_);
    notify_.clear();
    std::vector<const EntryBase*> keys;
    for (auto* n : notify) keys.push_back(n->entry);
    for (const auto* key : keys) {
      auto it = nodes_.find(key);
      if (it == nodes_.end()) continue;
      // Listeners may cancel themselves or others while being told.
      auto listeners = it->second->listeners;
      for (auto& [id, fn] : listeners) {
        auto again = nodes_.find(key);
        if (again == nodes_.end()) break;
        if (again->second->listeners.count(id)) fn();
      }
    }
  }
  flushing_ = false;
}

void Graph::maybeDiscard(Node& n) {
  if (!n.entry->autoDispose() || !n.listeners.empty() || !n.dependents.empty() || n.next) {
    return;
  }
  const EntryBase* key = n.entry;
  pending_.erase(&n);
  notify_.erase(std::remove(notify_.begin(), notify_.end(), &n), notify_.end());
  n.alive.reset();
  auto owned = std::move(nodes_[key]);
  nodes_.erase(key);
  order_.erase(std::remove(order_.begin(), order_.end(), key), order_.end());
  dispose(*owned);
}

}  // namespace velmora
