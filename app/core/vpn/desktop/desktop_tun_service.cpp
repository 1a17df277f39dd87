/*
 * Runs the life of the system-wide tunnel as coroutines over injected operations and a runtime.
 * Getting ready means inspecting the helper, probing its control port, checking routes, launching
 * it and waiting for the port; only then does connect start the runtime. An open port alone proves
 * nothing, so verifyPortOwner comes before each request or exit command sent to the helper.
 * Outcomes are a success or a failure code with a text, which desktopTunUserError maps to a
 * user-facing key. Calls share the last logged port owner, which keeps repeated warnings down.
 */
#include "core/vpn/desktop/desktop_tun_service.h"

#include <QtCore/QLoggingCategory>
#include <exception>
#include <typeinfo>

#include <orvik/protocol.h>

#include "core/vpn/desktop/linux_helper_owner.h"
#include "core/vpn/desktop/portable/helper_launch.h"
#include "core/vpn/desktop/portable/route_guard.h"
#include "core/vpn/desktop/tunnel_helper_launcher.h"

namespace velmora::desktop {

Q_LOGGING_CATEGORY(lcDesktopTun, "velmora.desktoptun", QtWarningMsg)

namespace {

#define TUN_DEBUG qCDebug(lcDesktopTun).noquote() << "[DesktopTun]"

// The key the user sees for a failure of this code, used as the text of failures we make
// ourselves: a text in one language would reach every user in that language.
QString userKey(DesktopTunFailureCode code) {
  // The result is built without a text, so the key depends on the code alone: routeConflict gives
  // "desktopTunRouteConflict", and helperTimeout gives the general "desktopTunFailed".
  return desktopTunUserError(DesktopTunOperationResult{code, std::nullopt});
}

DesktopTunOperationResult ownFailure(DesktopTunFailureCode code) {
  return DesktopTunOperationResult::failure(code, userKey(code));
}

// A failure with the helper's own text when it gave one.
DesktopTunOperationResult failureWith(DesktopTunFailureCode code,
                                      const std::optional<std::string>& text) {
  // An empty text counts as none, so a failure does not reach the user with a blank message.
  if (text && !text->empty()) {
    return DesktopTunOperationResult::failure(code, QString::fromStdString(*text));
  }
  return ownFailure(code);
}

const char* inspectionName(DesktopTunHelperInspectionStatus s) {
  switch (s) {
    case DesktopTunHelperInspectionStatus::ready:
      return "ready";
    case DesktopTunHelperInspectionStatus::missing:
      return "missing";
    case DesktopTunHelperInspectionStatus::incompatible:
      return "incompatible";
  }
  return "?";
}

}  // namespace

const char* toString(DesktopTunFailureCode code) {
  switch (code) {
    case DesktopTunFailureCode::helperIncompatible:
      return "helperIncompatible";
    case DesktopTunFailureCode::helperMissing:
      return "helperMissing";
    case DesktopTunFailureCode::routeConflict:
      return "routeConflict";
    case DesktopTunFailureCode::helperLaunchFailed:
      return "helperLaunchFailed";
    case DesktopTunFailureCode::authorizationCancelled:
      return "authorizationCancelled";
    case DesktopTunFailureCode::helperTimeout:
      return "helperTimeout";
    case DesktopTunFailureCode::portOccupied:
      return "portOccupied";
    case DesktopTunFailureCode::helperForeign:
      return "helperForeign";
    case DesktopTunFailureCode::helperVerificationFailed:
      return "helperVerificationFailed";
    case DesktopTunFailureCode::coreStartFailed:
      return "coreStartFailed";
    case DesktopTunFailureCode::coreStopFailed:
      return "coreStopFailed";
    case DesktopTunFailureCode::helperExitFailed:
      return "helperExitFailed";
    case DesktopTunFailureCode::tunnelCloseFailed:
      return "tunnelCloseFailed";
    case DesktopTunFailureCode::policyFailed:
      return "policyFailed";
  }
  return "unknown";
}

// Texts are tested before codes because they tell more: the first two checks apply whatever the
// code is, even when there is none.
QString desktopTunUserError(const DesktopTunOperationResult& result) {
  if (result.message && *result.message == QString::fromUtf8(kMacosInstallLocationMessage)) {
    return QStringLiteral("desktopTunInstallRequired");
  }
  // Only the beginning has to match, so details may follow the known message.
  if (result.message && result.message->startsWith(QLatin1String(kUnprotectedHelperMessage))) {
    return QStringLiteral("desktopTunHelperUnprotected");
  }
  if (!result.code) return QStringLiteral("desktopTunFailed");
  // The core reached the helper, but the interface, routes or DNS did not come up.
  if (*result.code == DesktopTunFailureCode::coreStartFailed && result.message &&
      result.message->startsWith(QLatin1String(kTunFailurePrefix))) {
    return QStringLiteral("desktopTunNetworkFailed");
  }
  switch (*result.code) {
    case DesktopTunFailureCode::routeConflict:
      return QStringLiteral("desktopTunRouteConflict");
    case DesktopTunFailureCode::helperMissing:
    case DesktopTunFailureCode::helperIncompatible:
      return QStringLiteral("desktopTunHelperMissing");
    case DesktopTunFailureCode::authorizationCancelled:
      return QStringLiteral("desktopTunAuthorizationCancelled");
    case DesktopTunFailureCode::portOccupied:
      return QStringLiteral("desktopTunPortOccupied");
    case DesktopTunFailureCode::helperForeign:
      return QStringLiteral("desktopTunHelperForeign");
    // Codes without a key of their own, such as helperTimeout, coreStopFailed or policyFailed,
    // share the general one.
    default:
      return QStringLiteral("desktopTunFailed");
  }
}

// Lets disconnect treat a stop with nothing running as done. Case is ignored and the phrase may
// stand anywhere: "Service NOT STARTED" matches.
bool isAlreadyStoppedText(const QString& text) {
  const QString lower = text.toLower();
  return lower.contains(QStringLiteral("not started")) ||
         lower.contains(QStringLiteral("not found"));
}

DesktopTunService::DesktopTunService(DesktopTunServiceSettings settings,
                                     std::shared_ptr<DesktopTunRuntime> runtime,
                                     DesktopTunOperations ops, std::shared_ptr<Clock> clock)
    : settings_(settings),
      runtime_(std::move(runtime)),
      ops_(std::move(ops)),
      clock_(std::move(clock)) {}

// Succeeds only through verifyPortOwner, whether the helper was already running or has just been
// launched. The helper file is inspected first in both cases, so an unusable file fails even while
// the port is open.
QCoro::Task<DesktopTunOperationResult> DesktopTunService::ensureReady() {
  using F = DesktopTunFailureCode;
  auto inspecting = ops_.inspectHelper();
  const DesktopTunHelperInspection inspection = co_await std::move(inspecting);
  TUN_DEBUG << "helper inspection:" << inspectionName(inspection.status);
  if (inspection.status == DesktopTunHelperInspectionStatus::incompatible) {
    co_return failureWith(F::helperIncompatible, inspection.message);
  }
  if (inspection.status == DesktopTunHelperInspectionStatus::missing) {
    co_return failureWith(F::helperMissing, inspection.message);
  }

  auto probing = ops_.isPortOpen(settings_.helperPort);
  // An open port settles the matter here: the verified helper is ready and any other holder is an
  // error. Nothing is launched against an occupied port.
  if (co_await std::move(probing)) {
    auto verifying = verifyPortOwner();
    co_return co_await std::move(verifying);
  }

  auto reading = ops_.readRouteTable();
  const std::optional<std::string> table = co_await std::move(reading);
  // A table that could not be read does not stop the start; only a conflict actually found does.
  // Checking before the launch spares the user an authorization prompt for a start that would be
  // refused anyway.
  if (table) {
    const auto conflicts = findDesktopTunRouteConflicts(*table, settings_.platform);
    if (!conflicts.empty()) {
      TUN_DEBUG << "route conflict:" << QString::fromStdString(conflicts.front().toString());
      co_return ownFailure(F::routeConflict);
    }
  }

  auto launching = ops_.launchHelper();
  const DesktopTunHelperLaunchResult launch = co_await std::move(launching);
  TUN_DEBUG << "helper launch:" << toString(launch.status);
  switch (launch.status) {
    case DesktopTunHelperLaunchStatus::failed:
      co_return failureWith(F::helperLaunchFailed, launch.message);
    case DesktopTunHelperLaunchStatus::cancelled:
      co_return failureWith(F::authorizationCancelled, launch.message);
    case DesktopTunHelperLaunchStatus::missing:
      co_return failureWith(F::helperMissing, launch.message);
    case DesktopTunHelperLaunchStatus::started:
    // Neither status proves that the helper is listening yet, so both go on to the port probes.
    case DesktopTunHelperLaunchStatus::alreadyRunning:
      break;
  }

  // The sleep falls between probes and not after the last: 5 attempts at 200 ms would mean 5
  // probes and 4 sleeps, about 800 ms of waiting. With zero attempts the result is a timeout at
  // once.
  for (int attempt = 1; attempt <= settings_.readyProbeAttempts; ++attempt) {
    auto probe = ops_.isPortOpen(settings_.helperPort);
    if (co_await std::move(probe)) {
      TUN_DEBUG << "helper port ready after" << attempt << "probe(s)";
      auto verifying = verifyPortOwner();
      co_return co_await std::move(verifying);
    }
    if (attempt < settings_.readyProbeAttempts) {
      auto waiting = clock_->sleep(settings_.probeIntervalMs);
      co_await std::move(waiting);
    }
  }
  // The tail only enriches the debug log. It is read through the wrapper that swallows errors, so
  // a failed read cannot hide the timeout.
  auto tailing = readHelperLogTailSafely();
  const std::optional<std::string> tail = co_await std::move(tailing);
  TUN_DEBUG << "helper port readiness timed out"
            << (tail ? QString::fromStdString(*tail) : QString());
  co_return ownFailure(F::helperTimeout);
}

// Turns the owner of the control port into a result. Only a positive match succeeds; a probe that
// throws leaves the owner unknown and ends as helperVerificationFailed.
QCoro::Task<DesktopTunOperationResult> DesktopTunService::verifyPortOwner() {
  DesktopTunPortOwner owner = DesktopTunPortOwner::unknown;
  try {
    auto inspecting = ops_.inspectPortOwner(settings_.helperPort);
    owner = co_await std::move(inspecting);
  } catch (const std::exception& e) {
    TUN_DEBUG << "owner probe threw:" << typeid(e).name();
  } catch (...) {
    TUN_DEBUG << "owner probe threw: unknown";
  }
  if (owner == DesktopTunPortOwner::helper) {
    // Forgetting the logged owner makes a later problem count as new, even with the same kind of
    // holder as before.
    loggedOwner_.reset();
    co_return DesktopTunOperationResult::success();
  }
  auto logging = logPortOwner(owner);
  co_await std::move(logging);
  switch (owner) {
    case DesktopTunPortOwner::other:
      co_return ownFailure(DesktopTunFailureCode::portOccupied);
    case DesktopTunPortOwner::foreignHelper:
      co_return ownFailure(DesktopTunFailureCode::helperForeign);
    case DesktopTunPortOwner::helper:
    case DesktopTunPortOwner::unknown:
      break;
  }
  co_return ownFailure(DesktopTunFailureCode::helperVerificationFailed);
}

QCoro::Task<void> DesktopTunService::logPortOwner(DesktopTunPortOwner owner) {
  // Warns once per change of owner. For the sequence other, other, helper, other, the first and
  // the last are logged: the second repeats, and the helper clears the memory.
  if (loggedOwner_ == owner) co_return;
  // Set before the await below, so that a second check running meanwhile does not log the same
  // owner again.
  loggedOwner_ = owner;
  std::string holder = "not described";
  if (ops_.describePortOwner) {
    try {
      auto describing = ops_.describePortOwner(settings_.helperPort);
      holder = co_await std::move(describing);
    } catch (...) {
      holder = "not readable";
    }
  }
  qCWarning(lcDesktopTun).noquote()
      << "control port" << settings_.helperPort << "is not the verified helper's (owner"
      << toString(owner) << "), held by" << QString::fromStdString(holder);
}

// The operation is optional, and both its absence and an exception give none, so callers need no
// handling of their own.
QCoro::Task<std::optional<std::string>> DesktopTunService::readHelperLogTailSafely() {
  if (!ops_.readHelperLogTail) co_return std::nullopt;
  try {
    auto reading = ops_.readHelperLogTail();
    co_return co_await std::move(reading);
  } catch (...) {
    co_return std::nullopt;
  }
}

// The path is taken by value because the coroutine needs it after suspending in ensureReady, when
// a caller's reference might be gone. A readiness failure is returned unchanged, keeping its code
// for the user's message, and the runtime is not started.
QCoro::Task<DesktopTunOperationResult> DesktopTunService::connect(QString profilePath) {
  auto readying = ensureReady();
  DesktopTunOperationResult ready = co_await std::move(readying);
  if (!ready.ok()) {
    TUN_DEBUG << "runtime readiness failed:" << toString(*ready.code)
              << ready.message.value_or(QString());
    co_return ready;
  }
  auto starting = runtime_->start(profilePath);
  const std::optional<QString> error = co_await std::move(starting);
  // The runtime reports success as either no text or an empty one; any other text is kept, as
  // desktopTunUserError looks at its beginning.
  if (!error || error->isEmpty()) co_return DesktopTunOperationResult::success();
  co_return DesktopTunOperationResult::failure(DesktopTunFailureCode::coreStartFailed, *error);
}

// Stopping can be repeated: with the port closed the owner check is skipped but the runtime is
// still told to stop, and an answer that nothing was running counts as success.
QCoro::Task<DesktopTunOperationResult> DesktopTunService::disconnect() {
  auto probing = ops_.isPortOpen(settings_.helperPort);
  if (co_await std::move(probing)) {
    // Never act for a port that another program holds.
    auto verifying = verifyPortOwner();
    DesktopTunOperationResult owner = co_await std::move(verifying);
    if (!owner.ok()) co_return owner;
  }
  auto stopping = runtime_->stop();
  const std::optional<QString> error = co_await std::move(stopping);
  if (!error || error->isEmpty() || isAlreadyStoppedText(*error)) {
    co_return DesktopTunOperationResult::success();
  }
  co_return DesktopTunOperationResult::failure(DesktopTunFailureCode::coreStopFailed, *error);
}

// Stops the tunnel only and leaves the helper running; exitPersistentHelper is what ends the
// helper.
QCoro::Task<DesktopTunOperationResult> DesktopTunService::shutdown() {
  auto stopping = disconnect();
  co_return co_await std::move(stopping);
}

// A closed port means there is no helper to end, which is already the wanted state.
QCoro::Task<DesktopTunOperationResult> DesktopTunService::exitPersistentHelper() {
  auto probing = ops_.isPortOpen(settings_.helperPort);
  if (!co_await std::move(probing)) co_return DesktopTunOperationResult::success();
  // The exit command goes only to the verified helper.
  auto verifying = verifyPortOwner();
  DesktopTunOperationResult owner = co_await std::move(verifying);
  if (!owner.ok()) co_return owner;

  auto exiting = ops_.exitHelper();
  const std::optional<std::string> failure = co_await std::move(exiting);
  // Here any returned text means failure, even an empty one; failureWith then puts the key in its
  // place.
  if (failure) {
    co_return failureWith(DesktopTunFailureCode::helperExitFailed, failure);
  }
  // An accepted exit command does not show that the helper is gone, so success waits until the
  // port has closed. If it is still open at the last probe, the exit has failed.
  for (int attempt = 1; attempt <= settings_.exitProbeAttempts; ++attempt) {
    auto probe = ops_.isPortOpen(settings_.helperPort);
    if (!co_await std::move(probe)) co_return DesktopTunOperationResult::success();
    if (attempt < settings_.exitProbeAttempts) {
      auto waiting = clock_->sleep(settings_.probeIntervalMs);
      co_await std::move(waiting);
    }
  }
  co_return ownFailure(DesktopTunFailureCode::helperExitFailed);
}

// None means that the state is unknown: no request operation, an unverified port owner, or no
// usable answer. That differs from a closed port, which gives a real status.
QCoro::Task<std::optional<HelperTunnelStatus>> DesktopTunService::tunnelStatus() {
  if (!ops_.helperRequest) co_return std::nullopt;
  auto probing = ops_.isPortOpen(settings_.helperPort);
  if (!co_await std::move(probing)) {
    // With no helper to ask, the routes still tell whether a block was left behind; if so the
    // state is blocked, otherwise the default status stands.
    auto looking = leftoverBlock();
    HelperTunnelStatus none;
    if (co_await std::move(looking)) none.state = HelperTunnelState::blocked;
    co_return none;
  }
  auto verifying = verifyPortOwner();
  const DesktopTunOperationResult owner = co_await std::move(verifying);
  if (!owner.ok()) co_return std::nullopt;
  auto asking = ops_.helperRequest(settings_.helperPort, {"tun.status"});
  const std::optional<std::string> answer = co_await std::move(asking);
  if (!answer) {
    TUN_DEBUG << "tunnel status: no answer";
    co_return std::nullopt;
  }
  const auto status = parseHelperTunnelStatus(*answer);
  if (!status) TUN_DEBUG << "tunnel status: unusable answer" << QString::fromStdString(*answer);
  co_return status;
}

// Looks for a block that has outlived its helper, which is detectable here only from the Linux
// route table. Another platform, or a table that cannot be read, gives false.
QCoro::Task<bool> DesktopTunService::leftoverBlock() {
  if (settings_.platform != DesktopTunPlatform::linux || !ops_.readRouteTable) co_return false;
  auto reading = ops_.readRouteTable();
  const std::optional<std::string> table = co_await std::move(reading);
  co_return table&& linuxRoutesHoldHelperBlock(*table);
}

// Both branches lead to the request with a verified helper: an open port is verified directly, and
// a restart goes through ensureReady, which verifies as well. With neither a helper nor a block
// there is nothing to close, which is a success.
QCoro::Task<DesktopTunOperationResult> DesktopTunService::closeTunnel() {
  using F = DesktopTunFailureCode;
  auto probing = ops_.isPortOpen(settings_.helperPort);
  if (!co_await std::move(probing)) {
    auto looking = leftoverBlock();
    if (!co_await std::move(looking)) co_return DesktopTunOperationResult::success();
    // Only the helper may lift its block: start it again (it keeps the block at start).
    TUN_DEBUG << "a block without its helper: starting the helper to lift it";
    auto starting = ensureReady();
    const DesktopTunOperationResult ready = co_await std::move(starting);
    if (!ready.ok()) co_return ready;
  } else {
    auto verifying = verifyPortOwner();
    const DesktopTunOperationResult owner = co_await std::move(verifying);
    if (!owner.ok()) co_return owner;
  }
  if (!ops_.helperRequest) {
    co_return DesktopTunOperationResult::failure(F::tunnelCloseFailed,
                                                 QStringLiteral("no request"));
  }
  auto closing = ops_.helperRequest(settings_.helperPort, {"tun.close"});
  const std::optional<std::string> answer = co_await std::move(closing);
  // Accepts "OK" alone or followed by a space, so "OK closed" passes while "OKAY" does not. Any
  // other answer becomes the text of the failure.
  if (answer && (*answer == "OK" || answer->rfind("OK ", 0) == 0)) {
    co_return DesktopTunOperationResult::success();
  }
  co_return DesktopTunOperationResult::failure(
      F::tunnelCloseFailed, answer ? QString::fromStdString(*answer) : QStringLiteral("no answer"));
}

// A best-effort step without a result: a closed port, an unverified owner or a refusal ends it
// quietly, and the caller can go on with the switch.
QCoro::Task<void> DesktopTunService::holdForSwitch() {
  if (!ops_.helperRequest) co_return;
  auto probing = ops_.isPortOpen(settings_.helperPort);
  if (!co_await std::move(probing)) co_return;
  auto verifying = verifyPortOwner();
  const DesktopTunOperationResult owner = co_await std::move(verifying);
  if (!owner.ok()) co_return;
  auto asking = ops_.helperRequest(settings_.helperPort, {orvik::proto::cmd::kTunHold});
  const std::optional<std::string> answer = co_await std::move(asking);
  const auto reply = answer ? orvik::proto::parseReply(*answer) : std::nullopt;
  if (!reply || !reply->ok) {
    // An older helper: the switch passes through no block, as before.
    TUN_DEBUG << "hold for a switch not taken:"
              << (answer ? QString::fromStdString(*answer) : QStringLiteral("no answer"));
  }
}

// With the port closed there is no standing tunnel to change. That is a success, because the
// stored choice is read at the next connect.
QCoro::Task<DesktopTunOperationResult> DesktopTunService::setLocalNetwork(bool allow) {
  namespace proto = orvik::proto;
  using F = DesktopTunFailureCode;
  auto probing = ops_.isPortOpen(settings_.helperPort);
  if (!co_await std::move(probing)) co_return DesktopTunOperationResult::success();
  auto verifying = verifyPortOwner();
  const DesktopTunOperationResult owner = co_await std::move(verifying);
  if (!owner.ok()) co_return owner;
  if (!ops_.helperRequest) {
    co_return DesktopTunOperationResult::failure(F::policyFailed, QStringLiteral("no request"));
  }
  // The status is asked first because a policy only concerns a tunnel or block that stands. An
  // unusable status is a failure, since the change might be needed.
  auto asking = ops_.helperRequest(settings_.helperPort, {proto::cmd::kTunStatus});
  const std::optional<std::string> status = co_await std::move(asking);
  const auto parsed = status ? parseHelperTunnelStatus(*status) : std::nullopt;
  if (!parsed) {
    co_return DesktopTunOperationResult::failure(
        F::policyFailed, status ? QString::fromStdString(*status) : QStringLiteral("no status"));
  }
  // An idle helper has nothing to apply the policy to, so the request is left out and the call
  // succeeds.
  if (parsed->state == HelperTunnelState::idle) co_return DesktopTunOperationResult::success();
  auto changing = ops_.helperRequest(
      settings_.helperPort,
      {proto::cmd::kTunPolicy, proto::argument(proto::field::kLan, proto::onOff(allow))});
  const std::optional<std::string> answer = co_await std::move(changing);
  const auto reply = answer ? proto::parseReply(*answer) : std::nullopt;
  // A bare positive reply is not enough: its first word must name the policy. The emptiness test
  // has to come before the access to that word.
  if (reply && reply->ok && !reply->words.empty() && reply->words[0] == proto::word::kPolicy) {
    co_return DesktopTunOperationResult::success();
  }
  TUN_DEBUG << "local network policy refused:"
            << (answer ? QString::fromStdString(*answer) : QStringLiteral("no answer"));
  co_return DesktopTunOperationResult::failure(
      F::policyFailed, answer ? QString::fromStdString(*answer) : QStringLiteral("no answer"));
}

}  // namespace velmora::desktop
