/*
 * Runs the app in a test harness with several providers replaced by fakes, so that a test decides
 * what the pages learn and when. The fakes live in shared objects held by both the test and the
 * overrides: a test steers the app by changing them and reads back what they recorded. A trace
 * stays suspended until the test completes it, which makes the state in the middle of a check
 * observable. Values that an override copies when its provider is built must be set before the
 * page that reads them opens.
 */
#pragma once

// The safety check and auto-connect pages on the real root screen, with the traces, the
// machine's network and the native auto-connect side scripted by the test.

#include <QtQuick/QQuickItem>
#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "core/models/api_failure.h"
#include "core/security/security_providers.h"
#include "core/storage/preferences.h"
#include "core/util/async.h"
#include "core/util/clock.h"
#include "core/vpn/connection_providers.h"
#include "core/vpn/vpn_providers.h"
#include "fixed_session.h"
#include "screen/router.h"
#include "screen_harness.h"
#include "scripted_engine.h"
#include "scripted_service.h"

namespace velmora::testing {

// Traces answer when the test says so; every run asks afresh.
struct ScriptedTraces {
  std::shared_ptr<Completer<std::optional<TraceResult>>> ipv4 =
      std::make_shared<Completer<std::optional<TraceResult>>>();
  std::shared_ptr<Completer<std::optional<TraceResult>>> ipv6 =
      std::make_shared<Completer<std::optional<TraceResult>>>();
  // Counts requests, not runs: a check asks once for IPv4 and once for IPv6, so a run adds two.
  int calls = 0;

  // Finishes both traces of the current pair together; an empty optional is a trace that found
  // nothing.
  void answer(std::optional<TraceResult> v4, std::optional<TraceResult> v6) {
    ipv4->complete(std::move(v4));
    ipv6->complete(std::move(v6));
  }
  // Without a fresh pair a rerun would be given the completers that are already done, and no state
  // in between could be seen. A trace under way keeps its own pointer to the old completer, so
  // answer it before calling this; afterwards answer reaches only the new pair.
  void renew() {
    ipv4 = std::make_shared<Completer<std::optional<TraceResult>>>();
    ipv6 = std::make_shared<Completer<std::optional<TraceResult>>>();
  }
};

// The native auto-connect side: its stored map, and whether it saves.
struct ScriptedNative {
  ChannelValue stored = ChannelValue::fromMap({{"configured", ChannelValue::fromBool(true)}});
  bool saves = true;
  // Holds each map the app tried to save, the refused ones included.
  std::vector<ChannelValue> sent;
};

// The helper as the check hears it: one status per reading, the last one repeating; none at
// all while the list is empty (no helper to ask).
class ScriptedHelper final : public desktop::TunnelFirewall {
 public:
  // The reading's number is the index, capped at the last entry: two statuses give entries 0, 1, 1
  // and so on. The empty list has to return first, because size() - 1 would wrap around, and it
  // does not count as a reading.
  QCoro::Task<std::optional<desktop::HelperTunnelStatus>> firewallStatus() override {
    if (statuses.empty()) co_return std::nullopt;
    const auto answer = statuses[std::min<std::size_t>(reads, statuses.size() - 1)];
    ++reads;
    co_return answer;
  }
  QCoro::Task<void> applyLocalNetwork(bool) override { co_return; }
  std::vector<desktop::HelperTunnelStatus> statuses;
  std::size_t reads = 0;
};

// The leak probes: what they report, and the plans they were given.
struct ScriptedProbes {
  desktop::LeakProbeReport report;
  std::vector<desktop::LeakProbePlan> plans;
};

inline std::optional<TraceResult> traceOf(const char* ip, const char* loc = nullptr) {
  TraceResult t{QString::fromLatin1(ip), std::nullopt};
  if (loc) t.loc = QString::fromLatin1(loc);
  return t;
}

// The pointer is taken by value so that the coroutine frame shares ownership of the completer and
// it outlives a renew during the wait.
inline QCoro::Task<std::optional<TraceResult>> scriptedTrace(
    std::shared_ptr<Completer<std::optional<TraceResult>>> answer) {
  co_return co_await answer->wait();
}

struct SecurityApp {
  std::shared_ptr<ScriptedService> service = std::make_shared<ScriptedService>();
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  std::shared_ptr<MemoryPreferences> prefs = std::make_shared<MemoryPreferences>();
  std::shared_ptr<ScriptedTraces> traces = std::make_shared<ScriptedTraces>();
  std::shared_ptr<ScriptedNative> native = std::make_shared<ScriptedNative>();
  std::shared_ptr<ScriptedHelper> helper = std::make_shared<ScriptedHelper>();
  std::shared_ptr<ScriptedProbes> probes = std::make_shared<ScriptedProbes>();
  // Copied when the provider's factory runs, so a test may still change it after construction, but
  // only before the app first reads the provider. The same holds for setup.
  NetworkType network = NetworkType::wifi;
  std::optional<TunnelSetup> setup = TunnelSetup{true, true};
  // Declared last and so destroyed first: the overrides reach network and setup through this, and
  // both must still exist while the harness goes down.
  std::unique_ptr<ScreenHarness> h;

  // The local copies let the lambdas capture the shared pointers themselves; with the members
  // alone, a capture by value would only store this.
  explicit SecurityApp(bool autoConnectSupported = false, QSize window = {400, 740}) {
    auto traces = this->traces;
    auto native = this->native;
    auto helper = this->helper;
    auto probes = this->probes;
    h = std::make_unique<ScreenHarness>(tabScreenOptions(
        window, service, std::make_shared<SystemClock>(), engine, prefs, QStringLiteral("sec"),
        [=, this](Graph& g) {
          g.overrideFactory(traceFetcherProvider, [traces](Ref&) {
            // The completer is picked at the moment of the call, so a run that starts after renew
            // waits on the new pair.
            return TraceFetcher([traces](bool v6) {
              ++traces->calls;
              return scriptedTrace(v6 ? traces->ipv6 : traces->ipv4);
            });
          });
          g.overrideFactory(networkTypeReaderProvider, [this](Ref&) {
            return std::function<QCoro::Task<NetworkType>()>(
                [type = network]() -> QCoro::Task<NetworkType> { co_return type; });
          });
          g.overrideFactory(tunnelSetupReaderProvider, [this](Ref&) {
            return std::function<QCoro::Task<std::optional<TunnelSetup>>()>(
                [s = setup]() -> QCoro::Task<std::optional<TunnelSetup>> { co_return s; });
          });
          g.overrideValue(autoConnectSupportedProvider, autoConnectSupported);
          g.overrideValue(tunnelFirewallProvider,
                          std::static_pointer_cast<desktop::TunnelFirewall>(helper));
          g.overrideValue(
              leakProberProvider,
              LeakProber(
                  [probes](desktop::LeakProbePlan plan) -> QCoro::Task<desktop::LeakProbeReport> {
                    probes->plans.push_back(std::move(plan));
                    co_return probes->report;
                  }));
          // The lambda is no coroutine itself: it passes native on by value, so the pointer lives
          // in the frame of answerNative and does not depend on the closure still existing.
          g.overrideValue(controlChannelProvider,
                          ControlChannelCall([native](std::string method, ChannelValue arg) {
                            return answerNative(native, std::move(method), std::move(arg));
                          }));
        }));
  }

  static QCoro::Task<std::optional<ChannelValue>> answerNative(
      std::shared_ptr<ScriptedNative> native, std::string method, ChannelValue arg) {
    if (method == "on_demand_get") co_return native->stored;
    if (method == "on_demand_set") {
      // Recorded before the refusal below, so a failed save counts in sent but leaves stored as it
      // was.
      native->sent.push_back(arg);
      if (!native->saves) throw ApiFailure(-1, QStringLiteral("requestFailed"));
      ChannelValue next = arg;
      // The new map replaces the old one whole; only the configured flag is carried over, so a
      // save from the page cannot change it.
      if (const ChannelValue* c = native->stored.find("configured")) next.set("configured", *c);
      native->stored = next;
      co_return ChannelValue::fromBool(true);
    }
    co_return std::nullopt;
  }

  Graph& graph() { return h->graph(); }
  std::shared_ptr<Router> router() { return graph().read(routerProvider); }
  QString location() { return router()->state().location; }
  bool waitForLocation(const QString& path, int ms = 5000) {
    return h->waitFor([&] { return location() == path; }, ms);
  }
  // Waits for the home screen's main button first, so that the push happens on a started app, and
  // then for the location to be exactly this path.
  bool open(const QString& path) {
    if (!h->waitForShown(QStringLiteral("connection-main-button"), 15000)) return false;
    router()->push(path);
    return waitForLocation(path);
  }
  // Sets the line before publishing the state, so the app already knows the line's country when it
  // sees the tunnel come up. To have a check judged as connected, call this before the check
  // starts.
  void connect(const char* iso, std::optional<int> latencyMs = std::nullopt) {
    Line line;
    line.id = QStringLiteral("l-") + QLatin1String(iso);
    line.iso = QLatin1String(iso);
    graph().controller(lineProvider)->set(line);
    TunnelState up{TunnelPhase::connected};
    up.latencyMs = latencyMs;
    engine->publish(up);
    h->waitFor([&] { return graph().read(connectionProvider).phase == TunnelPhase::connected; });
  }
  // A missing item gives an empty string, so comparing with a non-empty value fails instead of
  // crashing.
  QString prop(const QString& name, const char* property) {
    QQuickItem* item = h->find(name);
    return item ? item->property(property).toString() : QString();
  }
  void shoot(const QString& name) { h->saveReviewShot(name); }
};

}  // namespace velmora::testing
