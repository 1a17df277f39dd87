#include "qx_singbox_plugin/singbox/service/ffi_singbox_service.h"

#include <nlohmann/json.hpp>

#include "qx_singbox_plugin/core/core_error.h"
#include "qx_singbox_plugin/core/logging.h"
#include "qx_singbox_plugin/core/worker.h"
#include "qx_singbox_plugin/singbox/model/format_error.h"

namespace velmora::singbox {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::int32_t kStatsCommand = VELMORA_COMMAND_STATS;
constexpr std::int32_t kGroupsCommand = VELMORA_COMMAND_GROUPS;
const QLatin1String kErrorPrefix("error:");

// The last argument turns parser exceptions off, so malformed or empty text yields a discarded
// value, returned here as nullopt. The text "null" is valid JSON and does come back as a value,
// which the model decoders then have to judge.
std::optional<Json> decode(const QByteArray& text) {
  Json json = Json::parse(text.constBegin(), text.constEnd(), nullptr, false);
  if (json.is_discarded()) return std::nullopt;
  return json;
}

// A message without bytes is printed as "null", so error texts can be built without checking for
// it first.
QString shown(const NativePort::Message& message) {
  return message ? QString::fromUtf8(*message) : QStringLiteral("null");
}

}  // namespace

std::unique_ptr<SingboxService> createSingboxService() {
  return std::make_unique<FFISingboxService>();
}

FFISingboxService::FFISingboxService(std::shared_ptr<SingboxNativeLibrary> library)
    : _library(std::move(library)) {}

// The watches go first, while the library and the status members are still in place. Both stop
// helpers catch CoreError, which matters because an exception leaving a destructor ends the
// program.
FFISingboxService::~FFISingboxService() {
  // Stop report clients that are still listened to, so the core does not keep posting.
  if (_stats) {
    // Copied before the stop call, since _stopStats empties _stats and a reference into it would
    // dangle.
    auto controller = _stats->controller;
    _stopStats();
    controller.close();
  }
  if (_groups) {
    auto controller = _groups->controller;
    _stopGroups();
    controller.close();
  }
  if (_statusReceiver) _statusReceiver->close();
  if (_status) _status->close();
}

QCoro::Task<> FFISingboxService::init() {
  qCInfo(lcCore, "initializing");
  // As this is a coroutine, the exception is kept in the returned task and reaches the caller when
  // it is awaited.
  if (_status || _statusReceiver) {
    throw CoreError(QStringLiteral("core service already initialized"));
  }
  auto controller = StreamController<SingboxStatus>::replaying(SingboxStatus::stopped());
  // The callback holds its own copy of the controller rather than this, so it can already deliver
  // before _status is assigned below. A bad report becomes a stream error instead of an exception
  // leaving the callback.
  _statusReceiver = NativePort::open(
      QStringLiteral("service status receiver"), [controller](const NativePort::Message& message) {
        const auto event = message ? decode(*message) : std::nullopt;
        if (!event) {
          controller.addError(QStringLiteral("unexpected status [%1]").arg(shown(message)));
          return;
        }
        try {
          controller.add(SingboxStatus::fromEvent(*event));
        } catch (const FormatError& e) {
          controller.addError(e.message());
        }
      });
  _status = controller;
  co_return;
}

QCoro::Task<Outcome> FFISingboxService::setup(SingboxDirectories directories, bool debug) {
  // Calling setup before init is answered as a failed Outcome, not an exception.
  if (!_statusReceiver) co_return Outcome::failure(QStringLiteral("core service not initialized"));
  const std::int64_t statusPort = _statusReceiver->id();
  // Named locals, not temporaries inside co_await: g++ 12 destroys such temporaries twice.
  std::function<QString()> call = [library = _library, base = directories.baseDir.toUtf8(),
                                   working = directories.workingDir.toUtf8(),
                                   temp = directories.tempDir.toUtf8(), statusPort, debug] {
    // Has to precede setup: it passes the host functions from NativePort to the library, and setup
    // then gets the port to post to.
    library->setupOnce(NativePort::hostApi());
    return library->setup(base, working, temp, statusPort, debug);
  };
  auto task = runBlocking(std::move(call));
  const QString result = co_await std::move(task);
  co_return Outcome::fromResult(result);
}

QCoro::Task<Outcome> FFISingboxService::changeOptions(SingboxConfigOption option) {
  // Serialised before the switch to the worker, so the closure carries finished bytes and not the
  // option object.
  const QByteArray json = QByteArray::fromStdString(option.toJson().dump());
  std::function<QString()> call = [library = _library, json] {
    return library->changeConfigOptions(json);
  };
  auto task = runBlocking(std::move(call));
  const QString result = co_await std::move(task);
  co_return Outcome::fromResult(result);
}

QCoro::Task<Outcome> FFISingboxService::start(QString configPath, bool disableMemoryLimit) {
  // The flag is inverted for the log: disableMemoryLimit true prints "memory limit: [false]".
  qCInfo(lcCore, "starting, memory limit: [%s]", disableMemoryLimit ? "false" : "true");
  std::function<QString()> call = [library = _library, path = configPath.toUtf8(),
                                   disableMemoryLimit] {
    return library->start(path, disableMemoryLimit);
  };
  auto task = runBlocking(std::move(call));
  const QString result = co_await std::move(task);
  co_return Outcome::fromResult(result);
}

QCoro::Task<Outcome> FFISingboxService::stop() {
  std::function<QString()> call = [library = _library] { return library->stop(); };
  auto task = runBlocking(std::move(call));
  const QString result = co_await std::move(task);
  co_return Outcome::fromResult(result);
}

QCoro::Task<Outcome> FFISingboxService::urlTest(QString groupTag) {
  std::function<QString()> call = [library = _library, tag = groupTag.toUtf8()] {
    return library->urlTest(tag);
  };
  auto task = runBlocking(std::move(call));
  const QString result = co_await std::move(task);
  co_return Outcome::fromResult(result);
}

QCoro::Task<Outcome> FFISingboxService::selectOutbound(QString groupTag, QString outboundTag) {
  std::function<QString()> call = [library = _library, group = groupTag.toUtf8(),
                                   outbound = outboundTag.toUtf8()] {
    return library->selectOutbound(group, outbound);
  };
  auto task = runBlocking(std::move(call));
  const QString result = co_await std::move(task);
  co_return Outcome::fromResult(result);
}

Stream<SingboxStatus> FFISingboxService::status() const {
  // Before init there is no controller, so the caller gets a default-constructed Stream.
  return _status ? _status->stream() : Stream<SingboxStatus>();
}

// Folds both ways of failing, a returned error text and a thrown CoreError, into one string. Empty
// means the client started.
QString FFISingboxService::_startClient(std::int32_t command, const NativePort& port) {
  try {
    return _library->startCommandClient(command, port.id());
  } catch (const CoreError& e) {
    return e.message();
  }
}

Stream<SingboxStats> FFISingboxService::watchStats() {
  if (_stats) return _stats->controller.stream();
  auto controller = StreamController<SingboxStats>::shared({}, [this] { _stopStats(); });
  auto last = std::make_shared<QByteArray>();
  auto port = NativePort::open(
      QStringLiteral("stats"), [controller, last](const NativePort::Message& message) {
        if (!message) {
          qCWarning(lcCore, "[service status client] unexpected type, msg: %s",
                    qUtf8Printable(shown(message)));
          controller.addError(QStringLiteral("invalid type"));
          return;
        }
        const QString text = QString::fromUtf8(*message);
        if (text.startsWith(kErrorPrefix)) {
          qCWarning(lcCore, "[service stats client] error received: %s", qUtf8Printable(text));
          controller.addError(text.mid(kErrorPrefix.size()));
          return;
        }
        // The core reports every second; an idle tunnel's report repeats itself word for word.
        if (*message == *last) return;
        *last = *message;
        const auto json = decode(*message);
        if (!json) {
          controller.addError(QStringLiteral("invalid stats report: %1").arg(text));
          return;
        }
        try {
          controller.add(SingboxStats::fromJson(*json));
        } catch (const FormatError& e) {
          controller.addError(e.message());
        }
      });
  const QString result = _startClient(kStatsCommand, *port);
  if (!result.isEmpty()) {
    qCWarning(lcCore, "error starting status command: %s", qUtf8Printable(result));
    port->close();
    throw CoreError(result);
  }
  _stats = CommandWatch<SingboxStats>{std::move(port), controller};
  return controller.stream();
}

void FFISingboxService::_stopStats() {
  // Makes a repeated call harmless, for instance a cancellation arriving after the watch has been
  // taken down.
  if (!_stats) return;
  qCDebug(lcCore, "stopping stats command client");
  QString result;
  // A failure to stop is only logged, and the local clean-up below still runs. This is called from
  // a cancel callback and from the destructor, where nobody could handle the exception.
  try {
    result = _library->stopCommandClient(kStatsCommand);
  } catch (const CoreError& e) {
    result = e.message();
  }
  if (!result.isEmpty()) qCWarning(lcCore, "error stopping stats client");
  // Moved to a local and the member emptied before anything is closed, so a nested call caused by
  // closing the controller would return at the guard.
  auto watch = std::move(*_stats);
  _stats.reset();
  watch.port->close();
  watch.controller.close();
}

// Works like watchStats with its own command, port and slot, so both watches can run at once. One
// report is decoded into a whole vector of groups and added as a single event.
Stream<SingboxGroups> FFISingboxService::watchGroups() {
  if (_groups) return _groups->controller.stream();
  auto controller = StreamController<SingboxGroups>::shared({}, [this] { _stopGroups(); });
  auto port =
      NativePort::open(QStringLiteral("groups"), [controller](const NativePort::Message& message) {
        if (!message) {
          qCWarning(lcCore, "unexpected type, msg: %s", qUtf8Printable(shown(message)));
          controller.addError(QStringLiteral("invalid type"));
          return;
        }
        const QString text = QString::fromUtf8(*message);
        if (text.startsWith(kErrorPrefix)) {
          qCWarning(lcCore, "error received: %s", qUtf8Printable(text));
          controller.addError(text.mid(kErrorPrefix.size()));
          return;
        }
        const auto json = decode(*message);
        if (!json) {
          controller.addError(QStringLiteral("invalid groups report: %1").arg(text));
          return;
        }
        try {
          controller.add(SingboxOutboundGroup::listFromJson(*json));
        } catch (const FormatError& e) {
          controller.addError(e.message());
        }
      });
  const QString result = _startClient(kGroupsCommand, *port);
  if (!result.isEmpty()) {
    qCWarning(lcCore, "error starting group command: %s", qUtf8Printable(result));
    port->close();
    throw CoreError(result);
  }
  _groups = CommandWatch<SingboxGroups>{std::move(port), controller};
  return controller.stream();
}

void FFISingboxService::_stopGroups() {
  if (!_groups) return;
  qCDebug(lcCore, "stopping");
  // Emptying _groups first means that a nested call finds no watch. The local keeps port and
  // controller alive until both are closed.
  auto watch = std::move(*_groups);
  _groups.reset();
  watch.port->close();
  watch.controller.close();
  QString result;
  try {
    result = _library->stopCommandClient(kGroupsCommand);
  } catch (const CoreError& e) {
    result = e.message();
  }
  if (!result.isEmpty()) qCWarning(lcCore, "error stopping group client");
}

}  // namespace velmora::singbox
