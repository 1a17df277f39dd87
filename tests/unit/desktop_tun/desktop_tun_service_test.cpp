/*
 * Drives DesktopTunService against a fake platform, core runtime and clock, so its waits are
 * counted instead of slept. A test scripts what the port probe, owner check, launcher and helper
 * answer, makes a call, and then checks the result code together with the record of what was
 * asked. Those records prove the order of steps, for example that a foreign listener gets no
 * command or that a route conflict stops the launch. The tests at the end need no service: they
 * check how a result is turned into the key of a text for the user.
 */
#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "core/vpn/desktop/desktop_tun_service.h"
#include "core/vpn/desktop/portable/helper_launch.h"
#include "core/vpn/desktop/tunnel_helper_launcher.h"
#include "fake_platform.h"
#include "sync_await.h"

namespace velmora::desktop {
namespace {

using testing::captureWarnings;
using testing::FakePlatform;
using testing::FakeRuntime;
using testing::InstantClock;
using velmora::testing::syncAwait;
using F = DesktopTunFailureCode;

// Two half-default routes of another VPN, as "ip -4 route show" prints them.
constexpr const char* kVpnRoutes =
    "0.0.0.0/1 via 10.8.0.1 dev tun7\n"
    "default via 192.168.1.1 dev eth0 proto dhcp metric 100\n"
    "128.0.0.0/1 via 10.8.0.1 dev tun7\n";

// GoogleTest builds a new fixture for each test, but the cases of a loop share one. Loops
// therefore assign a new FakePlatform before setting up a case, while the runtime and the clock
// carry their records on unless a test clears them.
struct ServiceFixture : ::testing::Test {
  // The service's operations read this object while they run, so a change made after service()
  // still reaches an existing service. Its portOpen holds the probe answers in order: an empty
  // list means a closed port, and the last answer goes on holding once the others are used up.
  FakePlatform platform;
  std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>();
  std::shared_ptr<InstantClock> clock = std::make_shared<InstantClock>();

  // Services built in one test share the runtime and clock, so a second one continues on the
  // counts of the first.
  DesktopTunService service() {
    return DesktopTunService(DesktopTunServiceSettings{}, runtime, platform.operations(), clock);
  }
};

// An open port whose owner is the helper, the fake's default, is enough to start the core. The
// route check and the launch belong to the path where the port is closed.
TEST_F(ServiceFixture, RunningVerifiedHelperStartsCoreWithoutRouteCheckOrLaunch) {
  platform.portOpen = {true};
  auto tun = service();
  const auto result = syncAwait(tun.connect(QStringLiteral("/p/velmora-desktop.json")));
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(runtime->started, std::vector<QString>{QStringLiteral("/p/velmora-desktop.json")});
  EXPECT_EQ(platform.routeCalls, 0);
  EXPECT_EQ(platform.launchCalls, 0);
}

TEST_F(ServiceFixture, ForeignListenerIsPortOccupiedAndDisconnectLeavesCoreRunning) {
  platform.portOpen = {true};
  platform.owner = DesktopTunPortOwner::other;
  auto tun = service();
  const auto connected = syncAwait(tun.connect(QStringLiteral("/p")));
  EXPECT_EQ(connected.code, F::portOccupied);
  EXPECT_TRUE(runtime->started.empty());
  // Ownership is checked on the way down as well: the same code comes back and the core's stop is
  // not called, as the zero stops show.
  const auto disconnected = syncAwait(tun.disconnect());
  EXPECT_EQ(disconnected.code, F::portOccupied);
  EXPECT_EQ(runtime->stops, 0);
  EXPECT_EQ(desktopTunUserError(disconnected), QStringLiteral("desktopTunPortOccupied"));
  // The exit command never goes to a program that is not the helper.
  EXPECT_EQ(syncAwait(tun.exitPersistentHelper()).code, F::portOccupied);
  EXPECT_EQ(platform.exitCalls, 0);
}

TEST_F(ServiceFixture, OwnerProbeThatThrowsOrKnowsNothingFailsVerification) {
  // The owner is unknown in both rounds, so the throw is the only difference. Both must end as a
  // failed verification and not as portOccupied, which would blame another program without a
  // verdict.
  for (const bool throws : {true, false}) {
    platform = FakePlatform{};
    platform.portOpen = {true};
    platform.owner = DesktopTunPortOwner::unknown;
    platform.ownerThrows = throws;
    auto tun = service();
    EXPECT_EQ(syncAwait(tun.ensureReady()).code, F::helperVerificationFailed) << throws;
  }
}

// A port that is not the verified helper's fails with the key of what holds it, before the core
// starts, and the log says once who holds it: a status poll does not repeat the line, a verdict
// after the helper was seen again does.
TEST_F(ServiceFixture, PortNotTheHelpersTellsWhoHoldsIt) {
  using O = DesktopTunPortOwner;
  // The owner column also serves the log check below. The row that throws has unknown there,
  // because a probe that threw is logged with that word.
  struct Case {
    const char* name;
    O owner;
    bool throws;
    F code;
    const char* key;
  } cases[] = {
      {"another user's or profile's helper", O::foreignHelper, false, F::helperForeign,
       "desktopTunHelperForeign"},
      {"another program", O::other, false, F::portOccupied, "desktopTunPortOccupied"},
      {"no verdict", O::unknown, false, F::helperVerificationFailed, "desktopTunFailed"},
      {"probe threw", O::unknown, true, F::helperVerificationFailed, "desktopTunFailed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform = FakePlatform{};
    platform.portOpen = {true};
    platform.owner = c.owner;
    platform.ownerThrows = c.throws;
    // The runtime outlives the case, unlike the platform replaced above, so its record is emptied
    // by hand.
    runtime->started.clear();
    auto tun = service();
    // Declared outside the lambda so that the result is still there after the warnings have been
    // captured.
    DesktopTunOperationResult result;
    const QStringList first = captureWarnings(
        [&] { result = syncAwait(tun.connect(QStringLiteral("/p/velmora-desktop.json"))); });
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(desktopTunUserError(result), QString::fromLatin1(c.key));
    EXPECT_TRUE(runtime->started.empty());
    // Must be an ASSERT: the lines below read first[0], which does not exist if nothing was
    // logged.
    ASSERT_EQ(first.size(), 1) << first.join('\n').toStdString();
    EXPECT_TRUE(first[0].contains(QStringLiteral("18120"))) << first[0].toStdString();
    EXPECT_TRUE(first[0].contains(QString::fromLatin1(toString(c.owner))));
    // The process is named even where the owner probe threw, so this part of the line cannot
    // depend on getting a verdict.
    EXPECT_TRUE(
        first[0].contains(QStringLiteral("pid=4242 uid=0 program=/usr/lib/velmora/OrvikCli")))
        << first[0].toStdString();

    // The port still has the same holder, so asking again through another call adds no line.
    EXPECT_TRUE(captureWarnings([&] { syncAwait(tun.tunnelStatus()); }).isEmpty());
    // Seeing the verified helper logs nothing itself but ends the silence: the same bad owner, set
    // again below, is then logged once more.
    platform.owner = O::helper;
    platform.ownerThrows = false;
    EXPECT_TRUE(captureWarnings([&] { EXPECT_TRUE(syncAwait(tun.ensureReady()).ok()); }).isEmpty());
    platform.owner = c.owner;
    platform.ownerThrows = c.throws;
    EXPECT_EQ(captureWarnings([&] { syncAwait(tun.ensureReady()); }).size(), 1);
  }
}

TEST_F(ServiceFixture, LaunchOutcomesMapToCodesAndUserKeys) {
  using S = DesktopTunHelperLaunchStatus;
  // message is what the launcher reports, expectedMessage what the result carries. An empty text
  // counts as none, so the second failed row gets its user key as message, just as a missing text
  // does.
  struct Case {
    S status;
    std::optional<std::string> message;
    F code;
    QString expectedMessage;
    const char* key;
  };
  // Without a text of the helper's the result carries the user key, not a text in one language.
  const std::vector<Case> cases = {
      {S::cancelled, std::nullopt, F::authorizationCancelled,
       QStringLiteral("desktopTunAuthorizationCancelled"), "desktopTunAuthorizationCancelled"},
      {S::failed, std::string("pkexec broke"), F::helperLaunchFailed,
       QStringLiteral("pkexec broke"), "desktopTunFailed"},
      {S::failed, std::string(""), F::helperLaunchFailed, QStringLiteral("desktopTunFailed"),
       "desktopTunFailed"},
      {S::missing, std::nullopt, F::helperMissing, QStringLiteral("desktopTunHelperMissing"),
       "desktopTunHelperMissing"},
      // The launcher refused a helper that others than root could replace.
      {S::failed, std::string("Linux TUN helper is not protected: /home/u is not owned by root"),
       F::helperLaunchFailed,
       QStringLiteral("Linux TUN helper is not protected: /home/u is not owned by root"),
       "desktopTunHelperUnprotected"},
  };
  for (const auto& c : cases) {
    platform = FakePlatform{};
    // portOpen stays empty, so the port is closed and the service has to launch. The last row
    // shows that the key can depend on the text: the code is helperLaunchFailed as for "pkexec
    // broke", yet the unprotected helper has a key of its own.
    platform.launch = {c.status, c.message, std::nullopt};
    auto tun = service();
    // Uses connect and not ensureReady, so that the empty started list proves a failed launch ends
    // before the core.
    const auto result = syncAwait(tun.connect(QStringLiteral("/p")));
    EXPECT_EQ(result.code, c.code) << toString(c.status);
    EXPECT_EQ(result.message, c.expectedMessage);
    EXPECT_EQ(desktopTunUserError(result), QLatin1String(c.key));
    EXPECT_TRUE(runtime->started.empty());
  }
}

TEST_F(ServiceFixture, InspectionFailuresStopBeforeAnyProbe) {
  platform.inspection = {DesktopTunHelperInspectionStatus::incompatible, std::nullopt};
  auto tun = service();
  const auto result = syncAwait(tun.ensureReady());
  EXPECT_EQ(result.code, F::helperIncompatible);
  // An incompatible helper keeps its own code but shows the user the same key as a missing one.
  EXPECT_EQ(desktopTunUserError(result), QStringLiteral("desktopTunHelperMissing"));
  // No probe at all proves that the helper is inspected before the port is looked at.
  EXPECT_EQ(platform.probeCalls, 0);
}

TEST_F(ServiceFixture, RouteConflictComesBeforeAnyPrompt) {
  // The port is closed by default, so the service reads the routes. Both half-defaults lead
  // through tun7, and the conflict has to end the call before a launch could ask the user for
  // rights.
  platform.routeTable = kVpnRoutes;
  auto tun = service();
  const auto result = syncAwait(tun.ensureReady());
  EXPECT_EQ(result.code, F::routeConflict);
  EXPECT_EQ(desktopTunUserError(result), QStringLiteral("desktopTunRouteConflict"));
  EXPECT_EQ(platform.launchCalls, 0);
}

TEST_F(ServiceFixture, UnreadableRouteTableOrPlainDefaultRouteIsNoConflict) {
  // The first value has no table at all, as when it could not be read. That must not block the
  // user, so the launch goes on just as with an ordinary default route.
  for (const std::optional<std::string>& table :
       {std::optional<std::string>(),
        std::optional<std::string>("default via 10.0.0.1 dev eth0\n")}) {
    platform = FakePlatform{};
    platform.routeTable = table;
    // The first answer is for the probe before the launch, the second for the first probe after
    // it. Without the leading false the service would find a running helper and launch nothing.
    platform.portOpen = {false, true};
    auto tun = service();
    EXPECT_TRUE(syncAwait(tun.ensureReady()).ok());
    EXPECT_EQ(platform.launchCalls, 1);
  }
}

TEST_F(ServiceFixture, LaunchIsVerifiedAtTheFirstOpenProbe) {
  // Closed before the launch, closed twice after it, then open.
  platform.portOpen = {false, false, false, true};
  auto tun = service();
  EXPECT_TRUE(syncAwait(tun.ensureReady()).ok());
  EXPECT_EQ(platform.launchCalls, 1);
  // A closed port has no owner to ask about, so the three closed probes cost no owner check and
  // only the open one does.
  EXPECT_EQ(platform.ownerCalls, 1);
  // The first probe after the launch comes without a wait. The port opens at the third, so two
  // waits of 250 lie between them, 500 in total.
  EXPECT_EQ(clock->now, 2 * 250);
}

TEST_F(ServiceFixture, PortThatNeverOpensTimesOutAfterSixtyProbes) {
  // alreadyRunning is no failure: the service goes on to wait for the port as it does after a
  // fresh start.
  platform.launch.status = DesktopTunHelperLaunchStatus::alreadyRunning;
  auto tun = service();
  const auto result = syncAwait(tun.ensureReady());
  EXPECT_EQ(result.code, F::helperTimeout);
  EXPECT_EQ(desktopTunUserError(result), QStringLiteral("desktopTunFailed"));
  // One probe finds the port closed before the launch, and sixty follow it.
  EXPECT_EQ(platform.probeCalls, 1 + 60);
  // No wait after the last probe.
  EXPECT_EQ(clock->now, 59 * 250);
  // Nothing ever listened, so the result is a timeout and not a failed verification.
  EXPECT_EQ(platform.ownerCalls, 0);
}

TEST_F(ServiceFixture, CoreStartAndStopAnswers) {
  platform.portOpen = {true};
  // The helper is ready here, so the failure comes from the core alone and its text is handed on
  // as the message.
  runtime->startError = QStringLiteral("bad profile");
  auto tun = service();
  const auto started = syncAwait(tun.connect(QStringLiteral("/p")));
  EXPECT_EQ(started.code, F::coreStartFailed);
  EXPECT_EQ(started.message, QStringLiteral("bad profile"));

  struct Case {
    std::optional<QString> error;
    bool ok;
  };
  // No error and an empty error both mean the core stopped. An error saying it was not started or
  // not found also counts as success, whatever its letter case, since nothing is left to stop.
  // Other texts are failures.
  const std::vector<Case> stops = {
      {std::nullopt, true},
      {QString(), true},
      {QStringLiteral("command failed: Not Started"), true},
      {QStringLiteral("instance NOT FOUND"), true},
      {QStringLiteral("stop timed out"), false},
  };
  for (const auto& c : stops) {
    // The same service is used for each row; only the answer of the runtime changes between the
    // calls.
    runtime->stopError = c.error;
    const auto result = syncAwait(tun.disconnect());
    EXPECT_EQ(result.ok(), c.ok) << c.error.value_or(QStringLiteral("<none>")).toStdString();
    if (!c.ok) {
      EXPECT_EQ(result.code, F::coreStopFailed);
    }
  }
}

// With the port closed there is no foreign owner to guard against, so shutdown skips the owner
// check and still stops the core.
TEST_F(ServiceFixture, DisconnectWithClosedPortStillStopsCore) {
  auto tun = service();
  EXPECT_TRUE(syncAwait(tun.shutdown()).ok());
  EXPECT_EQ(runtime->stops, 1);
  EXPECT_EQ(platform.ownerCalls, 0);
}

TEST_F(ServiceFixture, ExitPersistentHelper) {
  {
    // No helper is running, so the wanted state already holds: success, with neither an owner
    // check nor an exit command.
    auto tun = service();
    EXPECT_TRUE(syncAwait(tun.exitPersistentHelper()).ok());
    EXPECT_EQ(platform.exitCalls, 0);
    EXPECT_EQ(platform.ownerCalls, 0);
  }
  {
    platform = FakePlatform{};
    platform.portOpen = {true};
    auto tun = service();
    EXPECT_TRUE(syncAwait(tun.exitPersistentHelper()).ok());
    EXPECT_EQ(platform.exitCalls, 1);
  }
  {
    platform = FakePlatform{};
    platform.portOpen = {true};
    // The helper was asked but refused. Its text becomes the message of the result, so the reason
    // is not lost.
    platform.exitFailure = std::string("wrong token");
    auto tun = service();
    const auto result = syncAwait(tun.exitPersistentHelper());
    EXPECT_EQ(result.code, F::helperExitFailed);
    EXPECT_EQ(result.message, QStringLiteral("wrong token"));
  }
  {
    platform = FakePlatform{};
    platform.portOpen = {true};
    // The port stays open although the exit command was accepted. Success depends on the port
    // closing, so this must end as a failure.
    platform.closeOnExit = false;
    // The clock is shared with the blocks above, whose waits would otherwise add to the total
    // checked below.
    clock->now = 0;
    auto tun = service();
    const auto result = syncAwait(tun.exitPersistentHelper());
    EXPECT_EQ(result.code, F::helperExitFailed);
    // One probe finds the helper before the command, then twenty wait for it to go. As after a
    // launch, the last probe has no wait behind it: 19 waits of 250 make 4750.
    EXPECT_EQ(platform.probeCalls, 1 + 20);
    EXPECT_EQ(clock->now, 19 * 250);
  }
}

TEST_F(ServiceFixture, TunnelStatusAsksOnlyTheVerifiedHelper) {
  // An empty expected value means the state is not known, which differs from idle. Idle is
  // reported when the port is closed and no block is found; a listener that cannot be verified or
  // gives no usable answer leaves the state open.
  struct Case {
    const char* what;
    std::deque<bool> portOpen;
    DesktopTunPortOwner owner;
    std::optional<std::string> answer;
    std::optional<HelperTunnelStatus> expected;
    bool asked;
  };
  using S = HelperTunnelState;
  const std::vector<Case> cases = {
      {"no helper: nothing can hold traffic",
       {false},
       DesktopTunPortOwner::helper,
       std::nullopt,
       HelperTunnelStatus{S::idle, ""},
       false},
      {"blocked",
       {true},
       DesktopTunPortOwner::helper,
       "OK state=blocked",
       HelperTunnelStatus{S::blocked, ""},
       true},
      {"open with its interface",
       {true},
       DesktopTunPortOwner::helper,
       "OK state=open name=orvik0",
       HelperTunnelStatus{S::open, "orvik0"},
       true},
      {"older helper",
       {true},
       DesktopTunPortOwner::helper,
       "ERR unknown_command",
       std::nullopt,
       true},
      {"no answer", {true}, DesktopTunPortOwner::helper, std::nullopt, std::nullopt, true},
      {"foreign listener never gets the token",
       {true},
       DesktopTunPortOwner::other,
       "OK state=blocked",
       std::nullopt,
       false},
      {"unverified listener",
       {true},
       DesktopTunPortOwner::unknown,
       "OK state=blocked",
       std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform = FakePlatform{};
    platform.portOpen = c.portOpen;
    platform.owner = c.owner;
    // The answer is also stored for listeners that must not be asked. An empty request list in
    // those rows therefore comes from the service holding back, not from the fake having nothing
    // to say.
    if (c.answer) platform.answers["tun.status"] = *c.answer;
    auto tun = service();
    EXPECT_EQ(syncAwait(tun.tunnelStatus()), c.expected);
    EXPECT_EQ(platform.requests.size(), c.asked ? 1u : 0u);
  }
}

TEST_F(ServiceFixture, CloseTunnelGoesOnlyToTheVerifiedHelper) {
  // An empty code means success. That covers a tunnel that was closed as well as a closed port,
  // where there is none to close.
  struct Case {
    const char* what;
    bool portOpen;
    DesktopTunPortOwner owner;
    std::optional<std::string> answer;
    std::optional<F> code;
    bool asked;
  };
  const std::vector<Case> cases = {
      {"no helper, nothing to close", false, DesktopTunPortOwner::helper, std::nullopt,
       std::nullopt, false},
      {"closed", true, DesktopTunPortOwner::helper, "OK closed", std::nullopt, true},
      {"refused", true, DesktopTunPortOwner::helper, "ERR bad_arguments", F::tunnelCloseFailed,
       true},
      {"no answer", true, DesktopTunPortOwner::helper, std::nullopt, F::tunnelCloseFailed, true},
      {"foreign listener", true, DesktopTunPortOwner::other, "OK closed", F::portOccupied, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform = FakePlatform{};
    platform.portOpen = {c.portOpen};
    platform.owner = c.owner;
    if (c.answer) platform.answers["tun.close"] = *c.answer;
    auto tun = service();
    EXPECT_EQ(syncAwait(tun.closeTunnel()).code, c.code);
    // Must be an ASSERT, because requests[0] is read below and would be out of range after a
    // missing request.
    ASSERT_EQ(platform.requests.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_EQ(platform.requests[0], std::vector<std::string>{"tun.close"});
    }
  }
}

// A helper killed while traffic was blocked leaves its block standing (its next start keeps it):
// the status says blocked, and lifting the block starts the helper again to ask it.
TEST_F(ServiceFixture, ABlockWithoutItsHelperIsSeenAndLiftedThroughANewHelper) {
  // The same pair of unreachable routes that the route guard takes for the helper's block. The
  // default route beside them must not hide it.
  const std::string blockRoutes =
      "default via 192.0.2.1 dev eth0\n"
      "unreachable 0.0.0.0/1 proto static metric 4000\n"
      "unreachable 128.0.0.0/1 proto static metric 4000\n";
  platform = FakePlatform{};
  platform.routeTable = blockRoutes;
  {
    auto tun = service();
    const auto status = syncAwait(tun.tunnelStatus());
    // Stops the test on an empty status, which must not be dereferenced below.
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, HelperTunnelState::blocked);
    // The port is closed, so nobody could be asked: the blocked state comes from the route table
    // alone.
    EXPECT_TRUE(platform.requests.empty());
  }
  struct Case {
    const char* what;
    DesktopTunHelperLaunchStatus launch;
    std::optional<F> code;
    bool asked;
  };
  for (const Case c : {Case{"started", DesktopTunHelperLaunchStatus::started, std::nullopt, true},
                       Case{"prompt declined", DesktopTunHelperLaunchStatus::cancelled,
                            F::authorizationCancelled, false}}) {
    SCOPED_TRACE(c.what);
    platform = FakePlatform{};
    platform.routeTable = blockRoutes;
    // The port is closed for the first two probes and opens at the third, so the call finds no
    // helper at first and reaches one only after the launch.
    platform.portOpen = {false, false, true};
    // A declined prompt ends the call with the launcher's outcome. No tun.close is sent, although
    // an open port and an answer stand ready.
    platform.launch.status = c.launch;
    platform.answers["tun.close"] = "OK closed";
    auto tun = service();
    EXPECT_EQ(syncAwait(tun.closeTunnel()).code, c.code);
    // One launch in both rows also shows that the block's own half-defaults are not taken for
    // another VPN, which would have stopped the call before it.
    EXPECT_EQ(platform.launchCalls, 1);
    EXPECT_EQ(platform.requests, c.asked ? std::vector<std::vector<std::string>>{{"tun.close"}}
                                         : std::vector<std::vector<std::string>>{});
  }
}

// A switch asks the verified helper to hold the block; nothing goes to anyone else.
TEST_F(ServiceFixture, HoldForASwitchGoesOnlyToTheVerifiedHelper) {
  // There is no column for a result: holdForSwitch is judged only by what it sent, and without a
  // verified helper it sends nothing.
  struct Case {
    const char* what;
    bool portOpen;
    DesktopTunPortOwner owner;
    bool asked;
  };
  for (const Case c : {Case{"the helper", true, DesktopTunPortOwner::helper, true},
                       Case{"no helper", false, DesktopTunPortOwner::helper, false},
                       Case{"foreign listener", true, DesktopTunPortOwner::other, false}}) {
    SCOPED_TRACE(c.what);
    platform = FakePlatform{};
    platform.portOpen = {c.portOpen};
    platform.owner = c.owner;
    // Set in each row, so that an empty request list cannot be explained by a missing answer.
    platform.answers["tun.hold"] = "OK hold";
    auto tun = service();
    syncAwait(tun.holdForSwitch());
    EXPECT_EQ(platform.requests, c.asked ? std::vector<std::vector<std::string>>{{"tun.hold"}}
                                         : std::vector<std::vector<std::string>>{});
  }
}

TEST_F(ServiceFixture, LocalNetworkChoiceGoesOnlyToATunnelOfTheVerifiedHelper) {
  using Words = std::vector<std::string>;
  // status and answer are the helper's replies to tun.status and tun.policy; left empty, the
  // helper does not reply. requests is the exact list expected, in order.
  struct Case {
    const char* what;
    bool portOpen;
    DesktopTunPortOwner owner;
    std::optional<std::string> status;
    std::optional<std::string> answer;
    std::optional<F> code;
    std::vector<Words> requests;
  };
  const Words ask{"tun.status"};
  const Words off{"tun.policy", "lan=off"};
  // The state is asked first, and the policy is sent only for an open or blocked tunnel. Idle is
  // success with nothing sent, but a missing status is a failure, since a tunnel might still run
  // with the old choice. The reply has to be a policy answer: "OK policy" will do with or without
  // lan=off, "OK closed" will not.
  const std::vector<Case> cases = {
      {"no helper: the next tunnel takes it when it opens",
       false,
       DesktopTunPortOwner::helper,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {}},
      {"idle helper: nothing to change",
       true,
       DesktopTunPortOwner::helper,
       "OK state=idle",
       std::nullopt,
       std::nullopt,
       {ask}},
      {"open tunnel",
       true,
       DesktopTunPortOwner::helper,
       "OK state=open name=orvik0 lan=on",
       "OK policy lan=off",
       std::nullopt,
       {ask, off}},
      {"blocked after a drop",
       true,
       DesktopTunPortOwner::helper,
       "OK state=blocked",
       "OK policy",
       std::nullopt,
       {ask, off}},
      {"refused",
       true,
       DesktopTunPortOwner::helper,
       "OK state=open",
       "ERR busy",
       F::policyFailed,
       {ask, off}},
      {"a helper that does not know the command",
       true,
       DesktopTunPortOwner::helper,
       "OK state=open",
       "ERR unknown_command",
       F::policyFailed,
       {ask, off}},
      {"some other OK is no policy answer",
       true,
       DesktopTunPortOwner::helper,
       "OK state=open",
       "OK closed",
       F::policyFailed,
       {ask, off}},
      {"no status answer",
       true,
       DesktopTunPortOwner::helper,
       std::nullopt,
       std::nullopt,
       F::policyFailed,
       {ask}},
      {"foreign listener never gets the token",
       true,
       DesktopTunPortOwner::other,
       "OK state=open",
       "OK policy",
       F::portOccupied,
       {}},
      {"unverified listener",
       true,
       DesktopTunPortOwner::unknown,
       "OK state=open",
       "OK policy",
       F::helperVerificationFailed,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform = FakePlatform{};
    platform.portOpen = {c.portOpen};
    platform.owner = c.owner;
    if (c.status) platform.answers["tun.status"] = *c.status;
    if (c.answer) platform.answers["tun.policy"] = *c.answer;
    auto tun = service();
    EXPECT_EQ(syncAwait(tun.setLocalNetwork(false)).code, c.code);
    // Compares whole lists, so a policy sent before the status, sent twice or sent to a foreign
    // listener fails here.
    EXPECT_EQ(platform.requests, c.requests);
  }

  // The rows above only switch the local network off. This checks that true is sent as lan=on,
  // looking at the last request because the status question comes before it.
  platform = FakePlatform{};
  platform.portOpen = {true};
  platform.answers["tun.status"] = "OK state=open";
  platform.answers["tun.policy"] = "OK policy";
  auto tun = service();
  EXPECT_TRUE(syncAwait(tun.setLocalNetwork(true)).ok());
  EXPECT_EQ(platform.requests.back(), (Words{"tun.policy", "lan=on"}));
}

// Only a core start that failed on the tunnel's own set-up is the network key; every other code
// keeps its key whatever its text says.
TEST(DesktopTunUserError, CoreStartFailureOnTheTunnelHasItsOwnKey) {
  struct Case {
    F code;
    const char* message;
    const char* key;
  };
  // What counts is the exact start "tun: ", in lower case and with the blank; nothing has to
  // follow it. "TUN: " and "tun:no blank" therefore fall back to the general key, and the same
  // start under another code changes nothing.
  const Case cases[] = {
      {F::coreStartFailed, "tun: helper answered ERR tun_failed", "desktopTunNetworkFailed"},
      {F::coreStartFailed, "tun: ", "desktopTunNetworkFailed"},
      {F::coreStartFailed, "listen tcp 127.0.0.1:13434: address already in use",
       "desktopTunFailed"},
      {F::coreStartFailed, "TUN: upper case is another text", "desktopTunFailed"},
      {F::coreStartFailed, "tun:no blank", "desktopTunFailed"},
      {F::coreStopFailed, "tun: close was not answered", "desktopTunFailed"},
      {F::portOccupied, "tun: x", "desktopTunPortOccupied"},
      {F::helperForeign, "tun: x", "desktopTunHelperForeign"},
      {F::authorizationCancelled, "tun: x", "desktopTunAuthorizationCancelled"},
      {F::routeConflict, "tun: x", "desktopTunRouteConflict"},
      {F::helperMissing, "tun: x", "desktopTunHelperMissing"},
      {F::helperTimeout, "tun: x", "desktopTunFailed"},
      {F::tunnelCloseFailed, "tun: x", "desktopTunFailed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(desktopTunUserError(
                  DesktopTunOperationResult::failure(c.code, QString::fromUtf8(c.message))),
              QString::fromLatin1(c.key))
        << toString(c.code) << " " << c.message;
  }
}

// Every key a failure can show is in each language's table with a text of its own; a missing
// one would show the raw key, a copied one the wrong language.
TEST(DesktopTunUserError, EveryKeyHasATextInEachLanguage) {
  // These three keys depend on the message, so the loop over bare codes below would not reach
  // them.
  std::vector<DesktopTunOperationResult> results = {
      DesktopTunOperationResult::failure(F::coreStartFailed, QStringLiteral("tun: x")),
      DesktopTunOperationResult::failure(F::helperLaunchFailed,
                                         QString::fromUtf8(kMacosInstallLocationMessage)),
      DesktopTunOperationResult::failure(F::helperLaunchFailed,
                                         QString::fromUtf8(kUnprotectedHelperMessage))};
  // Walks the codes by number from 0 up to tunnelCloseFailed. A code placed after that one is not
  // covered until this bound moves with it.
  for (int code = 0; code <= static_cast<int>(F::tunnelCloseFailed); ++code) {
    // Without a message the key can come only from the code.
    results.push_back({static_cast<F>(code), std::nullopt});
  }
  std::map<std::string, nlohmann::json> tables;
  for (const char* language : {"en", "zh_CN", "zh_TW"}) {
    // VELMORA_I18N_TEXTS has to be a string literal, as it is joined with the file pattern at
    // compile time.
    QFile file(QStringLiteral(VELMORA_I18N_TEXTS "/%1.json").arg(QLatin1String(language)));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << language;
    tables[language] = nlohmann::json::parse(file.readAll().toStdString())["ui"];
  }
  for (const auto& result : results) {
    const std::string key = desktopTunUserError(result).toStdString();
    std::set<std::string> texts;
    for (const auto& [language, table] : tables) {
      // Has to come before the lookup: the table is const here, and reading a missing key from a
      // const json object is undefined.
      ASSERT_TRUE(table.contains(key)) << language << " " << key;
      texts.insert(table[key].get<std::string>());
    }
    // The set drops equal texts. With three languages, a text copied from one table to another
    // leaves two entries and fails.
    EXPECT_EQ(texts.size(), tables.size()) << key;
  }
}

// The same code with another text, such as "pkexec broke", gives desktopTunFailed. Here the
// message decides, so the text check has to come before the choice by code.
TEST(DesktopTunUserError, InstallLocationTextWinsOverCode) {
  const DesktopTunOperationResult result = DesktopTunOperationResult::failure(
      F::helperLaunchFailed,
      QString::fromUtf8("请先将 Velmora 拖到“应用程序”文件夹并从那里启动后，再开启 TUN 模式"));
  EXPECT_EQ(desktopTunUserError(result), QStringLiteral("desktopTunInstallRequired"));
}

}  // namespace
}  // namespace velmora::desktop
