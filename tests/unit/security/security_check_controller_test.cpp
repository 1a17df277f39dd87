// The check's run against scripted inputs: one run at a time, the tunnel state read once at the
// start, the inputs gathered together, nothing published after disposal.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "core/models/api_failure.h"
#include "core/security/security_check_controller.h"
#include "core/util/async.h"
#include "sync_await.h"

namespace velmora {
namespace {

using testing::syncAwait;

// Scripted inputs for one controller, with counters of what it asked for. The functions from
// deps() hold a pointer to this object, so it must stay in place and outlive each run that uses
// them.
struct Script {
  TunnelState tunnel;
  std::optional<Line> line;
  // A run stays suspended at its traces until the test completes both, which is how a test acts in
  // the middle of a run.
  Completer<std::optional<TraceResult>> ipv4, ipv6;
  NetworkType network = NetworkType::wifi;
  bool supported = true;
  std::optional<bool> enabled = false;  // none: the read fails
  std::optional<TunnelSetup> setup = TunnelSetup{true, true};
  int enabledReads = 0;
  int setupReads = 0;
  int traceCalls = 0;
  // The helper's answers, one per reading; the last repeats. Empty: no helper to ask.
  std::vector<std::optional<desktop::HelperTunnelStatus>> helper;
  int helperReads = 0;
  std::optional<desktop::LeakProbeReport> probes;  // none: no prober
  std::vector<desktop::LeakProbePlan> plans;

  // Most inputs are read when the controller asks, so a test may change them after this call.
  // Whether there is a helper or a prober at all is settled here, so those two must be set before.
  SecurityCheckDeps deps() {
    SecurityCheckDeps d;
    d.tunnelState = [this] { return tunnel; };
    d.traceFetcher = [this] {
      return TraceFetcher([this](bool v6) -> QCoro::Task<std::optional<TraceResult>> {
        // Counted before the wait, so the number tells how many traces have started, not how many
        // were answered.
        ++traceCalls;
        co_return co_await (v6 ? ipv6 : ipv4).wait();
      });
    };
    d.autoConnectSupported = [this] { return supported; };
    d.autoConnectEnabled = [this]() -> QCoro::Task<bool> {
      // Counted before the throw, so a failed read counts as well.
      ++enabledReads;
      if (!enabled) throw ApiFailure(-1, QStringLiteral("unsupportedOperation"));
      co_return *enabled;
    };
    d.networkType = [this]() -> QCoro::Task<NetworkType> { co_return network; };
    d.selectedLine = [this] { return line; };
    d.tunnelSetup = [this]() -> QCoro::Task<std::optional<TunnelSetup>> {
      ++setupReads;
      co_return setup;
    };
    if (!helper.empty()) {
      d.helperStatus = [this]() -> QCoro::Task<std::optional<desktop::HelperTunnelStatus>> {
        // With two answers, readings 0, 1 and 2 take entries 0, 1 and 1. The list cannot be empty
        // here, since this function is only installed when it has entries.
        const auto& answer = helper[std::min<std::size_t>(helperReads, helper.size() - 1)];
        ++helperReads;
        co_return answer;
      };
    }
    if (probes) {
      d.leakProber = [this](desktop::LeakProbePlan plan) -> QCoro::Task<desktop::LeakProbeReport> {
        plans.push_back(plan);
        co_return *probes;
      };
    }
    d.probeAddress4 = "203.0.113.53";
    d.probeAddress6 = "2001:db8:53::53";
    return d;
  }
};

TraceResult traceOf(const char* ip, const char* loc) {
  return TraceResult{QString::fromLatin1(ip), QString::fromLatin1(loc)};
}

// Call this only once a run has published its items, as the optional is not checked. The reference
// points into the given state and lives no longer than that. An absent id throws, which fails the
// test instead of comparing nothing.
const CheckItem& itemOf(const SecurityCheckState& s, const char* id) {
  for (const auto& i : *s.items) {
    if (i.id == QLatin1String(id)) return i;
  }
  throw std::logic_error("no such item");
}

TEST(SecurityCheckController, OneRunAtATimeKeepingTheLastCards) {
  Script script;
  script.tunnel = TunnelState{}.withPhase(TunnelPhase::connected).withLatencyMs(40);
  auto controller = std::make_shared<SecurityCheckController>(script.deps());
  // Keeps copies, so the first run's cards can still be compared after the controller has moved
  // on.
  std::vector<SecurityCheckState> published;
  auto sub = controller->subscribe([&](const SecurityCheckState& s) { published.push_back(s); });

  // The task starts at once and runs up to the pending traces, so the running state can be checked
  // without awaiting anything.
  auto first = controller->run();
  ASSERT_TRUE(controller->state().running);
  EXPECT_FALSE(controller->state().items);
  // Both traces started together, before either answered.
  EXPECT_EQ(script.traceCalls, 2);

  // A second run while the first goes returns at once and starts nothing.
  syncAwait(controller->run());
  EXPECT_EQ(script.traceCalls, 2);

  script.ipv4.complete(traceOf("198.51.100.9", "JP"));
  script.ipv6.complete(std::nullopt);
  syncAwait(std::move(first));
  // One state for the start and one for the end; the second call to run() added none.
  ASSERT_EQ(published.size(), 2u);
  EXPECT_FALSE(published[1].running);
  // Everything passes but the network: Wi-Fi without auto-connect, 97.5 of 100.
  EXPECT_EQ(published[1].score, 98);
  EXPECT_EQ(itemOf(published[1], "latency").value, QStringLiteral("40 ms"));

  // A rerun shows the old cards while it runs.
  script.ipv4 = {};
  // The old completers are already settled and would let the rerun finish at once. The fetcher
  // looks at these members on each call, so the same controller gets the new ones.
  script.ipv6 = {};
  auto again = controller->run();
  EXPECT_TRUE(controller->state().running);
  EXPECT_EQ(controller->state().items, published[1].items);
  EXPECT_EQ(controller->state().score, 98);
  script.ipv4.complete(std::nullopt);
  script.ipv6.complete(std::nullopt);
  syncAwait(std::move(again));
  EXPECT_EQ(itemOf(controller->state(), "ip").detail, QStringLiteral("checkIpUnknown"));
}

TEST(SecurityCheckController, JudgesTheTunnelAsItWasWhenTheRunStarted) {
  Script script;
  // The line's country matches the traces below, so only the tunnel state read at the start can
  // explain the "checkIpExposed" verdict.
  script.line = Line{QStringLiteral("l1"), QStringLiteral("Tokyo"), QStringLiteral("Japan"),
                     QStringLiteral("JP"), 50};
  auto controller = std::make_shared<SecurityCheckController>(script.deps());
  auto run = controller->run();
  // Connected while the traces were under way: still judged as not connected.
  script.tunnel = TunnelState{}.withPhase(TunnelPhase::connected).withLatencyMs(40);
  script.ipv4.complete(traceOf("203.0.113.7", "JP"));
  script.ipv6.complete(traceOf("2001:db8::7", "JP"));
  syncAwait(std::move(run));
  const auto& s = controller->state();
  EXPECT_EQ(itemOf(s, "vpn").level, CheckLevel::risk);
  EXPECT_EQ(itemOf(s, "ip").detail, QStringLiteral("checkIpExposed"));
  EXPECT_EQ(s.items->size(), 6u);  // no latency while disconnected
  // The routes and DNS are looked at only for a connected tunnel.
  EXPECT_EQ(script.setupReads, 0);
}

TEST(SecurityCheckController, AutoConnectAndTunnelSetupFeedTheVerdicts) {
  struct Case {
    const char* name;
    bool supported;
    // Empty makes the scripted read throw; the expected level is then the same as for off.
    std::optional<bool> enabled;
    int reads;
    CheckLevel network;
  };
  // The network is Wi-Fi in each row. Without support for auto-connect the level is only info,
  // though the scripted setting is off.
  const Case cases[] = {
      {"supported, off", true, false, 1, CheckLevel::warn},
      {"supported, on", true, true, 1, CheckLevel::info},
      {"supported, read fails", true, std::nullopt, 1, CheckLevel::warn},
      {"not supported: not asked", false, false, 0, CheckLevel::info},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.supported = c.supported;
    script.enabled = c.enabled;
    auto controller = std::make_shared<SecurityCheckController>(script.deps());
    // Settled before the run starts, so the run does not have to wait for the test and can be
    // awaited directly.
    script.ipv4.complete(std::nullopt);
    script.ipv6.complete(std::nullopt);
    syncAwait(controller->run());
    EXPECT_EQ(script.enabledReads, c.reads);
    EXPECT_EQ(itemOf(controller->state(), "network").level, c.network);
  }

  Script broken;
  broken.tunnel = TunnelState{}.withPhase(TunnelPhase::connected);
  // No helper is scripted, so this setup alone decides the DNS verdict.
  broken.setup = TunnelSetup{true, false};
  auto controller = std::make_shared<SecurityCheckController>(broken.deps());
  broken.ipv4.complete(std::nullopt);
  broken.ipv6.complete(std::nullopt);
  syncAwait(controller->run());
  EXPECT_EQ(broken.setupReads, 1);
  EXPECT_EQ(itemOf(controller->state(), "dns").detail, QStringLiteral("checkDnsBypass"));
}

// Two readings built here differ only in the counter. The uplinks have different names for IPv4
// and IPv6, so a plan that mixed them up would not match.
desktop::HelperTunnelStatus helperWith(std::uint64_t dropped) {
  desktop::HelperTunnelStatus h;
  h.state = desktop::HelperTunnelState::open;
  h.name = "orvik0";
  h.firewall = true;
  h.dropped = dropped;
  h.dns = "tunnel";
  h.ipv6 = desktop::HelperIpv6Path::blocked;
  h.uplink4 = "eth0";
  h.uplink6 = "wlan0";
  return h;
}

// While connected the helper is read, the probes go out on its uplinks, and the helper is read
// again for its counter; the verdicts follow what it said first.
TEST(SecurityCheckController, TheLeakTestReadsTheHelperAroundTheProbes) {
  struct Case {
    const char* name;
    bool connected;
    std::vector<std::optional<desktop::HelperTunnelStatus>> helper;
    std::optional<desktop::LeakProbeReport> probes;
    // Two readings when probes went out, one when the helper gave no answer or there is no prober,
    // none while disconnected.
    int reads;
    std::size_t plans;
    const char* leak;
    const char* dns;
  };
  // In the first two rows the counter grows from 10 to 17, which is 7 for a report of 6. With {6,
  // 0} that proves protection; with {6, 2} the verdict is a leak although the counter grew just
  // the same. Without a second reading there is no growth to judge, so the third row stays
  // unverified.
  const Case cases[] = {
      {"stopped and counted",
       true,
       {helperWith(10), helperWith(17)},
       desktop::LeakProbeReport{6, 0},
       2,
       1,
       "checkLeakProtected",
       "checkDnsTunnel"},
      {"answered",
       true,
       {helperWith(10), helperWith(17)},
       desktop::LeakProbeReport{6, 2},
       2,
       1,
       "checkLeakLeaking",
       "checkDnsTunnel"},
      {"the second reading failed",
       true,
       {helperWith(10), std::nullopt},
       desktop::LeakProbeReport{6, 0},
       2,
       1,
       "checkLeakUnverified",
       "checkDnsTunnel"},
      {"no helper answer: no probes, the files decide DNS",
       true,
       {std::nullopt},
       desktop::LeakProbeReport{6, 0},
       1,
       0,
       "checkLeakUnverified",
       "checkDnsBypass"},
      {"no prober: the helper still decides DNS",
       true,
       {helperWith(10)},
       std::nullopt,
       1,
       0,
       "checkLeakUnverified",
       "checkDnsTunnel"},
      {"disconnected: neither asked nor probed",
       false,
       {helperWith(10)},
       desktop::LeakProbeReport{6, 0},
       0,
       0,
       "checkLeakNotConnected",
       "checkDnsLocal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    if (c.connected) script.tunnel = TunnelState{}.withPhase(TunnelPhase::connected);
    script.setup = TunnelSetup{true, false};  // the helper's word wins over the files
    // Helper and probes are filled in before deps() below, which leaves out either function when
    // its script is empty.
    script.helper = c.helper;
    script.probes = c.probes;
    auto controller = std::make_shared<SecurityCheckController>(script.deps());
    script.ipv4.complete(std::nullopt);
    script.ipv6.complete(std::nullopt);
    syncAwait(controller->run());
    EXPECT_EQ(script.helperReads, c.reads);
    // Stops the row on a wrong count, so the plan looked at below is the only one.
    ASSERT_EQ(script.plans.size(), c.plans);
    if (!script.plans.empty()) {
      // The addresses come from the dependencies, the uplinks and the device from the helper's
      // first reading. Comparing whole plans also catches a field set by mistake.
      desktop::LeakProbePlan expected;
      expected.address4 = "203.0.113.53";
      expected.address6 = "2001:db8:53::53";
      expected.uplink4 = "eth0";
      expected.uplink6 = "wlan0";
      expected.tunnelDevice = "orvik0";
      EXPECT_EQ(script.plans[0], expected);
    }
    EXPECT_EQ(itemOf(controller->state(), "leak").detail, QString::fromLatin1(c.leak));
    EXPECT_EQ(itemOf(controller->state(), "dns").detail, QString::fromLatin1(c.dns));
  }
}

TEST(SecurityCheckController, PublishesNothingOnceDisposed) {
  Script script;
  auto controller = std::make_shared<SecurityCheckController>(script.deps());
  int published = 0;
  auto sub = controller->subscribe([&](const SecurityCheckState&) { ++published; });
  auto run = controller->run();
  // The start is published before run() returns; this is the one state the subscriber may ever see
  // here.
  EXPECT_EQ(published, 1);
  // Disposed while the run is suspended at its traces; completing them below wakes it, and it must
  // then end without touching the state.
  controller->dispose();
  script.ipv4.complete(traceOf("203.0.113.7", "JP"));
  script.ipv6.complete(std::nullopt);
  syncAwait(std::move(run));
  EXPECT_EQ(published, 1);
  EXPECT_FALSE(controller->state().items);

  // Dropped altogether while the run waits: the run ends quietly.
  Script gone;
  auto dropped = std::make_shared<SecurityCheckController>(gone.deps());
  auto pending = dropped->run();
  // Lets go of the test's only reference while the task is still pending. The script stays alive,
  // as the resumed run may still call into it.
  dropped.reset();
  gone.ipv4.complete(std::nullopt);
  gone.ipv6.complete(std::nullopt);
  // Awaiting the task brings out whatever the run threw, so an error after the controller was
  // dropped would show here.
  EXPECT_NO_THROW(syncAwait(std::move(pending)));
}

}  // namespace
}  // namespace velmora
