#pragma once

// A broadcast stream on the UI thread: every listener sees every later value, synchronously from
// add(), in order; there is no replay for a late listener. close() tells each listener once and
// drops them all; later values are ignored. Callbacks may cancel any subscription, listen again
// or close the stream. Handles share state; a Subscription does not keep the stream alive.

#include <QtCore/QTimer>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "core/util/subscription.h"

namespace velmora {

namespace detail {
template <class T>
struct BroadcastCore {
  struct Listener {
    std::function<void(const T&)> onData;
    std::function<void()> onDone;
  };
  std::map<quint64, std::shared_ptr<Listener>> listeners;
  quint64 nextId = 1;
  bool closed = false;
};
}  // namespace detail

template <class T>
class BroadcastStream {
 public:
  BroadcastStream() = default;

  // Listening to a closed stream gives an inactive subscription; onDone then runs from the event
  // loop, never inside listen().
  Subscription listen(std::function<void(const T&)> onData,
                      std::function<void()> onDone = {}) const {
    if (!core_) return {};
    if (core_->closed) {
      if (onDone) QTimer::singleShot(0, std::move(onDone));
      return {};
    }
    const quint64 id = core_->nextId++;
    core_->listeners.emplace(id, std::make_shared<typename detail::BroadcastCore<T>::Listener>(
                                     std::move(onData), std::move(onDone)));
    std::weak_ptr<detail::BroadcastCore<T>> weak = core_;
    return Subscription([weak, id] {
      if (auto core = weak.lock()) core->listeners.erase(id);
    });
  }

  bool isValid() const { return static_cast<bool>(core_); }

 private:
  template <class U>
  friend class Broadcast;
  explicit BroadcastStream(std::shared_ptr<detail::BroadcastCore<T>> core)
      : core_(std::move(core)) {}
  std::shared_ptr<detail::BroadcastCore<T>> core_;
};

template <class T>
class Broadcast {
 public:
  BroadcastStream<T> stream() const { return BroadcastStream<T>(core_); }

  void add(const T& value) const {
    if (core_->closed) return;
    auto keep = core_;
    // A snapshot: listeners added while telling wait for the next value; cancelled ones are
    // skipped.
    auto snapshot = core_->listeners;
    for (auto& [id, listener] : snapshot) {
      if (keep->closed) return;
      if (!keep->listeners.count(id)) continue;
      if (listener->onData) listener->onData(value);
    }
  }

  void close() const {
    if (core_->closed) return;
    core_->closed = true;
    auto keep = core_;
    auto snapshot = std::exchange(core_->listeners, {});
    for (auto& [id, listener] : snapshot) {
      if (listener->onDone) listener->onDone();
    }
  }

  bool isClosed() const { return core_->closed; }
  bool hasListener() const { return !core_->listeners.empty(); }

 private:
  std::shared_ptr<detail::BroadcastCore<T>> core_ = std::make_shared<detail::BroadcastCore<T>>();
};

}  // namespace velmora
