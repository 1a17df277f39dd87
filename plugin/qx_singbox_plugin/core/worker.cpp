#include "qx_singbox_plugin/core/worker.h"

#include <QFuture>
#include <QPromise>
#include <QThreadPool>

#include <QCoro/QCoroFuture>

#include <exception>
#include <memory>

#include "qx_singbox_plugin/core/core_error.h"

namespace velmora::singbox {

namespace {

// Own pool: core calls can block for seconds and must not starve the global pool. Never
// destroyed, so a hung core call cannot hold up the exit of the process.
QThreadPool& workerPool() {
  static QThreadPool* pool = [] {
    auto* p = new QThreadPool();
    p->setMaxThreadCount(4);
    return p;
  }();
  return *pool;
}

QString runGuarded(const std::function<QString()>& call) {
  try {
    return call();
  } catch (const CoreError& e) {
    return e.message();
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown error in core call");
  }
}

}  // namespace

QCoro::Task<QString> runBlocking(std::function<QString()> call) {
  auto promise = std::make_shared<QPromise<QString>>();
  QFuture<QString> future = promise->future();
  promise->start();
  workerPool().start([promise, call = std::move(call)] {
    promise->addResult(runGuarded(call));
    promise->finish();
  });
  co_return co_await future;
}

}  // namespace velmora::singbox
