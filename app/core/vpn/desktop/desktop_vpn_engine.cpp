#include "core/vpn/desktop/desktop_vpn_engine.h"

#include <QtCore/QDir>
#include <QtCore/QLoggingCategory>
#include <QtCore/QStandardPaths>
#include <QtCore/QUrl>

#include "core/models/api_failure.h"
#include "core/util/deadline.h"
#include "core/vpn/desktop/desktop_preferences.h"
#include "core/vpn/desktop/desktop_tun_platform_adapter.h"
#include "core/vpn/tunnel_state.h"
#include "qx_singbox_plugin/singbox/model/singbox_config_option.h"

namespace velmora::desktop {

Q_LOGGING_CATEGORY(lcDesktopEngine, "velmora.desktoptun.engine", QtWarningMsg)

namespace {

// One key stands for every preparation or options failure; the details, where there are any, go to
// the debug log.
ApiFailure serviceError() {
  return ApiFailure(kDesktopFailureCode,
                    QString::fromLatin1(tunnel_errors::kVpnPermissionOrServiceError));
}

// Only the key travels on; the result's own message is dropped here, so log it beforehand if it
// matters.
ApiFailure tunFailure(const DesktopTunOperationResult& result) {
  return ApiFailure(kDesktopFailureCode, desktopTunUserError(result));
}

}  // namespace

// Turns the core's outcome into the form the service expects, nothing for success. The error text
// must stay unaltered, since its prefix later selects the user key.
QCoro::Task<std::optional<QString>> SingboxDesktopTunRuntime::start(QString profilePath) {
  auto starting = service_.start(profilePath, false);
  const singbox::Outcome outcome = co_await std::move(starting);
  if (outcome.ok()) co_return std::nullopt;
  co_return outcome.error();
}

QCoro::Task<std::optional<QString>> SingboxDesktopTunRuntime::stop() {
  auto stopping = service_.stop();
  const singbox::Outcome outcome = co_await std::move(stopping);
  if (outcome.ok()) co_return std::nullopt;
  co_return outcome.error();
}

DesktopVpnEngine::DesktopVpnEngine(std::unique_ptr<singbox::SingboxService> service,
                                   std::shared_ptr<Clock> clock, QStringList extraDirectHosts,
                                   DesktopEngineSettings settings)
    : SingboxVpnEngine(std::move(service), std::move(clock)),
      extraDirectHosts_(std::move(extraDirectHosts)),
      settings_(std::move(settings)) {}

// Can be called again after a failure: baseDir_, setUp_ and tun_ mark the finished steps, and each
// is set only when its step is through. The order matters, as the core's setup needs the
// directories and the tunnel service is built last.
QCoro::Task<void> DesktopVpnEngine::prepareService() {
  // Steps that completed in an earlier attempt are kept; the failed one runs again.
  try {
    auto base = SingboxVpnEngine::prepareService();
    co_await std::move(base);
  } catch (...) {
    throw serviceError();
  }
  // A configured directory wins over the application data location. baseDir_ is assigned last, so
  // a directory that could not be created leaves it empty and the next attempt tries again.
  if (baseDir_.isEmpty()) {
    QString dir = settings_.baseDir;
    if (dir.isEmpty()) dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (dir.isEmpty() || !QDir().mkpath(dir)) throw serviceError();
    tempDir_ = QDir::tempPath();
    baseDir_ = QDir::cleanPath(dir);
  }
  if (!setUp_) {
    singbox::SingboxDirectories dirs{baseDir_, baseDir_, tempDir_};
    QString error;
    try {
      auto setup = service().setup(dirs, false);
      const singbox::Outcome outcome = co_await std::move(setup);
      error = outcome.error();
    } catch (const std::exception& e) {
      error = QString::fromUtf8(e.what());
    }
    if (!error.isEmpty()) {
      qCDebug(lcDesktopEngine).noquote() << "[DesktopTun] core setup failed:" << error;
      throw serviceError();
    }
    setUp_ = true;
  }
  if (!tun_) {
    DesktopTunOperations ops;
    // A supplied factory replaces the platform adapter entirely; the launcher and helper directory
    // settings are then not used here.
    if (settings_.operations) {
      ops = settings_.operations(baseDir_);
    } else {
      auto adapter = std::make_shared<DesktopTunPlatformAdapter>(baseDir_, settings_.launcher,
                                                                 settings_.helperDirectory);
      ops = adapter->operations();
    }
    tun_ = std::make_shared<DesktopTunService>(
        settings_.tun, std::make_shared<SingboxDesktopTunRuntime>(service()), std::move(ops),
        clock());
  }
}

// There is no path until prepareService has settled the base directory.
std::optional<QString> DesktopVpnEngine::profileFile() {
  if (baseDir_.isEmpty()) return std::nullopt;
  return baseDir_ + QLatin1Char('/') + QString::fromLatin1(DesktopCoreProfile::kProfileFileName);
}

// Built without extraDirectHosts_; startTunnel adds those when it makes the core's options.
Json DesktopVpnEngine::profileForm(const Json& config) const {
  return DesktopCoreProfile::fromConfig(config).toProfile();
}

QCoro::Task<void> DesktopVpnEngine::startTunnel(QString file, Json config,
                                                std::function<bool()> isCurrent) {
  const DesktopCoreProfile profile = DesktopCoreProfile::fromConfig(config, extraDirectHosts_);
  QString error;
  try {
    DesktopTunnelChoices choices;
    choices.killSwitch = !settings_.killSwitch || settings_.killSwitch();
    choices.allowLocalNetwork = !settings_.allowLocalNetwork || settings_.allowLocalNetwork();
    choices.serviceEndpoints = settings_.serviceEndpoints;
    const auto option =
        singbox::SingboxConfigOption::fromJson(profile.toOptions(settings_.corePorts, choices));
    auto changing = service().changeOptions(option);
    const singbox::Outcome outcome = co_await std::move(changing);
    error = outcome.error();
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
    if (error.isEmpty()) error = QStringLiteral("options rejected");
  }
  if (!error.isEmpty()) {
    qCDebug(lcDesktopEngine).noquote() << "[DesktopTun] options rejected:" << error;
    throw serviceError();
  }
  // A superseded request still sets the options but starts nothing.
  if (!isCurrent()) co_return;
  if (!tun_) throw serviceError();
  auto tun = tun_;
  if (auto restart = helperRestart_) co_await restart->wait();
  DesktopTunOperationResult result;
  try {
    auto connecting = tun->connect(file);
    result = co_await std::move(connecting);
  } catch (const ApiFailure&) {
    throw;
  } catch (...) {
    throw tunFailure(DesktopTunOperationResult::failure(DesktopTunFailureCode::helperLaunchFailed,
                                                        QStringLiteral("launch error")));
  }
  if (!result.ok()) throw tunFailure(result);
}

// Without a tunnel service this engine has started nothing, so stopping completes quietly.
QCoro::Task<void> DesktopVpnEngine::stopTunnel() {
  if (!tun_) co_return;
  auto tun = tun_;
  DesktopTunOperationResult result;
  try {
    auto stopping = tun->disconnect();
    result = co_await std::move(stopping);
  } catch (...) {
    throw tunFailure(DesktopTunOperationResult::failure(DesktopTunFailureCode::coreStopFailed,
                                                        QStringLiteral("stop error")));
  }
  if (!result.ok()) throw tunFailure(result);
}

void DesktopVpnEngine::tunnelLost() {
  if (!tun_ || helperRestart_) return;
  helperRestart_ = std::make_shared<Completer<bool>>();
  restartHelper(std::static_pointer_cast<DesktopVpnEngine>(shared_from_this()), tun_);
}

QCoro::Task<void> DesktopVpnEngine::restartHelper(std::shared_ptr<DesktopVpnEngine> self,
                                                  std::shared_ptr<DesktopTunService> tun) {
  DesktopTunOperationResult result;
  try {
    auto readying = tun->ensureReady();
    result = co_await std::move(readying);
  } catch (...) {
    result = DesktopTunOperationResult::failure(DesktopTunFailureCode::helperLaunchFailed,
                                                QStringLiteral("launch error"));
  }
  if (result.ok()) {
    qCInfo(lcDesktopEngine) << "[DesktopTun] the helper was lost and has been started again";
  } else {
    qCWarning(lcDesktopEngine).noquote()
        << "[DesktopTun] the helper was lost and could not be started again:"
        << toString(*result.code);
  }
  auto restart = std::exchange(self->helperRestart_, nullptr);
  if (restart) restart->complete(result.ok());
}

// A failed or late stop is logged and not thrown, so it cannot hold up the caller's own ending.
// Holding self keeps the engine alive across the suspension.
QCoro::Task<void> DesktopVpnEngine::shutdown() {
  auto self = shared_from_this();
  if (currentState().phase == TunnelPhase::disconnected || !tun_) co_return;
  auto tun = tun_;
  // The service is passed as a parameter because parameters are copied into the coroutine's frame,
  // whereas captures would stay in the lambda object and end with it. A failed result is thrown so
  // that it meets the timeout in the same handlers.
  auto stop = [](std::shared_ptr<DesktopTunService> t) -> QCoro::Task<void> {
    auto stopping = t->shutdown();
    const DesktopTunOperationResult result = co_await std::move(stopping);
    if (!result.ok()) throw std::runtime_error(toString(*result.code));
  };
  try {
    auto limited = withDeadline(clock(), stop(tun), settings_.shutdownLimitMs,
                                std::make_exception_ptr(std::runtime_error("timed out")));
    co_await std::move(limited);
  } catch (const std::exception& e) {
    qCDebug(lcDesktopEngine).noquote() << "[DesktopTun] shutdown failed:" << e.what();
  } catch (...) {
    qCDebug(lcDesktopEngine).noquote() << "[DesktopTun] shutdown failed";
  }
}

// Takes the tunnel down before the helper is told to exit. Exceptions from initialize or
// disconnect reach the caller and leave the helper running; a failed exit itself is returned as
// false.
QCoro::Task<bool> DesktopVpnEngine::exitHelper() {
  auto self = shared_from_this();
  auto init = initialize();
  co_await std::move(init);
  if (currentState().phase != TunnelPhase::disconnected) {
    auto stopping = disconnect();
    co_await std::move(stopping);
  }
  if (!tun_) co_return false;
  auto tun = tun_;
  auto exiting = tun->exitPersistentHelper();
  const DesktopTunOperationResult result = co_await std::move(exiting);
  co_return result.ok();
}

// Every doubt, be it a failed initialization, an exception or no usable answer, becomes unknown.
// It must not become idle, which would claim that the helper holds nothing.
QCoro::Task<TunnelGuardState> DesktopVpnEngine::guardState() {
  auto self = shared_from_this();
  try {
    auto init = initialize();
    co_await std::move(init);
  } catch (...) {
    co_return TunnelGuardState::unknown;
  }
  if (!tun_) co_return TunnelGuardState::unknown;
  auto tun = tun_;
  std::optional<HelperTunnelStatus> status;
  try {
    auto asking = tun->tunnelStatus();
    status = co_await std::move(asking);
  } catch (...) {
    co_return TunnelGuardState::unknown;
  }
  if (!status) co_return TunnelGuardState::unknown;
  switch (status->state) {
    case HelperTunnelState::idle:
      co_return TunnelGuardState::idle;
    case HelperTunnelState::open:
      co_return TunnelGuardState::open;
    case HelperTunnelState::blocked:
      co_return TunnelGuardState::blocked;
  }
  co_return TunnelGuardState::unknown;
}

QCoro::Task<void> DesktopVpnEngine::releaseBlock() {
  auto self = shared_from_this();
  auto init = initialize();
  co_await std::move(init);
  const TunnelPhase phase = currentState().phase;
  // A tunnel of ours coming up replaces the block itself; closing would tear it down.
  if (phase != TunnelPhase::disconnected && phase != TunnelPhase::failed) co_return;
  if (!tun_) throw serviceError();
  auto tun = tun_;
  auto closing = tun->closeTunnel();
  const DesktopTunOperationResult result = co_await std::move(closing);
  if (result.ok()) co_return;
  // This code means the verified helper did not confirm the close, reported as a failed request.
  // Other failures, such as portOccupied, keep their own user key.
  if (result.code == DesktopTunFailureCode::tunnelCloseFailed) {
    qCDebug(lcDesktopEngine).noquote()
        << "[DesktopTun] unblock failed:" << result.message.value_or(QString());
    throw failures::requestFailed();
  }
  throw tunFailure(result);
}

QCoro::Task<void> DesktopVpnEngine::holdForSwitch() {
  auto self = shared_from_this();
  // Only a tunnel of ours that stands has anything to hold.
  if (!tun_ || currentState().phase == TunnelPhase::disconnected) co_return;
  auto tun = tun_;
  try {
    auto holding = tun->holdForSwitch();
    co_await std::move(holding);
  } catch (...) {
    qCDebug(lcDesktopEngine) << "[DesktopTun] hold for a switch failed";
  }
}

QCoro::Task<std::optional<HelperTunnelStatus>> DesktopVpnEngine::firewallStatus() {
  auto self = shared_from_this();
  try {
    auto init = initialize();
    co_await std::move(init);
  } catch (...) {
    co_return std::nullopt;
  }
  if (!tun_) co_return std::nullopt;
  auto tun = tun_;
  try {
    auto asking = tun->tunnelStatus();
    co_return co_await std::move(asking);
  } catch (...) {
    co_return std::nullopt;
  }
}

QCoro::Task<void> DesktopVpnEngine::applyLocalNetwork(bool allow) {
  auto self = shared_from_this();
  auto init = initialize();
  co_await std::move(init);
  if (!tun_) throw serviceError();
  auto tun = tun_;
  auto changing = tun->setLocalNetwork(allow);
  const DesktopTunOperationResult result = co_await std::move(changing);
  if (result.ok()) co_return;
  qCDebug(lcDesktopEngine).noquote()
      << "[DesktopTun] local network choice not applied:" << toString(*result.code)
      << result.message.value_or(QString());
  if (result.code == DesktopTunFailureCode::policyFailed) throw failures::requestFailed();
  throw tunFailure(result);
}

QStringList desktopServiceEndpoints(const AppConfig& config) {
  QStringList endpoints;
  for (const QString& origin : config.apiOrigins) {
    if (!isValidHttpsOrigin(origin)) continue;
    const QUrl url(origin, QUrl::StrictMode);
    const QString host = url.host();
    const QString shown =
        host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    endpoints << shown + QLatin1Char(':') + QString::number(url.port(443));
  }
  endpoints.removeDuplicates();
  return endpoints;
}

QStringList desktopDirectHosts(const AppConfig& config) {
  QStringList hosts;
  hosts << assetStorageHost();
  hosts << config.directHosts;
  for (const QString& url : {config.directUrlPrimary, config.directUrlSecondary}) {
    const QUrl parsed(url, QUrl::StrictMode);
    if (parsed.isValid() && !parsed.host().isEmpty()) hosts << parsed.host();
  }
  return hosts;
}

std::shared_ptr<DesktopVpnEngine> makeDesktopVpnEngine(
    std::shared_ptr<Clock> clock, const AppConfig& config,
    std::shared_ptr<TunnelHelperLauncher> launcher, std::shared_ptr<Preferences> prefs) {
  DesktopEngineSettings settings;
  settings.launcher = std::move(launcher);
  if (prefs) {
    settings.killSwitch = [prefs] { return readKillSwitch(*prefs); };
    settings.allowLocalNetwork = [prefs] { return readAllowLocalNetwork(*prefs); };
  }
  settings.serviceEndpoints = desktopServiceEndpoints(config);
  return std::make_shared<DesktopVpnEngine>(singbox::createSingboxService(), std::move(clock),
                                            desktopDirectHosts(config), std::move(settings));
}

}  // namespace velmora::desktop
