/*
 * Carries connect and disconnect requests to the platform hooks, and the core's reports back to
 * the listeners of states_. connect runs the shared initialisation, writes the profile and calls
 * startTunnel, while status reports go through onStatus to publish. publish stores the state in
 * current_, sends it, and starts or ends the statistics and groups watches when the phase enters
 * or leaves connected. Two counters drop late work: connectEpoch_ for overtaken connects,
 * statsEpoch_ for reports of an ended watch. A shared_ptr must own the engine before its
 * coroutines run, because they use shared_from_this.
 */
#include "core/vpn/singbox_vpn_engine.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSaveFile>

#include "core/util/deadline.h"
#include "qx_singbox_plugin/core/core_error.h"

namespace velmora {

namespace {

using singbox::SingboxAlert;
using singbox::SingboxStatus;

ApiFailure serviceFailure() {
  return {-1, QString::fromLatin1(tunnel_errors::kVpnPermissionOrServiceError)};
}

// The two permission alerts leave the switch and share the general key below, as would a value the
// switch does not list.
QString alertKey(SingboxAlert alert) {
  switch (alert) {
    case SingboxAlert::emptyConfiguration:
      return QString::fromLatin1(tunnel_errors::kTunnelConfigInvalid);
    case SingboxAlert::startCommandServer:
    case SingboxAlert::createService:
    case SingboxAlert::startService:
      return QString::fromLatin1(tunnel_errors::kTunnelStartFailed);
    case SingboxAlert::nodeUnreachable:
      return QString::fromLatin1(tunnel_errors::kServersNotAnswering);
    case SingboxAlert::waitingForNetwork:
      return QString::fromLatin1(tunnel_errors::kWaitingForNetwork);
    case SingboxAlert::helperLost:
      return QString::fromLatin1(tunnel_errors::kHelperStopped);
    case SingboxAlert::requestVPNPermission:
    case SingboxAlert::requestNotificationPermission:
      break;
  }
  return QString::fromLatin1(tunnel_errors::kVpnPermissionOrServiceError);
}

// The core bridge throws CoreError where it has no outcome to give; callers above us only know
// ApiFailure.
QCoro::Task<void> mapCoreErrors(QCoro::Task<void> op) {
  try {
    // A QCoro task starts running when it is created, so the operation may already have failed;
    // its exception surfaces at this await. Exceptions other than CoreError, ApiFailure among
    // them, pass through unchanged, so wrapping an operation twice does no harm.
    co_await std::move(op);
  } catch (const singbox::CoreError&) {
    throw serviceFailure();
  }
}

}  // namespace

SingboxVpnEngine::SingboxVpnEngine(std::unique_ptr<singbox::SingboxService> service,
                                   std::shared_ptr<Clock> clock)
    : service_(std::move(service)), clock_(std::move(clock)) {}

SingboxVpnEngine::~SingboxVpnEngine() = default;

// The first caller runs the work and the others wait for its result through the shared completer.
// After a success the completer stays in place, so later calls do not run the work again.
QCoro::Task<void> SingboxVpnEngine::initialize() {
  auto self = shared_from_this();
  if (auto running = initialization_) {
    auto waiting = running->wait();
    co_await waiting;
    co_return;
  }
  auto run = std::make_shared<Completer<bool>>();
  // Set before runInitialize is called, because that runs at once up to its first suspension and a
  // call arriving meanwhile must find it.
  initialization_ = run;
  try {
    auto body = runInitialize();
    co_await std::move(body);
  } catch (...) {
    // Cleared before the waiters are told, so that one of them can start a new attempt straight
    // away instead of meeting the failed one.
    if (initialization_ == run) initialization_.reset();
    run->fail(std::current_exception());
    throw;
  }
  run->complete(true);
}

QCoro::Task<void> SingboxVpnEngine::runInitialize() {
  auto prepare = mapCoreErrors(prepareService());
  co_await std::move(prepare);

  // A profile left from an earlier run tells which node the running core uses.
  try {
    profilePath_ = profileFile();
    if (profilePath_) {
      QFile file(*profilePath_);
      if (file.exists() && file.open(QIODevice::ReadOnly)) {
        const QByteArray text = file.readAll();
        const Json doc = Json::parse(text.constData(), text.constData() + text.size());
        selection_.emplace(doc, rootGroupTag());
      }
    }
  } catch (...) {
    // An unreadable profile does not fail the initialisation. Without a selection, onGroups
    // reports neither node nor delay until connect builds a new one.
    selection_.reset();
  }

  // A repeated initialisation must not add a second listener, and dispose may have run while the
  // service was being prepared.
  if (statusSubscriptions_.empty() && !disposed_) {
    // The engine holds the subscription, so a strong pointer in the callbacks could keep the
    // engine alive through itself.
    std::weak_ptr<SingboxVpnEngine> weak = weak_from_this();
    statusSubscriptions_.push_back(service_->status().listen(
        [weak](const SingboxStatus& s) {
          if (auto self = weak.lock()) self->onStatus(s);
        },
        [weak](const QString&) {
          if (auto self = weak.lock()) {
            self->publish(
                TunnelState{TunnelPhase::failed,
                            QString::fromLatin1(tunnel_errors::kVpnPermissionOrServiceError)});
          }
        }));
  }

  auto after = mapCoreErrors(afterInitialize());
  co_await std::move(after);
}

QCoro::Task<void> SingboxVpnEngine::prepareService() {
  // A retry after a failed later step must not initialise the service twice.
  if (service_->status().isValid()) co_return;
  auto init = mapCoreErrors(service_->init());
  // If the service has not answered after 12,000 ms, the wait ends with the same ApiFailure that a
  // CoreError becomes.
  auto limited = withDeadline(clock_, std::move(init), kPrepareLimitMs,
                              std::make_exception_ptr(serviceFailure()));
  co_await std::move(limited);
}

// Runs as the last step of the initialisation: if an override throws, the next initialize repeats
// the earlier steps, but keeps the existing status listener.
QCoro::Task<void> SingboxVpnEngine::afterInitialize() { co_return; }

QCoro::Task<void> SingboxVpnEngine::urlTestAuto() {
  auto test = service_->urlTest(QStringLiteral("auto"));
  const singbox::Outcome outcome = co_await std::move(test);
  if (!outcome.ok()) throw failures::requestFailed();
}

QCoro::Task<void> SingboxVpnEngine::selectAuto() {
  auto select = service_->selectOutbound(rootGroupTag(), QStringLiteral("auto"));
  co_await std::move(select);
}

QCoro::Task<void> SingboxVpnEngine::connect(nlohmann::ordered_json config) {
  auto self = shared_from_this();
  // Each connect and disconnect takes a new number, and an overtaken connect returns without an
  // error. If this call holds 1 and a disconnect during initialize makes the counter 2, the check
  // below ends it before the profile is written.
  const quint64 epoch = ++connectEpoch_;
  auto init = initialize();
  co_await std::move(init);
  if (epoch != connectEpoch_) co_return;

  // Built from the configuration as given, whereas runInitialize rebuilds it from the saved
  // profileForm output. An override of profileForm must therefore keep what VpnSelection reads.
  selection_.emplace(config, rootGroupTag());
  if (!profilePath_) profilePath_ = profileFile();
  if (!profilePath_) throw serviceFailure();
  const QString path = *profilePath_;
  {
    QDir().mkpath(QFileInfo(path).absolutePath());
    // QSaveFile writes to a temporary file and replaces the profile on commit, so a failed write
    // leaves the previous profile whole. The block closes the file before the core is started with
    // it.
    QSaveFile file(path);
    const std::string text = profileForm(config).dump();
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(text.data(), static_cast<qint64>(text.size())) !=
            static_cast<qint64>(text.size()) ||
        !file.commit()) {
      throw serviceFailure();
    }
  }

  if (epoch != connectEpoch_) co_return;
  // Reset before the start step, so that a "started" report arriving during it is held by an
  // engine that waits for its own confirmation.
  startConfirmed_ = false;
  std::weak_ptr<SingboxVpnEngine> weak = self;
  // Lets a start hook with several steps notice that a newer connect or a disconnect overtook it.
  // It also answers false once the engine is gone.
  std::function<bool()> isCurrent = [weak, epoch] {
    auto engine = weak.lock();
    return engine && engine->connectEpoch_ == epoch;
  };
  auto start = mapCoreErrors(startTunnel(path, config, std::move(isCurrent)));
  co_await std::move(start);
  if (epoch != connectEpoch_ || disposed_) co_return;
  startConfirmed_ = true;
  // The "started" report and the end of startTunnel can come in either order. If the report came
  // first and was held, it is published here; if it comes later, onStatus publishes it because
  // startConfirmed_ is set.
  if (coreStarted_ && current_.phase != TunnelPhase::connected) publishStarted();
}

QCoro::Task<void> SingboxVpnEngine::disconnect() {
  auto self = shared_from_this();
  // Makes a connect still under way give up at its next check.
  ++connectEpoch_;
  startConfirmed_ = false;
  // With no initialisation running or done there is no core to stop and no report to wait for, so
  // the idle state is published directly.
  if (!initialization_) {
    publish(TunnelState{});
    co_return;
  }
  auto stop = mapCoreErrors(stopTunnel());
  co_await std::move(stop);
}

// Selection and file go together, since a later initialisation would rebuild the selection from a
// file left behind. A running tunnel is not stopped, but its next groups report clears the
// published node and delay.
QCoro::Task<void> SingboxVpnEngine::clearProfile() {
  selection_.reset();
  if (!profilePath_) profilePath_ = profileFile();
  if (profilePath_ && QFile::exists(*profilePath_)) QFile::remove(*profilePath_);
  co_return;
}

// Ends when the test has succeeded and a groups report has brought a delay. It also ends without
// an error if the tunnel leaves connected after the test, because publish releases the waiter, so
// success does not prove that a delay is known.
QCoro::Task<void> SingboxVpnEngine::refreshLatency() {
  auto self = shared_from_this();
  if (current_.phase != TunnelPhase::connected) co_return;
  auto waiter = std::make_shared<Completer<bool>>();
  // Registered before the test starts, since the report with the new delay may arrive before the
  // test's own answer.
  latencyWaiter_ = waiter;
  // Engine and waiter are passed as parameters, which the coroutine keeps in its frame. Captures
  // would live in the temporary lambda and be gone when the coroutine resumes.
  auto both = [](std::shared_ptr<SingboxVpnEngine> engine,
                 std::shared_ptr<Completer<bool>> w) -> QCoro::Task<void> {
    auto test = engine->urlTestAuto();
    co_await std::move(test);
    auto seen = w->wait();
    co_await seen;
  }(self, waiter);
  // One limit covers both steps: if the test takes 6 of the 15 seconds, 9 remain for the report.
  auto limited = withDeadline(clock_, std::move(both), kLatencyLimitMs,
                              std::make_exception_ptr(failures::requestFailed()));
  try {
    co_await std::move(limited);
  } catch (...) {
    // Removes this call's own waiter and leaves one that a newer call has put in its place.
    if (latencyWaiter_ == waiter) latencyWaiter_.reset();
    throw;
  }
  if (latencyWaiter_ == waiter) latencyWaiter_.reset();
}

// Ends the reporting but does not stop the tunnel. A pending refreshLatency is released first, and
// the state stream closes last.
void SingboxVpnEngine::dispose() {
  disposed_ = true;
  releaseLatencyWaiter();
  ++statsEpoch_;
  statsSubscription_.cancel();
  groupsSubscription_.cancel();
  for (auto& sub : statusSubscriptions_) sub.cancel();
  statusSubscriptions_.clear();
  states_.close();
}

void SingboxVpnEngine::releaseLatencyWaiter() {
  // Taken out of the member before it is completed, so a caller that resumes at once can register
  // a new waiter without losing it.
  if (auto waiter = std::exchange(latencyWaiter_, nullptr)) waiter->complete(true);
}

void SingboxVpnEngine::onStatus(const SingboxStatus& status) {
  // Read before the flags are overwritten; it tells a repeated "stopped" from a real end of the
  // core.
  const bool wasStopped = coreStopped_;
  coreStarted_ = status.kind() == SingboxStatus::Kind::started;
  coreStopped_ = status.kind() == SingboxStatus::Kind::stopped;
  switch (status.kind()) {
    case SingboxStatus::Kind::stopping:
      // The start time survives this phase, while publish clears rates, delay and node.
      publish(current_.withPhase(TunnelPhase::disconnecting));
      break;
    case SingboxStatus::Kind::started:
      if (status.alert() == SingboxAlert::helperLost) {
        // The tunnel is gone with its helper; only a new connect brings both back.
        publish(TunnelState{TunnelPhase::failed, alertKey(*status.alert())});
        tunnelLost();
      } else if (status.alert()) {
        // The core keeps trying the line; until a node answers this is a reconnect.
        publish(current_.withPhase(TunnelPhase::connecting).withError(alertKey(*status.alert())));
      } else if (connectedOnCoreReport() || startConfirmed_) {
        // Held until the start step says the whole tunnel is up, where the engine asks for that.
        publishStarted();
      }
      break;
    case SingboxStatus::Kind::starting:
      publish(current_.withPhase(TunnelPhase::connecting).withError(std::nullopt));
      break;
    case SingboxStatus::Kind::stopped:
      // Only a core that ran since ends the current start. The status stream replays its last
      // value to a new listener from the event loop, which may be after our start answered:
      // that repeated "stopped" says nothing about this start.
      if (!wasStopped) startConfirmed_ = false;
      if (status.alert()) {
        publish(TunnelState{TunnelPhase::failed, alertKey(*status.alert())});
        // A repeated "stopped" with this alert publishes the failure again but does not call the
        // hook again.
        if (!wasStopped && status.alert() == SingboxAlert::helperLost) tunnelLost();
      } else {
        publish(TunnelState{});
      }
      break;
  }
}

// A repeated "started" while connected keeps the start time. Coming from connecting, where publish
// has cleared it, the time is taken anew, so a reconnect counts from zero. If the core was found
// already running, the phase before was disconnected and the start time stays unknown.
void SingboxVpnEngine::publishStarted() {
  std::optional<QDateTime> at = current_.connectedAt;
  if (!at && current_.phase == TunnelPhase::connecting) {
    at = QDateTime::fromMSecsSinceEpoch(clock_->nowMs());
  }
  // A fault the core reported while it retried is over once it is connected again.
  publish(current_.withPhase(TunnelPhase::connected).withConnectedAt(at).withError(std::nullopt));
}

void SingboxVpnEngine::publish(TunnelState next) {
  const TunnelPhase previous = current_.phase;
  const bool connected = next.phase == TunnelPhase::connected;
  if (next.phase == TunnelPhase::connecting || next.phase == TunnelPhase::disconnected ||
      next.phase == TunnelPhase::failed) {
    next.connectedAt.reset();
  }
  if (!connected) {
    releaseLatencyWaiter();
    next = next.withRates(std::nullopt, std::nullopt)
               .withLatencyMs(std::nullopt)
               .withNodeId(std::nullopt);
  }
  // Stored before it is sent, so listeners that ask currentState() get the new value, and
  // startStats below checks the new phase.
  current_ = next;
  if (!states_.isClosed()) states_.add(next);
  // Acts on the change of phase alone: the connected states that onStats and onGroups publish
  // leave the running watches as they are.
  if (connected && previous != TunnelPhase::connected) startStats();
  if (!connected && previous == TunnelPhase::connected) endStats();
}

void SingboxVpnEngine::endStats() {
  ++statsEpoch_;
  // Cancelling stops the report clients before it returns, so the next watch starts clean.
  statsSubscription_.cancel();
  groupsSubscription_.cancel();
}

void SingboxVpnEngine::startStats() {
  // Reports carry the number of their watch. The first connection uses 1, its end makes the
  // counter 2 and the next connection uses 3, so a late report with 1 is dropped.
  const quint64 epoch = ++statsEpoch_;
  statsSubscription_.cancel();
  groupsSubscription_.cancel();
  if (epoch != statsEpoch_ || current_.phase != TunnelPhase::connected || states_.isClosed()) {
    return;
  }
  // New for each watch, so the automatic delay test runs once per connection.
  auto flags = std::make_shared<WatchFlags>();
  std::weak_ptr<SingboxVpnEngine> weak = weak_from_this();
  try {
    auto stats = service_->watchStats();
    statsSubscription_ = stats.listen([weak, epoch](const singbox::SingboxStats& s) {
      if (auto self = weak.lock()) self->onStats(epoch, s);
    });
  } catch (const singbox::CoreError&) {
    // Without a report client the last published values stay.
  }
  if (epoch != statsEpoch_) return;
  // Has its own try, so node and delay still work when the statistics client could not be created.
  try {
    auto groups = service_->watchGroups();
    groupsSubscription_ = groups.listen([weak, epoch, flags](const singbox::SingboxGroups& g) {
      if (auto self = weak.lock()) self->onGroups(epoch, flags, g);
    });
  } catch (const singbox::CoreError&) {
  }
}

void SingboxVpnEngine::onStats(quint64 epoch, const singbox::SingboxStats& stats) {
  if (epoch != statsEpoch_ || current_.phase != TunnelPhase::connected) return;
  // The report comes every second; an idle tunnel's rates stay the same, and so does all
  // that follows from them, down to the screen.
  if (current_.upload == stats.uplink && current_.download == stats.downlink) return;
  // The first report of an idle tunnel is still published: absent rates differ from 0, so 0 and 0
  // count as a change once.
  publish(current_.withRates(stats.uplink, stats.downlink));
}

void SingboxVpnEngine::onGroups(quint64 epoch, const std::shared_ptr<WatchFlags>& flags,
                                const singbox::SingboxGroups& groups) {
  if (epoch != statsEpoch_ || current_.phase != TunnelPhase::connected) return;
  const QString root = rootGroupTag();
  const singbox::SingboxOutboundGroup* rootGroup = nullptr;
  for (const auto& g : groups) {
    if (g.tag == root) {
      rootGroup = &g;
      break;
    }
  }
  const bool onAuto = rootGroup && rootGroup->selected == QLatin1String("auto");
  // The rest of such a report is skipped, which leaves node and delay as published. If the root
  // group is missing altogether, the report is still evaluated, but no delay test starts.
  if (rootGroup && !onAuto) {
    // A manual choice in the root selector: the core goes back to the automatic group.
    if (!flags->selecting) runSelectAuto(shared_from_this(), flags);
    return;
  }

  std::optional<QString> nodeId;
  std::optional<int> latency;
  if (selection_) {
    std::vector<Json> list;
    list.reserve(groups.size());
    for (const auto& g : groups) list.push_back(g.toJson());
    nodeId = selection_->resolve(list);
    latency = selection_->latency(list, nodeId);
  }
  // Done before the comparison, because a test may give the same delay again: with 80 ms before
  // and after, nothing is published, yet refreshLatency must not wait for its limit.
  if (latency) releaseLatencyWaiter();
  if (nodeId != current_.nodeId || latency != current_.latencyMs) {
    publish(current_.withNodeId(nodeId).withLatencyMs(latency));
  }
  // The publish above may have led to the end of this watch, hence the second look at the epoch.
  if (onAuto && !flags->autoTested && epoch == statsEpoch_) {
    flags->autoTested = true;
    runUrlTestQuietly(shared_from_this());
  }
}

// Nobody awaits this task, so it holds the engine itself and keeps its failures. selecting is
// cleared either way, and a later report that still shows a manual choice tries again.
QCoro::Task<void> SingboxVpnEngine::runSelectAuto(std::shared_ptr<SingboxVpnEngine> self,
                                                  std::shared_ptr<WatchFlags> flags) {
  flags->selecting = true;
  try {
    auto select = mapCoreErrors(self->selectAuto());
    co_await std::move(select);
  } catch (...) {
  }
  flags->selecting = false;
}

// A failure is dropped because no caller asked for this test; autoTested stays set, so the watch
// does not repeat it.
QCoro::Task<void> SingboxVpnEngine::runUrlTestQuietly(std::shared_ptr<SingboxVpnEngine> self) {
  try {
    auto test = mapCoreErrors(self->urlTestAuto());
    co_await std::move(test);
  } catch (...) {
  }
}

// ---- LocalCoreVpnEngine ----

LocalCoreVpnEngine::LocalCoreVpnEngine(std::unique_ptr<singbox::SingboxService> service,
                                       std::shared_ptr<Clock> clock, QString baseDir)
    : SingboxVpnEngine(std::move(service), std::move(clock)), baseDir_(std::move(baseDir)) {}

// The base step initialises the service before setup is called on it. setUp_ is set after success
// alone, so a failed setup is tried again by the next initialize.
QCoro::Task<void> LocalCoreVpnEngine::prepareService() {
  auto base = SingboxVpnEngine::prepareService();
  co_await std::move(base);
  if (setUp_) co_return;
  const QString work = baseDir_ + QStringLiteral("/work");
  const QString temp = baseDir_ + QStringLiteral("/tmp");
  QDir().mkpath(work);
  QDir().mkpath(temp);
  singbox::SingboxDirectories dirs{baseDir_, work, temp};
  auto setup = service().setup(dirs, false);
  const singbox::Outcome outcome = co_await std::move(setup);
  if (!outcome.ok()) {
    throw ApiFailure(-1, QString::fromLatin1(tunnel_errors::kVpnPermissionOrServiceError));
  }
  setUp_ = true;
}

// Gives a path whether or not the file exists; connect creates the folder when it writes.
std::optional<QString> LocalCoreVpnEngine::profileFile() {
  return baseDir_ + QStringLiteral("/core-profile.json");
}

// The core reads the saved profile, so the configuration is not needed here. A refused start gives
// the start-failed key, while a CoreError becomes the general service key in connect.
QCoro::Task<void> LocalCoreVpnEngine::startTunnel(QString file, Json, std::function<bool()>) {
  auto start = service().start(file, false);
  const singbox::Outcome outcome = co_await std::move(start);
  if (!outcome.ok()) throw ApiFailure(-1, QString::fromLatin1(tunnel_errors::kTunnelStartFailed));
}

// Publishes nothing itself; the idle state follows from the core's "stopped" report.
QCoro::Task<void> LocalCoreVpnEngine::stopTunnel() {
  auto stop = service().stop();
  const singbox::Outcome outcome = co_await std::move(stop);
  if (!outcome.ok()) throw ApiFailure(-1, QString::fromLatin1(tunnel_errors::kTunnelStartFailed));
}

}  // namespace velmora
