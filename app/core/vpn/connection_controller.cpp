/*
 * Drives the tunnel through coroutines that suspend and resume around engine and service calls.
 * engineState_ holds the last engine report as refined by onState, while the published state() can
 * differ from it, since it also carries steps and errors set here. A connect initializes the
 * engine, fetches nodes, builds a configuration and starts the engine; every new attempt and every
 * disconnect run raises attempt_, so a connect resuming with an old number gives up. Sleeping
 * timers are not interrupted but outdated by generation counters. Instances must be owned by a
 * shared_ptr, because the coroutines call shared_from_this().
 */
#include "core/vpn/connection_controller.h"

#include "core/models/api_failure.h"
#include "core/storage/preferences.h"
#include "core/util/deadline.h"
#include "core/vpn/connection_preferences.h"

namespace velmora {

namespace {

// Suffixes appended to reportKey(): with the storage namespace "app", the node key becomes
// "app.tunnel.nodeId". In this file they are only used to remove keys.
constexpr const char* kConnectId = ".connectId";
constexpr const char* kNodeId = ".nodeId";
constexpr const char* kReportedNodeId = ".reportedNodeId";
constexpr const char* kProtocol = ".protocol";
constexpr const char* kAttemptId = ".attemptId";

// Both phases mean that no tunnel is up; they differ only in whether a failure is shown.
bool isEnded(TunnelPhase p) { return p == TunnelPhase::disconnected || p == TunnelPhase::failed; }

// Waits for a shared one-shot operation that someone else runs.
QCoro::Task<void> join(std::shared_ptr<Completer<bool>> run) {
  auto waiting = run->wait();
  co_await waiting;
}

}  // namespace

// Listening happens here and not in the constructor, because a weak_ptr to the controller exists
// only once a shared_ptr owns it. The callback holds it weakly, so the engine's stream does not
// keep the controller alive.
std::shared_ptr<ConnectionController> ConnectionController::create(ConnectionDeps deps) {
  std::shared_ptr<ConnectionController> c(new ConnectionController(std::move(deps)));
  std::weak_ptr<ConnectionController> weak = c;
  c->subscription_ = c->deps_.engine->states().listen([weak](const TunnelState& s) {
    if (auto self = weak.lock()) self->onState(s);
  });
  return c;
}

ConnectionController::ConnectionController(ConnectionDeps deps) : deps_(std::move(deps)) {}

ConnectionController::~ConnectionController() { dispose(); }

QString ConnectionController::reportKey() const {
  return deps_.storageNamespace + QStringLiteral(".tunnel");
}

void ConnectionController::removeReportKeys(std::initializer_list<const char*> suffixes) {
  if (!deps_.prefs) return;
  for (const char* suffix : suffixes) deps_.prefs->remove(reportKey() + QLatin1String(suffix));
}

// The preferences are looked up on every call, as they belong to whichever account is signed in at
// that moment. Without one the write is dropped silently.
void ConnectionController::saveConnectedAt(const std::optional<QDateTime>& at) {
  auto prefs = deps_.connectionPreferences ? deps_.connectionPreferences() : nullptr;
  if (prefs) prefs->saveConnectedAt(at);
}

std::optional<QDateTime> ConnectionController::readConnectedAt() const {
  auto prefs = deps_.connectionPreferences ? deps_.connectionPreferences() : nullptr;
  return prefs ? prefs->readConnectedAt() : std::nullopt;
}

// The first caller runs the engine's initialization and later callers join it. After success
// initialization_ stays set, so further calls finish at once; after a failure it is cleared, so
// the next call tries again.
QCoro::Task<void> ConnectionController::initialize() {
  auto self = shared_from_this();
  if (auto running = initialization_) {
    auto waiting = join(running);
    co_await std::move(waiting);
    co_return;
  }
  auto run = std::make_shared<Completer<bool>>();
  initialization_ = run;
  try {
    if (!reportKeysRemoved_) {
      // Connection reports are not sent; keys an older version wrote are dropped.
      removeReportKeys({kConnectId, kNodeId, kReportedNodeId, kProtocol, kAttemptId});
      reportKeysRemoved_ = true;
    }
    auto engineInit = deps_.engine->initialize();
    co_await std::move(engineInit);
  } catch (...) {
    // Cleared before the waiters are failed, so that one of them calling initialize() again starts
    // a new run instead of joining the failed one.
    if (initialization_ == run) initialization_.reset();
    run->fail(std::current_exception());
    throw;
  }
  run->complete(true);
}

// Failures are swallowed here and shown as an error on the published state, but only while that is
// disconnected, so a connect already under way is not overwritten.
QCoro::Task<void> ConnectionController::initializeOrReport() {
  auto self = shared_from_this();
  try {
    auto init = initialize();
    co_await std::move(init);
  } catch (...) {
    if (!disposed_ && state().phase == TunnelPhase::disconnected) {
      setState(state().withError(QString::fromLatin1(tunnel_errors::kVpnPermissionOrServiceError)));
    }
  }
}

// Returns without an error when a connect, a disconnect or a tunnel is already in place. It throws
// when not signed in, before any flag is changed, and rethrows a failed attempt after cleaning up.
QCoro::Task<void> ConnectionController::connect() {
  auto self = shared_from_this();
  if (connecting_ || pendingDisconnect_ || engineState_.phase == TunnelPhase::disconnecting) {
    co_return;
  }
  const TunnelPhase published = state().phase;
  if (published == TunnelPhase::connecting || published == TunnelPhase::connected ||
      published == TunnelPhase::disconnecting) {
    co_return;
  }
  if (!deps_.signedIn || !deps_.signedIn()) throw ApiFailure(3, QStringLiteral("loginRequired"));

  connecting_ = true;
  auto completion = std::make_shared<Completer<bool>>();
  connectCompletion_ = completion;
  reportSuppressed_ = false;
  const quint64 attempt = ++attempt_;

  // The failure is carried out of the handler because C++ forbids co_await inside a catch block,
  // and the cleanup below has to await disconnect().
  std::exception_ptr failure;
  try {
    auto run = runConnect(attempt);
    co_await std::move(run);
  } catch (...) {
    failure = std::current_exception();
  }

  if (failure) {
    cancelConnectTimer();
    // A changed attempt_ means a disconnect has already taken over, so this attempt must neither
    // stop the engine again nor publish its failure.
    if (attempt == attempt_ && !disposed_) {
      QString text = QString::fromLatin1(tunnel_errors::kVpnPermissionOrServiceError);
      try {
        std::rethrow_exception(failure);
      } catch (const ApiFailure& f) {
        text = f.key;
      } catch (...) {
      }
      bool stopped = true;
      try {
        auto stop = disconnect();
        co_await std::move(stop);
      } catch (...) {
        stopped = false;
      }
      if (!disposed_) {
        // Failed is published only once the stop succeeded. Otherwise the tunnel may still be up,
        // so the current phase is kept and only the error text is added.
        if (stopped) {
          setState(TunnelState{TunnelPhase::failed, text});
        } else {
          setState(state().withError(text));
        }
      }
    }
  }
  // The flag falls before completion is signalled: selectLine() waits for that signal and then
  // calls connect(), which would return at once while connecting_ is still true.
  connecting_ = false;
  completion->complete(true);
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> ConnectionController::runConnect(quint64 attempt) {
  auto init = initialize();
  co_await std::move(init);
  // The engine may already report a running tunnel after initialization, in which case there is
  // nothing to start.
  if (attempt != attempt_ || engineState_.phase == TunnelPhase::connected) co_return;

  saveConnectedAt(std::nullopt);
  setState(TunnelState{TunnelPhase::connecting});

  auto request = deps_.fetchNodes(deps_.selectedLine ? deps_.selectedLine() : std::nullopt);
  const std::vector<Json> nodes = co_await std::move(request);
  if (attempt != attempt_) co_return;
  if (nodes.empty()) throw ApiFailure(-10, QString::fromLatin1(tunnel_errors::kNoNodes));

  lastNodeId_.reset();
  const Json config = deps_.buildConfig(nodes);
  removeReportKeys({kNodeId});

  if (attempt != attempt_) co_return;
  // Set before the engine is called, so that a disconnect arriving before the engine reports any
  // progress still stops it.
  engineStarted_ = true;
  startConnectTimer();
  auto start = deps_.engine->connect(config);
  co_await std::move(start);
  // A disconnect may have run while the engine was starting, and the start may have finished after
  // that stop, so the engine is told to stop once more.
  if (attempt != attempt_) {
    auto stop = deps_.engine->disconnect();
    co_await std::move(stop);
  }
}

QCoro::Task<void> ConnectionController::disconnect(bool report) {
  auto self = shared_from_this();
  // Set before joining, so that a disconnect already running still sees it in its last step. The
  // next connect() clears it.
  if (!report) reportSuppressed_ = true;
  if (auto running = pendingDisconnect_) {
    auto waiting = join(running);
    co_await std::move(waiting);
    co_return;
  }
  auto run = std::make_shared<Completer<bool>>();
  pendingDisconnect_ = run;
  try {
    auto body = runDisconnect();
    co_await std::move(body);
  } catch (...) {
    if (pendingDisconnect_ == run) pendingDisconnect_.reset();
    run->fail(std::current_exception());
    throw;
  }
  if (pendingDisconnect_ == run) pendingDisconnect_.reset();
  run->complete(true);
}

QCoro::Task<void> ConnectionController::runDisconnect() {
  // Raised before the first await, so a suspended connect is outdated as soon as disconnect() has
  // been called.
  ++attempt_;
  cancelConnectTimer();
  stopLatency();

  if (engineStarted_ || !isEnded(engineState_.phase)) {
    auto ended = std::make_shared<Completer<bool>>();
    // Listening starts before the engine is asked to stop, because the stream has no replay and an
    // end reported during the call would be missed.
    Subscription watch = deps_.engine->states().listen([ended](const TunnelState& s) {
      if (isEnded(s.phase)) ended->complete(true);
    });
    setState(state().withPhase(TunnelPhase::disconnecting).normalized());
    // The engine and the completer are passed as parameters, which live in the coroutine frame;
    // lambda captures would die with the temporary lambda at the first suspension. One limit of 12
    // seconds covers both the stop call and the wait for an ended phase.
    auto both = [](std::shared_ptr<VpnEngine> engine,
                   std::shared_ptr<Completer<bool>> end) -> QCoro::Task<void> {
      auto stop = engine->disconnect();
      co_await std::move(stop);
      auto waiting = end->wait();
      co_await waiting;
    }(deps_.engine, ended);
    auto limited = withDeadline(deps_.clock, std::move(both), kDisconnectLimitMs,
                                std::make_exception_ptr(failures::requestFailed()));
    co_await std::move(limited);
    watch.cancel();
  } else {
    setState(TunnelState{});
  }

  engineStarted_ = false;
  auto clear = deps_.engine->clearProfile();
  co_await std::move(clear);
  saveConnectedAt(std::nullopt);
  if (reportSuppressed_) {
    lastNodeId_.reset();
    removeReportKeys({kNodeId, kConnectId, kReportedNodeId});
  }
}

// Switches lines by probing the new one, stopping the tunnel, storing the choice and connecting
// again. A call made during a switch is ignored, so each way out has to clear switchingLine_. With
// no tunnel active, only the choice is stored.
QCoro::Task<void> ConnectionController::selectLine(std::optional<Line> line) {
  auto self = shared_from_this();
  if (switchingLine_) co_return;
  switchingLine_ = true;
  try {
    const auto isActive = [this] {
      const TunnelPhase published = state().phase;
      return connecting_ || published == TunnelPhase::connected ||
             published == TunnelPhase::connecting;
    };
    bool active = isActive();
    if (active) {
      // The new line must be usable before the working tunnel goes: the service's refusal of a
      // line this account may not use (or of any line, for that matter) comes while the tunnel is
      // still up on the old line, which stays selected.
      auto probe = deps_.fetchNodes(line);
      const std::vector<Json> nodes = co_await std::move(probe);
      if (nodes.empty()) throw ApiFailure(-10, QStringLiteral("noNodes"));
      if (disposed_) {
        switchingLine_ = false;
        co_return;
      }
      // Asked again because the tunnel may have ended during the probe; then the line is stored
      // without connecting.
      active = isActive();
    }
    if (active) {
      // Taken before the stop, since the running connect may clear connecting_ while the stop is
      // awaited.
      auto running = connecting_ ? connectCompletion_ : nullptr;
      // The next tunnel follows at once: nothing may leave between the two.
      auto hold = deps_.engine->holdForSwitch();
      co_await std::move(hold);
      auto stop = disconnect();
      // Tasks start running when called, so attempt_ has already been raised here. If it was 4,
      // this reads 5; a further disconnect makes it 6, and the check below then abandons the
      // switch with the old line still selected.
      const quint64 attempt = attempt_;
      co_await std::move(stop);
      if (running) {
        auto waiting = join(running);
        co_await std::move(waiting);
      }
      if (disposed_ || attempt != attempt_) {
        switchingLine_ = false;
        co_return;
      }
    }
    if (deps_.setSelectedLine) deps_.setSelectedLine(line);
    if (active) {
      auto again = connect();
      co_await std::move(again);
    }
  } catch (...) {
    switchingLine_ = false;
    throw;
  }
  switchingLine_ = false;
}

QCoro::Task<void> ConnectionController::refreshLatency() {
  auto self = shared_from_this();
  if (state().phase != TunnelPhase::connected) co_return;
  if (deps_.latencyBusy && deps_.latencyBusy()) co_return;
  // The pointer's identity marks this refresh. stopLatency() drops it, after which the result and
  // any error of this refresh are ignored.
  auto token = std::make_shared<int>(0);
  latencyToken_ = token;
  if (deps_.setLatencyBusy) deps_.setLatencyBusy(true);
  std::exception_ptr failure;
  try {
    auto refresh = deps_.engine->refreshLatency();
    auto limited = withDeadline(deps_.clock, std::move(refresh), kLatencyRefreshLimitMs,
                                std::make_exception_ptr(failures::requestFailed()));
    co_await std::move(limited);
  } catch (...) {
    failure = std::current_exception();
  }
  if (disposed_ || latencyToken_ != token) co_return;  // a newer refresh or a stop took over
  latencyToken_.reset();
  if (deps_.setLatencyBusy) deps_.setLatencyBusy(false);
  if (failure) std::rethrow_exception(failure);
}

// Ends the timers and the listening but does not stop the tunnel. Repeated calls do nothing, so
// the destructor may follow an explicit call.
void ConnectionController::dispose() {
  if (disposed_) return;
  disposed_ = true;
  cancelConnectTimer();
  ++latencyTimerGen_;
  latencyTimerRunning_ = false;
  subscription_.cancel();
}

void ConnectionController::stopLatency() {
  // With neither a timer nor a refresh running, the busy flag is left untouched.
  if (!latencyTimerRunning_ && !latencyToken_) return;
  ++latencyTimerGen_;
  latencyTimerRunning_ = false;
  latencyToken_.reset();
  if (deps_.setLatencyBusy) deps_.setLatencyBusy(false);
}

void ConnectionController::startConnectTimer() {
  const quint64 generation = ++connectTimerGen_;
  connectTimer(shared_from_this(), generation);
}

QCoro::Task<void> ConnectionController::connectTimer(std::shared_ptr<ConnectionController> strong,
                                                     quint64 generation) {
  std::weak_ptr<ConnectionController> weak = strong;
  auto clock = strong->deps_.clock;
  // The strong reference is dropped before the 35 second sleep, so a waiting timer does not keep
  // the controller alive.
  strong.reset();
  auto sleep = clock->sleep(kConnectLimitMs);
  co_await std::move(sleep);
  auto self = weak.lock();
  if (!self || self->disposed_ || generation != self->connectTimerGen_) co_return;
  if (self->state().phase != TunnelPhase::connecting) co_return;
  try {
    // This raises attempt_, so the connect still waiting gives up without reporting a failure of
    // its own, and the timeout text is what stays published.
    auto stop = self->disconnect();
    co_await std::move(stop);
    if (!self->disposed_) {
      self->setState(
          TunnelState{TunnelPhase::failed, QString::fromLatin1(tunnel_errors::kConnectionTimeout)});
    }
  } catch (...) {
  }
}

// Takes no measurement: it only clears the busy flag when no latency has arrived within 12 seconds
// of connecting.
QCoro::Task<void> ConnectionController::latencyTimer(std::weak_ptr<ConnectionController> weak,
                                                     quint64 generation) {
  std::shared_ptr<Clock> clock;
  if (auto self = weak.lock()) clock = self->deps_.clock;
  if (!clock) co_return;
  auto sleep = clock->sleep(kFirstLatencyMs);
  co_await std::move(sleep);
  auto self = weak.lock();
  if (!self || generation != self->latencyTimerGen_ || !self->latencyTimerRunning_) co_return;
  self->stopLatency();
}

void ConnectionController::onState(const TunnelState& incoming) {
  if (disposed_) return;
  const TunnelState previous = engineState_;
  TunnelState s = incoming;

  if (s.phase == TunnelPhase::connected) {
    // The engine's own start time wins. Otherwise a repeated connected report keeps the published
    // time, a change from connecting takes the current time, and any other change, such as finding
    // a tunnel already up, reads the saved time.
    std::optional<QDateTime> start = s.connectedAt;
    if (!start) {
      if (previous.phase == TunnelPhase::connected) {
        start = state().connectedAt;
      } else if (previous.phase != TunnelPhase::connecting) {
        start = readConnectedAt();
      } else {
        start = QDateTime::fromMSecsSinceEpoch(deps_.clock->nowMs());
      }
    }
    if (start) {
      s.connectedAt = start;
      saveConnectedAt(start);
    }
    if (previous.phase != TunnelPhase::connected && !s.latencyMs) {
      latencyTimerRunning_ = true;
      latencyTimer(weak_from_this(), ++latencyTimerGen_);
      if (deps_.setLatencyBusy) deps_.setLatencyBusy(true);
    } else if (latencyTimerRunning_ && s.latencyMs) {
      stopLatency();
    }
  }
  if (isEnded(s.phase)) {
    s.connectedAt.reset();
    if (previous.phase == TunnelPhase::connected || previous.phase == TunnelPhase::connecting) {
      saveConnectedAt(std::nullopt);
    }
  }
  if (s.phase != TunnelPhase::connected) stopLatency();

  engineState_ = s;
  if (s.phase == TunnelPhase::connected) lastNodeId_ = s.nodeId;

  // The flag limits this to one rebuild per change: connected, connected, disconnecting,
  // disconnected gives two, at the first and the last report.
  if (s.phase == TunnelPhase::connected && !transportSwitched_) {
    transportSwitched_ = true;
    if (deps_.resetTransport) deps_.resetTransport();
  } else if (transportSwitched_ && isEnded(s.phase)) {
    transportSwitched_ = false;
    if (deps_.resetTransport) deps_.resetTransport();
  }

  // The disconnected report that follows a failure must not wipe the failure text from the screen.
  const bool keepFailure =
      s.phase == TunnelPhase::disconnected && state().phase == TunnelPhase::failed;
  // Until the engine has been started, its disconnected report says nothing about the new attempt
  // and would replace the published connecting phase. engineState_ is updated even when publishing
  // is skipped.
  const bool staleReplay = connecting_ && !engineStarted_ && s.phase == TunnelPhase::disconnected;
  if (!keepFailure && !staleReplay) setState(s);

  if (s.phase == TunnelPhase::connected) cancelConnectTimer();
  if (isEnded(s.phase)) {
    cancelConnectTimer();
    engineStarted_ = false;
  }
}

}  // namespace velmora
