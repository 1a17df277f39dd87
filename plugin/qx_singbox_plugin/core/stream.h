// Streams of values delivered on one thread (the UI thread), used for the core's reports.
//
//   StreamController<T> c = StreamController<T>::replaying(seed);   // or ::shared(start, stop)
//   Stream<T> s = c.stream();
//   Subscription sub = s.listen([](const T& v) {...}, [](const QString& error) {...});
//   c.add(value); c.addError(text); c.close();
//   sub.cancel();   // or let `sub` go out of scope: a Subscription cancels when destroyed
//
// Semantics:
// - Every listener sees every later event of the stream, in order, synchronously from `add` /
//   `addError`. A stream carries any number of errors; an error does not end it. `close` ends it:
//   each listener's `onDone` runs and the listeners are dropped; later events are ignored.
// - Replaying (`replaying`): the stream remembers its latest value (the seed at first). A new
//   listener receives it from the event loop shortly after `listen` returns (never inside
//   `listen`), unless a newer value reached that listener first. Errors are not replayed.
// - Shared (`shared`): `onFirstListen` runs when the number of listeners goes from 0 to 1, and
//   `onLastCancel` when the last listener cancels (not on `close`). Both run synchronously inside
//   `listen` / `cancel`, so when `cancel()` returns the stop hook has finished.
// - Listening to a closed stream gives an inactive subscription; its `onDone` runs from the event
//   loop.
// - Callbacks may cancel any subscription, listen again or close the stream.
// - Everything happens on the thread that created the controller; that thread needs an event
//   loop for replays. Stream and controller are cheap handles to shared state; a Subscription
//   does not keep the stream alive.
#pragma once

#include <QString>
#include <QThread>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace velmora::singbox {

namespace detail {

class StreamCoreBase {
 public:
  virtual ~StreamCoreBase() = default;
  virtual void cancel(std::uint64_t id) = 0;
  virtual bool isListening(std::uint64_t id) const = 0;
};

}  // namespace detail

// A listener's handle. Move-only; cancels on destruction.
class [[nodiscard]] Subscription {
 public:
  Subscription() = default;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  Subscription(Subscription&& other) noexcept
      : _core(std::move(other._core)), _id(std::exchange(other._id, 0)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      cancel();
      _core = std::move(other._core);
      _id = std::exchange(other._id, 0);
    }
    return *this;
  }
  ~Subscription() { cancel(); }

  // Stops delivery at once. Idempotent; does nothing once the stream is gone or closed.
  void cancel() {
    const auto core = _core.lock();
    _core.reset();
    const auto id = std::exchange(_id, 0);
    if (core && id != 0) core->cancel(id);
  }

  bool isActive() const {
    const auto core = _core.lock();
    return core && _id != 0 && core->isListening(_id);
  }

 private:
  template <typename T>
  friend class Stream;
  Subscription(std::weak_ptr<detail::StreamCoreBase> core, std::uint64_t id)
      : _core(std::move(core)), _id(id) {}

  std::weak_ptr<detail::StreamCoreBase> _core;
  std::uint64_t _id = 0;
};

namespace detail {

template <typename T>
class StreamCore final : public StreamCoreBase, public std::enable_shared_from_this<StreamCore<T>> {
 public:
  struct Listener {
    std::uint64_t id;
    std::function<void(const T&)> onData;
    std::function<void(const QString&)> onError;
    std::function<void()> onDone;
    bool pendingReplay = false;
  };

  bool replaying = false;
  std::optional<T> latest;
  std::function<void()> onFirstListen;
  std::function<void()> onLastCancel;
  bool closed = false;
  std::vector<std::shared_ptr<Listener>> listeners;
  std::uint64_t nextId = 1;
  QThread* thread = QThread::currentThread();

  std::uint64_t listen(std::function<void(const T&)> onData,
                       std::function<void(const QString&)> onError, std::function<void()> onDone) {
    Q_ASSERT(QThread::currentThread() == thread);
    if (closed) {
      if (onDone) QTimer::singleShot(0, std::move(onDone));
      return 0;
    }
    auto listener = std::make_shared<Listener>(
        Listener{nextId++, std::move(onData), std::move(onError), std::move(onDone)});
    listeners.push_back(listener);
    if (replaying && latest) {
      listener->pendingReplay = true;
      std::weak_ptr<StreamCore> weakSelf = this->shared_from_this();
      std::weak_ptr<Listener> weakListener = listener;
      QTimer::singleShot(0, [weakSelf, weakListener] {
        const auto self = weakSelf.lock();
        const auto l = weakListener.lock();
        if (!self || !l || !l->pendingReplay || !self->latest) return;
        l->pendingReplay = false;
        const T value = *self->latest;
        if (l->onData) l->onData(value);
      });
    }
    if (listeners.size() == 1 && onFirstListen) {
      const auto self = this->shared_from_this();
      auto hook = onFirstListen;
      hook();
    }
    return listener->id;
  }

  void cancel(std::uint64_t id) override {
    Q_ASSERT(QThread::currentThread() == thread);
    for (auto it = listeners.begin(); it != listeners.end(); ++it) {
      if ((*it)->id != id) continue;
      (*it)->pendingReplay = false;
      listeners.erase(it);
      if (listeners.empty() && !closed && onLastCancel) {
        // The hook may drop the last outside reference to this stream or close it.
        const auto self = this->shared_from_this();
        auto hook = onLastCancel;
        hook();
      }
      return;
    }
  }

  bool isListening(std::uint64_t id) const override {
    for (const auto& l : listeners) {
      if (l->id == id) return true;
    }
    return false;
  }

  template <typename F>
  void dispatch(F&& deliver) {
    const auto self = this->shared_from_this();
    const auto snapshot = listeners;
    for (const auto& l : snapshot) {
      if (closed || !isListening(l->id)) continue;
      deliver(*l);
    }
  }

  void add(const T& value) {
    Q_ASSERT(QThread::currentThread() == thread);
    if (closed) return;
    if (replaying) latest = value;
    dispatch([&value](Listener& l) {
      l.pendingReplay = false;
      if (l.onData) l.onData(value);
    });
  }

  void addError(const QString& error) {
    Q_ASSERT(QThread::currentThread() == thread);
    if (closed) return;
    dispatch([&error](Listener& l) {
      if (l.onError) l.onError(error);
    });
  }

  void close() {
    Q_ASSERT(QThread::currentThread() == thread);
    if (closed) return;
    closed = true;
    const auto self = this->shared_from_this();
    auto snapshot = std::exchange(listeners, {});
    onFirstListen = nullptr;
    onLastCancel = nullptr;
    for (const auto& l : snapshot) {
      l->pendingReplay = false;
      if (l->onDone) l->onDone();
    }
  }
};

}  // namespace detail

template <typename T>
class Stream {
 public:
  Stream() = default;

  Subscription listen(std::function<void(const T&)> onData,
                      std::function<void(const QString&)> onError = {},
                      std::function<void()> onDone = {}) const {
    if (!_core) return {};
    const auto id = _core->listen(std::move(onData), std::move(onError), std::move(onDone));
    if (id == 0) return {};
    return Subscription(std::weak_ptr<detail::StreamCoreBase>(_core), id);
  }

  bool isValid() const { return bool(_core); }
  // True for two handles of the same stream.
  bool operator==(const Stream& other) const { return _core == other._core; }

 private:
  template <typename U>
  friend class StreamController;
  explicit Stream(std::shared_ptr<detail::StreamCore<T>> core) : _core(std::move(core)) {}

  std::shared_ptr<detail::StreamCore<T>> _core;
};

template <typename T>
class StreamController {
 public:
  // A stream that hands its latest value (at first `seed`, if any) to every new listener.
  static StreamController replaying(std::optional<T> seed = std::nullopt) {
    StreamController c;
    c._core->replaying = true;
    c._core->latest = std::move(seed);
    return c;
  }

  // A stream with hooks for its first listener and for the cancel of its last one.
  static StreamController shared(std::function<void()> onFirstListen = {},
                                 std::function<void()> onLastCancel = {}) {
    StreamController c;
    c._core->onFirstListen = std::move(onFirstListen);
    c._core->onLastCancel = std::move(onLastCancel);
    return c;
  }

  Stream<T> stream() const { return Stream<T>(_core); }
  void add(const T& value) const { _core->add(value); }
  void addError(const QString& error) const { _core->addError(error); }
  void close() const { _core->close(); }

  bool hasListener() const { return !_core->listeners.empty(); }
  bool isClosed() const { return _core->closed; }
  // The value a new listener would receive (replaying streams only).
  const std::optional<T>& latest() const { return _core->latest; }

 private:
  StreamController() : _core(std::make_shared<detail::StreamCore<T>>()) {}

  std::shared_ptr<detail::StreamCore<T>> _core;
};

}  // namespace velmora::singbox
