/*
 * Mirrors the tunnel state, line, routing mode, latency flag and home notice from the graph into
 * fields, and turns the screen's buttons into operations. attach() reads the starting values and
 * subscribes; the getters then answer from the fields, and signals tell the page what to read
 * again. Actions start a coroutine and hand back an Operation at once, which settle() ends when
 * the work is over. Such coroutines can outlive the screen, so they carry a QPointer and the
 * shared alive_ flag and test them after a wait. The connected time runs on its own loop, tick().
 */
#include "features/connection/connection_view_model.h"

#include <QtQuick/QQuickWindow>
#include <exception>
#include <functional>
#include <utility>

#include "core/app_providers.h"
#include "core/session_providers.h"
#include "core/util/clock.h"
#include "core/util/json_readers.h"
#include "core/vpn/connection_providers.h"
#include "core/vpn/vpn_providers.h"
#include "features/connection/connection_format.h"
#include "screen/membership_flow.h"
#include "screen/operation.h"
#include "screen/router.h"
#include "screen/screen_providers.h"
#include "screen/view_model_support.h"

namespace velmora {

namespace {

const QString kHomeNotice = QStringLiteral("home_notice");

using Self = QPointer<ConnectionViewModel>;
using Alive = std::shared_ptr<bool>;

// The flag falls at the start of the destructor, while the QPointer clears only later in QObject's
// own destructor. Both are tested so that a coroutine resumed in between already sees the screen
// as gone.
bool live(const Self& self, const Alive& alive) { return *alive && self; }

// A question to the page; false when the screen is gone.
QCoro::Task<bool> askPage(Self self, Alive alive, QString kind, QString title, QString text) {
  if (!live(self, alive)) co_return false;
  co_return co_await self->questions()->ask(kind, title, text);
}

// Parameters are taken by value because they must live in the coroutine frame across the question
// and the reconnect. wasConnected is the state at the moment of the choice, not at the moment of
// the answer.
QCoro::Task<void> changeMode(Self self, Alive alive, Graph* graph, bool global, bool wasConnected) {
  if (wasConnected) {
    const bool confirmed =
        co_await askPage(self, alive, QStringLiteral("confirm"), QStringLiteral("routingMode"),
                         QStringLiteral("modeHint"));
    // A screen that is gone also answers false. Past this point only the graph is used, so testing
    // the flag is enough.
    if (!confirmed || !*alive) co_return;
  }
  // The mode must be stored before selectLine below, or the reconnect would still run with the old
  // one.
  graph->controller(globalModeProvider)->set(global);
  // The selection stays; switching to it reconnects with the new mode.
  if (wasConnected) {
    auto controller = graph->controller(connectionProvider);
    co_await controller->selectLine(graph->read(lineProvider));
  }
}

// Ends operation with the outcome of a finished task.
void settle(const QPointer<Operation>& operation, std::exception_ptr failure) {
  // The operation is a child of the view model and may have been deleted while the task ran; then
  // nobody is left to tell.
  if (!operation) return;
  if (failure) {
    operation->fail(failureKey(failure));
  } else {
    operation->succeed();
  }
}

// Runs an action through membership gating (which shows its failures); nothing escapes.
Operation* runGated(QObject* owner, ConnectionActionContext context, Graph* graph,
                    std::function<QCoro::Task<void>()> action) {
  auto* operation = new Operation(owner);
  // The lambda object dies at the end of this statement while its coroutine may still be
  // suspended, so it captures nothing and gets everything as arguments, which are kept in the
  // frame.
  [](ConnectionActionContext context, Graph* graph, std::function<QCoro::Task<void>()> action,
     QPointer<Operation> operation) -> QCoro::Task<> {
    // The failure is carried out of the handler so that success and failure leave through the same
    // settle() call.
    std::exception_ptr failure;
    try {
      co_await performConnectionAction(std::move(context), *graph, std::move(action));
    } catch (...) {
      failure = std::current_exception();
    }
    settle(operation, failure);
  }(std::move(context), graph, std::move(action), operation);
  return operation;
}

QCoro::Task<void> tick(Self self, Alive alive, std::shared_ptr<Clock> clock,
                       std::function<qint64()> step) {
  qint64 wait = 1000;
  // The loop ends at the first wake-up after the screen is gone. The test must stay between the
  // sleep and step(), because step holds a bare pointer to the view model.
  while (true) {
    co_await clock->sleep(wait);
    if (!live(self, alive)) co_return;
    wait = step();
  }
}

// Disconnecting does not count as ended: the tunnel is still on its way down.
bool ended(TunnelPhase p) { return p == TunnelPhase::disconnected || p == TunnelPhase::failed; }

QCoro::Task<void> refresh(Self self, Alive alive, std::shared_ptr<ConnectionController> c,
                          QPointer<Operation> operation) {
  std::exception_ptr failure;
  try {
    co_await c->refreshLatency();
  } catch (...) {
    failure = std::current_exception();
  }
  // This task bypasses runGated, so no action context shows its error and it has to raise the
  // error itself.
  if (failure && live(self, alive)) emit self->errorRaised(failureKey(failure));
  settle(operation, failure);
}

}  // namespace

ConnectionViewModel::ConnectionViewModel(QObject* parent) : QObject(parent) {}

ConnectionViewModel::~ConnectionViewModel() {
  *alive_ = false;
  // Pending questions end unanswered, so their actions finish (and close the prompt gate).
  delete questions_;
  questions_ = nullptr;
}

Graph* ConnectionViewModel::graph() const { return graphOf(this); }

void ConnectionViewModel::setPage(QQuickItem* page) {
  if (page_ == page) return;
  // Without this the previous page would go on triggering rechecks after it was replaced.
  QObject::disconnect(pageVisible_);
  page_ = page;
  // Coming back to the screen asks again: the block may have begun or ended meanwhile.
  if (page_) {
    pageVisible_ = connect(page_, &QQuickItem::visibleChanged, this, [this] {
      if (!page_ || !page_->isVisible()) return;
      emit durationChanged();  // it was not followed while hidden
      recheckBlocked();
    });
  }
  emit pageChanged();
}

void ConnectionViewModel::componentComplete() { attach(); }

void ConnectionViewModel::attach() {
  Graph* g = graph();
  // Without a graph attached_ stays false, so recheckBlocked() does nothing either.
  if (attached_ || !g) return;
  attached_ = true;
  setState(g->read(connectionProvider));
  line_ = g->read(lineProvider);
  global_ = g->read(globalModeProvider);
  latencyBusy_ = g->read(connectionLatencyBusyProvider);
  stateSub_ = g->listen(connectionProvider, [this, g](const TunnelState& s) {
    // A new rate changes two texts only: the time and the blocked state stay as they are.
    const bool phase = s.phase != state_.phase, since = s.connectedAt != state_.connectedAt;
    setState(s);
    g->controller(blockedTrafficProvider)->tunnelPhaseChanged(s.phase);
    emit stateChanged();
    if (phase || since) {
      // Remembering the text sent here keeps the next tick from announcing the same one again.
      shownDuration_ = durationText();
      emit durationChanged();
    }
    // trafficBlocked() depends on the phase too, so it can flip while blocked_ stays the same.
    if (phase) emit blockedChanged();
  });
  lineSub_ = g->listen(lineProvider, [this](const std::optional<Line>& line) {
    line_ = line;
    emit lineChanged();
  });
  modeSub_ = g->listen(globalModeProvider, [this](bool global) {
    global_ = global;
    emit globalModeChanged();
  });
  busySub_ = g->listen(connectionLatencyBusyProvider, [this](bool busy) {
    latencyBusy_ = busy;
    emit latencyBusyChanged();
  });
  const auto showNotice = [this](const AsyncValue<Json>& v) {
    // A notice that failed to load, or none at all, shows nothing.
    if (!v.hasData() || !v.data) {
      // While a notice is loading the one already shown stays, so a reload does not blank it.
      if (!v.isLoading()) setNotice({}, {}, {});
      return;
    }
    const Json notice = asMap(*v.data);
    setNotice(field(notice, "title"), field(notice, "h5_url"), text(notice, "content_html"));
  };
  auto blocking = g->controller(blockedTrafficProvider);
  blocked_ = blocking->state();
  blockedSub_ = g->listen(blockedTrafficProvider, [this](bool blocked) {
    blocked_ = blocked;
    emit blockedChanged();
  });
  // Reported after blockedSub_ is in place, so a change of the blocked state caused by this call
  // reaches blocked_.
  blocking->tunnelPhaseChanged(state_.phase);
  noticeSub_ = follow(*g, resourceProvider(kHomeNotice), showNotice);
  emit stateChanged();
  emit lineChanged();
  emit globalModeChanged();
  emit latencyBusyChanged();
  emit blockedChanged();
  recheckBlocked();
  clock_ = g->read(clockProvider);
  tick(this, alive_, clock_, [this] { return tickDuration(); });
}

// The connected time changes its text once a second; the screen hears of it only when the text
// differs from what it shows and the page is in sight, so an unchanged or hidden time draws no
// frame. The wake-ups fall on the turn of the second, so each one changes the text once.
qint64 ConnectionViewModel::tickDuration() {
  if (!clock_ || !connectedAtMs_ || !connected()) return 1000;
  // With 5300 ms elapsed the wait is 700 ms, ending at 6000; a wake-up at 5998 waits 2 ms more. If
  // the clock was set back and elapsed is negative, it counts as 0 and the wait is a full second.
  const qint64 elapsed = clock_->nowMs() - *connectedAtMs_;
  const QWindow* window = page_ ? page_->window() : nullptr;
  // Without a page there is nothing to judge by, so the time counts as in sight.
  const bool inSight = !page_ || (page_->isVisible() && window && window->isExposed() &&
                                  window->visibility() != QWindow::Minimized);
  if (inSight) {
    const QString text = durationText();
    if (text != shownDuration_) {
      shownDuration_ = text;
      emit durationChanged();
    }
  }
  // A timer that fires a little early finds the same text and waits the rest of the second.
  return 1000 - std::max<qint64>(0, elapsed) % 1000;
}

void ConnectionViewModel::setState(const TunnelState& s) {
  state_ = s;
  // A local time converts through the time zone rules on every call: once per connection here.
  connectedAtMs_.reset();
  // The reset above matters when the new state has no connectedAt: the time of the previous
  // connection must not linger.
  if (s.connectedAt) connectedAtMs_ = s.connectedAt->toMSecsSinceEpoch();
}

void ConnectionViewModel::recheckBlocked() {
  Graph* g = graph();
  if (!g || !attached_ || !ended(state_.phase)) return;
  // Nothing is returned here; a changed answer arrives through the blockedSub_ listener.
  g->controller(blockedTrafficProvider)->refresh();
}

bool ConnectionViewModel::trafficBlocked() const { return blocked_ && ended(state_.phase); }

void ConnectionViewModel::setUnblocking(bool busy) {
  if (unblocking_ == busy) return;
  unblocking_ = busy;
  emit blockedChanged();
}

void ConnectionViewModel::setNotice(const QString& title, const QString& url, const QString& html) {
  if (title == noticeTitle_ && url == noticeUrl_ && html == noticeHtml_) return;
  // All three fields are written before the one signal, so a listener never reads a new title with
  // an old text.
  noticeTitle_ = title;
  noticeUrl_ = url;
  noticeHtml_ = html;
  emit noticeChanged();
}

QString ConnectionViewModel::statusKey() const {
  // There is no default case, so a compiler can warn when a new phase is left out; such a value
  // would read as disconnected.
  switch (state_.phase) {
    case TunnelPhase::connected:
      return QStringLiteral("connected");
    case TunnelPhase::connecting:
      return QStringLiteral("connecting");
    case TunnelPhase::disconnecting:
      return QStringLiteral("disconnecting");
    case TunnelPhase::failed:
      return QStringLiteral("connectionFailed");
    case TunnelPhase::disconnected:
      break;
  }
  return QStringLiteral("disconnected");
}

QString ConnectionViewModel::sublineKey() const {
  return connected() ? QStringLiteral("connectedHeadline") : QStringLiteral("readyHint");
}

QString ConnectionViewModel::buttonKey() const {
  switch (state_.phase) {
    case TunnelPhase::connecting:
      return QStringLiteral("cancel");
    case TunnelPhase::disconnecting:
      return QStringLiteral("disconnecting");
    case TunnelPhase::connected:
      return QStringLiteral("disconnect");
    default:
      return QStringLiteral("connectNow");
  }
}

QString ConnectionViewModel::buttonIcon() const {
  switch (state_.phase) {
    case TunnelPhase::connecting:
    case TunnelPhase::disconnecting:
      return QStringLiteral("progress");
    case TunnelPhase::connected:
      return QStringLiteral("stop");
    default:
      return QStringLiteral("power");
  }
}

QString ConnectionViewModel::durationText() const {
  if (!connectedAtMs_ || !clock_) return QStringLiteral("—");
  return formatDuration(clock_->nowMs() - *connectedAtMs_);
}

QVariant ConnectionViewModel::latencyMs() const {
  // An empty QVariant would reach QML as undefined; the wrapped nullptr arrives as null.
  return state_.latencyMs ? QVariant(*state_.latencyMs) : QVariant::fromValue(nullptr);
}

QString ConnectionViewModel::downloadText() const { return formatRate(state_.download); }
QString ConnectionViewModel::uploadText() const { return formatRate(state_.upload); }

bool ConnectionViewModel::pageShown() const {
  // An item can be visible inside a hidden window, so both are asked. This is looser than the
  // sight test in tickDuration(), which also wants the window exposed and not minimized.
  return page_ && page_->isVisible() && page_->window() && page_->window()->isVisible();
}

ConnectionActionContext ConnectionViewModel::actionContext(Graph* g) {
  Self self(this);
  Alive alive = alive_;
  ConnectionActionContext context;
  // The context travels with the running action and may outlast the screen, so these callbacks
  // hold the guarded pointer and the flag instead of this.
  context.mounted = [self, alive] { return live(self, alive); };
  context.visible = [self, alive] { return live(self, alive) && self->pageShown(); };
  bindMembershipPrompt(context, questions_);
  context.showError = [self, alive](QString key) {
    if (live(self, alive)) emit self->errorRaised(key);
  };
  context.navigate = [g](QString route) { g->read(routerProvider)->replace(route); };
  return context;
}

Operation* ConnectionViewModel::toggle() {
  Graph* g = graph();
  if (!g || state_.phase == TunnelPhase::disconnecting) return nullptr;
  auto controller = g->controller(connectionProvider);
  const bool start =
      state_.phase != TunnelPhase::connected && state_.phase != TunnelPhase::connecting;
  // The direction is fixed at the click: a phase that changes during the gating does not turn a
  // connect into a disconnect.
  std::function<QCoro::Task<void>()> action;
  if (start) {
    action = [controller] { return controller->connect(); };
  } else {
    action = [controller] { return controller->disconnect(); };
  }
  return runGated(this, actionContext(g), g, std::move(action));
}

Operation* ConnectionViewModel::chooseMode(bool global) {
  Graph* g = graph();
  if (!g || !modeChangeAllowed() || global == global_) return nullptr;
  Self self(this);
  Alive alive = alive_;
  // Taken now, because the phase may change before changeMode() gets to run.
  const bool wasConnected = connected();
  return runGated(this, actionContext(g), g, [self, alive, g, global, wasConnected] {
    return changeMode(self, alive, g, global, wasConnected);
  });
}

Operation* ConnectionViewModel::refreshLatency() {
  Graph* g = graph();
  if (!g || !connected() || latencyBusy_) return nullptr;
  auto* operation = new Operation(this);
  refresh(this, alive_, g->controller(connectionProvider), operation);
  return operation;
}

Operation* ConnectionViewModel::reconnect() {
  Graph* g = graph();
  if (!g || !ended(state_.phase) || unblocking_) return nullptr;
  auto controller = g->controller(connectionProvider);
  return runGated(this, actionContext(g), g, [controller] { return controller->connect(); });
}

Operation* ConnectionViewModel::unblock() {
  Graph* g = graph();
  if (!g || unblocking_ || !trafficBlocked()) return nullptr;
  // Set before the coroutine starts, as that runs at once and may finish before the call returns;
  // setting it afterwards could leave the flag up for good.
  setUnblocking(true);
  auto* operation = new Operation(this);
  [](Self self, Alive alive, std::shared_ptr<BlockedTrafficController> c,
     QPointer<Operation> operation) -> QCoro::Task<> {
    std::exception_ptr failure;
    try {
      co_await c->unblock();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!live(self, alive)) co_return;
    // The flag falls before the error and the outcome go out, so whoever handles them can already
    // start another action.
    self->setUnblocking(false);
    if (failure) emit self->errorRaised(failureKey(failure));
    settle(operation, failure);
  }(this, alive_, g->controller(blockedTrafficProvider), operation);
  return operation;
}

}  // namespace velmora
