#include "qx_singbox_plugin/core/native_port.h"

#include <QObject>
#include <QPointer>

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace velmora::singbox {

namespace detail {

struct PortState {
  std::int64_t id = 0;
  QString name;
  NativePort::Handler handler;
  // Lives on the opening thread; queued deliveries run there.
  QPointer<QObject> context;
  bool open = true;  // read and written on the opening thread only
};

}  // namespace detail

namespace {

// Posting holds this lock while it queues the delivery, so texts from different core threads
// keep one global order and never reach a port that has been unregistered.
std::mutex& registryMutex() {
  static std::mutex mutex;
  return mutex;
}

std::unordered_map<std::int64_t, std::shared_ptr<detail::PortState>>& registry() {
  static std::unordered_map<std::int64_t, std::shared_ptr<detail::PortState>> ports;
  return ports;
}

std::atomic<std::int64_t> nextPortId{1};

bool postFromCore(void* /*context*/, std::int64_t port, const char* utf8) {
  return NativePort::post(port, utf8);
}

const VelmoraHostApi kHostApi{VELMORA_HOST_API_VERSION, nullptr, &postFromCore};

}  // namespace

std::unique_ptr<NativePort> NativePort::open(const QString& name, Handler handler) {
  auto state = std::make_shared<detail::PortState>();
  state->id = nextPortId.fetch_add(1);
  state->name = name;
  state->handler = std::move(handler);
  state->context = new QObject();
  {
    std::lock_guard lock(registryMutex());
    registry().emplace(state->id, state);
  }
  return std::unique_ptr<NativePort>(new NativePort(std::move(state)));
}

NativePort::NativePort(std::shared_ptr<detail::PortState> state) : _state(std::move(state)) {}

NativePort::~NativePort() { close(); }

std::int64_t NativePort::id() const { return _state->id; }
const QString& NativePort::name() const { return _state->name; }
bool NativePort::isOpen() const { return _state->open; }

void NativePort::close() {
  if (!_state->open) return;
  _state->open = false;
  {
    std::lock_guard lock(registryMutex());
    registry().erase(_state->id);
  }
  // Later, not now: close() may run inside a delivery made through this very object.
  if (_state->context) _state->context->deleteLater();
}

const VelmoraHostApi* NativePort::hostApi() { return &kHostApi; }

bool NativePort::post(std::int64_t port, const char* utf8) {
  Message message;
  if (utf8 != nullptr) message = QByteArray(utf8);
  std::lock_guard lock(registryMutex());
  const auto it = registry().find(port);
  if (it == registry().end() || !it->second->context) return false;
  std::weak_ptr<detail::PortState> weak = it->second;
  return QMetaObject::invokeMethod(
      it->second->context.data(),
      [weak, message = std::move(message)] {
        const auto state = weak.lock();
        if (!state || !state->open || !state->handler) return;
        const auto handler = state->handler;  // the handler may close the port
        handler(message);
      },
      Qt::QueuedConnection);
}

}  // namespace velmora::singbox
