/*
 * Gathers the inputs of one check, has them judged and publishes the result. run starts its reads
 * before it awaits the first, so they overlap; orElse and trace turn a failed read into a
 * fallback, which leaves a gap in the inputs instead of ending the run. readHelper is a strict
 * sequence inside that: status, probes, status again. The running flag and disposed_ decide
 * whether a run may start, and disposed_ whether it may publish.
 */
#include "core/security/security_check_controller.h"

#include <QtCore/QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcSecurity)

namespace velmora {

namespace {

// Starts at once (tasks are eager) and never fails: a failure gives fallback.
template <class T>
QCoro::Task<T> orElse(std::function<QCoro::Task<T>()> step, T fallback) {
  // step is a by-value parameter, so the function and whatever it captured live in this
  // coroutine's frame until the awaited task is done.
  if (!step) co_return fallback;
  try {
    co_return co_await step();
  } catch (...) {
    co_return fallback;
  }
}

QCoro::Task<std::optional<TraceResult>> trace(TraceFetcher fetch, bool ipv6) {
  if (!fetch) co_return std::nullopt;
  try {
    co_return co_await fetch(ipv6);
  } catch (...) {
    co_return std::nullopt;
  }
}

// What the helper said at the start of a connected run, and the leak test that followed.
struct HelperReadings {
  std::optional<desktop::HelperTunnelStatus> status;
  std::optional<LeakTestOutcome> leak;
};

// Only a connected tunnel is asked about and probed.
QCoro::Task<HelperReadings> readHelper(SecurityCheckDeps deps, bool connected) {
  HelperReadings r;
  if (!connected) co_return r;
  using Status = std::optional<desktop::HelperTunnelStatus>;
  auto before = orElse<Status>(deps.helperStatus, std::nullopt);
  r.status = co_await std::move(before);
  // The plan is built from the status, so without one there is nothing to probe.
  if (!r.status || !deps.leakProber) co_return r;
  desktop::LeakProbeReport report;
  try {
    auto probing =
        deps.leakProber(leakProbePlan(*r.status, deps.probeAddress4, deps.probeAddress6));
    report = co_await std::move(probing);
  } catch (...) {
    // A failed test keeps the status, which judge still needs for DNS and IPv6.
    co_return r;
  }
  // Must follow the probes: the counter has to include those that were dropped.
  auto again = orElse<Status>(deps.helperStatus, std::nullopt);
  const Status after = co_await std::move(again);
  // Without the second reading the counter's rise cannot be told.
  if (!after) co_return r;
  r.leak = LeakTestOutcome{report.sent, report.answered, r.status->dropped, after->dropped};
  if (report.answered > 0) {
    qCWarning(lcSecurity) << report.answered << "of" << report.sent
                          << "leak probes were answered outside the tunnel";
  }
  co_return r;
}

}  // namespace

desktop::LeakProbePlan leakProbePlan(const desktop::HelperTunnelStatus& status,
                                     const std::string& address4, const std::string& address6) {
  desktop::LeakProbePlan plan;
  plan.address4 = address4;
  plan.address6 = address6;
  plan.uplink4 = status.uplink4;
  plan.uplink6 = status.uplink6;
  plan.tunnelDevice = status.name;
  return plan;
}

SecurityCheckController::SecurityCheckController(SecurityCheckDeps deps) : deps_(std::move(deps)) {}

QCoro::Task<void> SecurityCheckController::run() {
  // Nothing is awaited between this test and setting running, so a second call sees the flag.
  if (state().running || disposed_) co_return;
  {
    SecurityCheckState s = state();
    // Copied so the previous items and score stay in place during the run.
    s.running = true;
    setState(std::move(s));
  }
  // The controller may be destroyed during the awaits. The run does not keep it alive and uses
  // only local copies until the weak pointer is locked.
  const std::weak_ptr<SecurityCheckController> weak = weak_from_this();
  const SecurityCheckDeps deps = deps_;
  // One snapshot for the whole run: phase and latency belong together even if the tunnel changes
  // meanwhile.
  const TunnelState tunnel = deps.tunnelState ? deps.tunnelState() : TunnelState{};
  const bool connected = tunnel.phase == TunnelPhase::connected;
  const TraceFetcher fetch = deps.traceFetcher ? deps.traceFetcher() : TraceFetcher{};
  const bool autoConnectSupported = deps.autoConnectSupported && deps.autoConnectSupported();

  auto ipv4 = trace(fetch, false);
  auto ipv6 = trace(fetch, true);
  auto network = orElse<NetworkType>(deps.networkType, NetworkType::unknown);
  // An empty function makes orElse answer false at once, so an unsupported platform is not asked.
  auto enabled = orElse<bool>(
      autoConnectSupported ? deps.autoConnectEnabled : decltype(deps.autoConnectEnabled){}, false);
  auto setup = orElse<std::optional<TunnelSetup>>(
      connected ? deps.tunnelSetup : decltype(deps.tunnelSetup){}, std::nullopt);
  auto helper = readHelper(deps, connected);

  CheckInputs inputs;
  inputs.connected = connected;
  inputs.ipv4 = co_await std::move(ipv4);
  inputs.ipv6 = co_await std::move(ipv6);
  inputs.network = co_await std::move(network);
  inputs.autoConnectSupported = autoConnectSupported;
  inputs.autoConnectEnabled = co_await std::move(enabled);
  inputs.tunnel = co_await std::move(setup);
  HelperReadings readings = co_await std::move(helper);
  inputs.helper = std::move(readings.status);
  inputs.leak = readings.leak;
  inputs.latencyMs = tunnel.latencyMs;

  auto self = weak.lock();
  if (!self || self->disposed_) co_return;
  inputs.line = deps.selectedLine ? deps.selectedLine() : std::nullopt;
  if (inputs.tunnel && !inputs.tunnel->inPlace()) {
    qCWarning(lcSecurity) << "connected, but the tunnel's routes or DNS are not in place:"
                          << "routes" << inputs.tunnel->interfaceUp << "dns"
                          << inputs.tunnel->dnsInPlace;
  }
  // A fresh state has running false, so items, score and the end of the run appear in one update.
  SecurityCheckState done;
  done.items = judge(inputs);
  done.score = score(*done.items);
  self->setState(std::move(done));
}

}  // namespace velmora
