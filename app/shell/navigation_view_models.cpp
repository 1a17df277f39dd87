/*
 * Connects the home shell to the reconnect loop. The graph is reachable only through an
 * AppContext, so attach() runs on demand from setShown, retry and start, and does its work at most
 * once. It hands the loop hooks for session, payment and connection work, then forwards changes of
 * the offline and system-online entries to it. Until that succeeds, shown_ is merely remembered.
 */
#include "shell/navigation_view_models.h"

#include "core/app_providers.h"
#include "core/membership_providers.h"
#include "core/session/session_controller.h"
#include "core/session_providers.h"
#include "core/util/clock.h"
#include "core/vpn/connection_controller.h"
#include "core/vpn/connection_providers.h"
#include "screen/app_context.h"

namespace velmora {

ShellViewModel::ShellViewModel(QObject* parent) : QObject(parent) {}
// loop_ is null if attach() never succeeded. Otherwise the loop is shared and may have other
// holders, so it is told that the shell is gone.
ShellViewModel::~ShellViewModel() {
  if (loop_) loop_->setShown(false);
}

bool ShellViewModel::developmentBannerVisible() const {
  auto* context = AppContext::of(this);
  return context && context->graph().read(developmentBannerVisibleProvider);
}

void ShellViewModel::attach() {
  if (attached_) return;
  auto* context = AppContext::of(this);
  // Leaving before attached_ is set lets a later call try again.
  if (!context) return;
  attached_ = true;
  Graph& graph = context->graph();
  auto clock = graph.read(clockProvider);
  ReconnectLoop::Hooks hooks;
  hooks.refreshSession = [&graph]() -> QCoro::Task<void> {
    auto session = graph.controller(sessionProvider);
    co_await session->refresh();
  };
  hooks.resumePayments = [&graph]() -> QCoro::Task<void> {
    auto gateway = graph.controller(paymentProvider);
    co_await gateway->resume();
  };
  // Back online, the engine is prepared again: a failure shows before the next Connect.
  hooks.initializeConnection = [&graph]() -> QCoro::Task<void> {
    auto connection = graph.controller(connectionProvider);
    co_await connection->initializeOrReport();
  };
  loop_ = ReconnectLoop::create(*clock, std::move(hooks));
  // Hands over a value set before the loop existed; when setShown itself triggered the attachment,
  // the loop hears the same value twice.
  loop_->setShown(shown_);
  offline_ = graph.read(offlineProvider);
  offlineSub_ = graph.listen(offlineProvider, [this](bool offline) {
    // QML is notified of real changes only, while the loop gets each report.
    if (offline_ != offline) {
      offline_ = offline;
      emit offlineChanged();
    }
    loop_->offlineChanged(offline);
  });
  onlineSub_ = graph.listen(systemOnlineProvider, [this](const AsyncValue<bool>& v) {
    // No data becomes nullopt, which keeps "not known" apart from a known false.
    loop_->systemOnlineChanged(v.hasData() ? std::optional<bool>(*v.data) : std::nullopt);
  });
  // A start without a connection is passed on here instead of waiting for the entry to change.
  if (offline_) loop_->offlineChanged(true);
}

void ShellViewModel::setShown(bool shown) {
  if (shown_ == shown) return;
  shown_ = shown;
  attach();
  if (loop_) loop_->setShown(shown);
  emit shownChanged();
}

void ShellViewModel::retry() {
  attach();
  if (loop_) loop_->retry();
}

void ShellViewModel::start() {
  attach();
  auto* context = AppContext::of(this);
  if (!context) return;
  // After the shell's first frame: orders paid while the app was closed are confirmed, then the
  // engine is prepared, so "VPN couldn't start" shows before the first Connect.
  Graph& graph = context->graph();
  // Neither task is awaited, so start() does not hold back the preparation until the payments have
  // finished.
  graph.controller(paymentProvider)->resume();
  graph.controller(connectionProvider)->initializeOrReport();
}

}  // namespace velmora
