// Native message ports: the way the core's own threads hand report texts to the application.
//
// A port is an int64 id registered here. The core receives the host table (`hostApi()`) in
// "setupOnce" and calls its `post` from any thread; each text is copied at once and delivered to
// the port's handler on the thread that opened the port, in the order of posting. Posting to a
// closed or unknown port answers false; texts still queued for a port when it closes are dropped.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <velmora/libcore.h>

namespace velmora::singbox {

namespace detail {
struct PortState;
}

class NativePort {
 public:
  // The text of one message; absent when the core posted a null pointer (not a text).
  using Message = std::optional<QByteArray>;
  using Handler = std::function<void(const Message&)>;

  // Opens a port whose messages reach `handler` on the calling thread (which needs an event loop).
  static std::unique_ptr<NativePort> open(const QString& name, Handler handler);

  NativePort(const NativePort&) = delete;
  NativePort& operator=(const NativePort&) = delete;
  ~NativePort();

  std::int64_t id() const;
  const QString& name() const;
  bool isOpen() const;
  // Unregisters the port; idempotent. Call on the thread that opened it.
  void close();

  // The table handed to the core. Valid for the whole process.
  static const VelmoraHostApi* hostApi();
  // What `hostApi()->post` does.
  static bool post(std::int64_t port, const char* utf8);

 private:
  explicit NativePort(std::shared_ptr<detail::PortState> state);
  std::shared_ptr<detail::PortState> _state;
};

}  // namespace velmora::singbox
