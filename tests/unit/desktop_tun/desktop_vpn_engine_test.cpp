/*
 * Runs a DesktopVpnEngine between two fakes and checks what it tells the core, what it asks of the
 * helper, and which failure or tunnel state comes out. The fake core records its calls and can be
 * given results and status reports; FakePlatform plays the helper and its port. syncAwait carries
 * a coroutine to its end, while reported states arrive later, so those tests let the core go idle
 * and then wait for the expected phase. The core's log and scripted results live outside the
 * fixture, so the core is reset before the engine is built.
 */
#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "core/models/api_failure.h"
#include "core/storage/preferences.h"
#include "core/vpn/desktop/desktop_preferences.h"
#include "core/vpn/desktop/desktop_vpn_engine.h"
#include "fake_core.h"
#include "fake_platform.h"
#include "sync_await.h"

namespace velmora::desktop {
namespace {

using testing::FakePlatform;
using testing::InstantClock;
using velmora::testing::syncAwait;
using velmora::testing::waitUntil;

// One node and a selector that points at it. The selector must not reach the written profile, and
// the empty rule list means that a rule in the sent options comes from the engine's own direct
// hosts.
Json config() {
  return Json{
      {"outbounds",
       Json::array({Json{{"tag", "select"}, {"type", "selector"}, {"outbounds", {"orvik-3"}}},
                    Json{{"tag", "orvik-3"}, {"type", "shadowsocks"}}})},
      {"route", Json{{"rules", Json::array()}}}};
}

// Picks the argument lists of one function out of the core's log, in call order, so
// `calls("start")[0][0]` is the first argument of the first start. The log is parsed anew at each
// use, and a function that was not called gives an empty array rather than null.
Json calls(const char* fn) {
  Json out = Json::array();
  for (const Json& call : Json::parse(fakecore_calls())) {
    if (call["fn"] == fn) out.push_back(call["args"]);
  }
  return out;
}

// Members are destroyed from last to first, so the fixture lets go of the engine before the
// platform. The order matters because the operations handed to the engine keep a plain pointer to
// the platform.
struct EngineFixture : ::testing::Test {
  QTemporaryDir dir;
  FakePlatform platform;
  std::shared_ptr<MemoryPreferences> prefs = std::make_shared<MemoryPreferences>();
  std::shared_ptr<DesktopVpnEngine> engine;

  void SetUp() override {
    fakecore_reset();
    DesktopEngineSettings settings;
    settings.baseDir = dir.path();
    // The operations read the platform's fields when they are called, so a test can change
    // `platform` after this point and the engine meets the new values.
    settings.operations = [this](const QString&) { return platform.operations(); };
    // The closures share the store with the fixture and read it when called, which lets a test
    // change a choice between two connects of the same engine.
    settings.killSwitch = [prefs = prefs] { return readKillSwitch(*prefs); };
    settings.allowLocalNetwork = [prefs = prefs] { return readAllowLocalNetwork(*prefs); };
    settings.serviceEndpoints = {QStringLiteral("api.example.com:443")};
    engine = std::make_shared<DesktopVpnEngine>(
        singbox::createSingboxService(), std::make_shared<InstantClock>(),
        QStringList{QStringLiteral("Storage.Example")}, std::move(settings));
  }
  // GoogleTest runs this after a failed ASSERT too, so the engine is disposed while the platform
  // and the directory still exist.
  void TearDown() override { engine->dispose(); }

  // Must name the same file the engine writes: one test reads it back, and another takes its
  // absence as proof that nothing was written.
  QString profilePath() const { return dir.filePath(QStringLiteral("velmora-desktop.json")); }
};

// The port is closed by default, so connect has to launch the helper and meets the declined prompt
// there. By then the options are sent and the profile is on disk; only the core's start is left
// out.
TEST_F(EngineFixture, DeclinedPromptFailsWithTheUserKeyAfterOptionsAndProfileAreSet) {
  platform.launch.status = DesktopTunHelperLaunchStatus::cancelled;
  try {
    syncAwait(engine->connect(config()));
    FAIL() << "connect succeeded";
  } catch (const ApiFailure& failure) {
    EXPECT_EQ(failure, ApiFailure(-11, QStringLiteral("desktopTunAuthorizationCancelled")));
  }
  QFile file(profilePath());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(
      Json::parse(file.readAll().toStdString()),
      (Json{{"outbounds", Json::array({Json{{"tag", "orvik-3"}, {"type", "shadowsocks"}}})}}));
  const Json options = calls("changeConfigOptions");
  ASSERT_EQ(options.size(), 1u);
  // The options travel as JSON text in the call's first argument, hence the second parse.
  const Json sent = Json::parse(options[0][0].get<std::string>());
  EXPECT_EQ(sent["enable-tun-service"], true);
  EXPECT_EQ(sent["rules"][0]["domains"], "full:storage.example");
  EXPECT_TRUE(calls("start").empty());
}

TEST_F(EngineFixture, RunningHelperStartsCoreOnTheProfileAndCoreErrorsBecomeDesktopKeys) {
  // An open port held by the platform's default owner, `helper`, stands for a helper that is
  // already running.
  platform.portOpen = {true};
  syncAwait(engine->connect(config()));
  const Json starts = calls("start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0][0], profilePath().toStdString());

  // The core's own wording must not reach the caller. This text falls to the general key, while a
  // `tun_failed` answer gets `desktopTunNetworkFailed` in a later test.
  fakecore_set_result("start", "listen tcp 127.0.0.1:13434: address already in use");
  try {
    syncAwait(engine->connect(config()));
    FAIL() << "connect succeeded";
  } catch (const ApiFailure& failure) {
    EXPECT_EQ(failure, ApiFailure(-11, QStringLiteral("desktopTunFailed")));
  }
}

// A failed setup must not be remembered as done. The count proves the retry: one failed call and
// one good call make 2, where an engine that kept the first outcome would show 1.
TEST_F(EngineFixture, FailedSetupIsRetriedByTheNextInitialize) {
  fakecore_set_result("setup", "disk full");
  try {
    syncAwait(engine->initialize());
    FAIL() << "initialize succeeded";
  } catch (const ApiFailure& failure) {
    EXPECT_EQ(failure, ApiFailure(-11, QStringLiteral("vpnPermissionOrServiceError")));
  }
  fakecore_set_result("setup", "");
  syncAwait(engine->initialize());
  EXPECT_EQ(calls("setup").size(), 2u);
}

TEST_F(EngineFixture, RejectedOptionsAreAServiceError) {
  fakecore_set_result("changeConfigOptions", "bad option");
  try {
    syncAwait(engine->connect(config()));
    FAIL() << "connect succeeded";
  } catch (const ApiFailure& failure) {
    EXPECT_EQ(failure, ApiFailure(-11, QStringLiteral("vpnPermissionOrServiceError")));
  }
  // The port is closed here, so a connect that went on past the rejected options would have
  // launched the helper and raised this count.
  EXPECT_EQ(platform.launchCalls, 0);
}

// A configuration that cannot be used comes out as std::invalid_argument, not as an ApiFailure,
// and it is refused before the disk is touched.
TEST_F(EngineFixture, ConfigurationWithoutNodesFailsBeforeTheProfileIsWritten) {
  EXPECT_THROW(syncAwait(engine->connect(Json{{"outbounds", Json::array()}})),
               std::invalid_argument);
  EXPECT_FALSE(QFile::exists(profilePath()));
}

TEST_F(EngineFixture, ExitHelperWithHelperNotRunningAnswersTrue) {
  // With the port closed there is nothing to exit, which counts as success without the exit
  // operation being called.
  EXPECT_TRUE(syncAwait(engine->exitHelper()));
  EXPECT_EQ(platform.exitCalls, 0);
  platform.portOpen = {true};
  // With the port open the exit is asked for, and a refusal turns the answer to false instead of
  // throwing.
  platform.exitFailure = std::string("refused");
  EXPECT_FALSE(syncAwait(engine->exitHelper()));
}

TEST_F(EngineFixture, StopAnsweringNotStartedIsASuccess) {
  syncAwait(engine->initialize());
  // The phrase sits inside a longer message and must still be recognised: a core that was not
  // running is already in the state disconnect asks for.
  fakecore_set_result("stop", "command failed: Not Started");
  EXPECT_NO_THROW(syncAwait(engine->disconnect()));
  platform.portOpen = {true};
  // The core's stop answer is the same as before, so the failure comes from the open port being
  // held by another program.
  platform.owner = DesktopTunPortOwner::other;
  try {
    syncAwait(engine->disconnect());
    FAIL() << "disconnect succeeded";
  } catch (const ApiFailure& failure) {
    EXPECT_EQ(failure, ApiFailure(-11, QStringLiteral("desktopTunPortOccupied")));
  }
}

// The core says "started" as soon as its own part runs; the tunnel is connected only once the
// core's start has answered success, and never when the start failed on the tunnel's set-up.
TEST_F(EngineFixture, ConnectedOnlyAfterTheCoreStartSucceeded) {
  platform.portOpen = {true};
  // Keeps each state as it comes, so a brief `connected` is caught even when a later state
  // replaces it.
  std::vector<TunnelState> seen;
  auto sub = engine->states().listen([&](const TunnelState& s) { seen.push_back(s); });
  syncAwait(engine->initialize());
  auto wasConnected = [&] {
    for (const TunnelState& s : seen) {
      if (s.phase == TunnelPhase::connected) return true;
    }
    return false;
  };
  // Clearing first limits `wasConnected` to the states that follow this report. One state ends the
  // wait, and the extra round of events lets those queued behind it arrive before the check.
  auto reportStarted = [&] {
    seen.clear();
    ASSERT_TRUE(fakecore_emit_status(R"({"status":"Starting"})"));
    ASSERT_TRUE(fakecore_emit_status(R"({"status":"Started"})"));
    fakecore_wait_idle();
    ASSERT_TRUE(waitUntil([&] { return !seen.empty(); }));
    QCoreApplication::processEvents();
  };

  reportStarted();
  EXPECT_FALSE(wasConnected()) << "a report without a start of ours";

  // The core has already reported Started by now, so this covers a connect whose start fails
  // although the report before it looked good.
  fakecore_set_result("start", "tun: helper answered ERR tun_failed interface");
  try {
    syncAwait(engine->connect(config()));
    FAIL() << "connect succeeded";
  } catch (const ApiFailure& failure) {
    EXPECT_EQ(failure, ApiFailure(-11, QStringLiteral("desktopTunNetworkFailed")));
  }
  QCoreApplication::processEvents();
  EXPECT_FALSE(wasConnected()) << "the core's report may come before its failed start";
  EXPECT_NE(engine->currentState().phase, TunnelPhase::connected);

  // Here the report comes before the start's answer, so the answer alone completes the connection
  // and the phase can be checked straight after connect, without a wait.
  reportStarted();
  fakecore_set_result("start", "");
  syncAwait(engine->connect(config()));
  EXPECT_EQ(engine->currentState().phase, TunnelPhase::connected);
  EXPECT_TRUE(engine->usesLocalProxy());

  // A later report of the same start changes nothing; a stop ends it as before.
  ASSERT_TRUE(fakecore_emit_status(R"({"status":"Stopping"})"));
  ASSERT_TRUE(fakecore_emit_status(R"({"status":"Stopped"})"));
  fakecore_wait_idle();
  ASSERT_TRUE(waitUntil([&] { return engine->currentState().phase == TunnelPhase::disconnected; }));
  reportStarted();
  EXPECT_FALSE(wasConnected()) << "a stopped core's next report needs a new start";
}

// The status stream hands a new listener its last value ("stopped") from the event loop, which
// can come after the start has answered. Only a stop of a core that ran ends the start.
TEST_F(EngineFixture, RepeatedStoppedReportDoesNotCancelAStartThatAnswered) {
  platform.portOpen = {true};
  syncAwait(engine->connect(config()));
  // No Started report has come since connect, so this stop cannot be the end of a running core,
  // and the reports after it must still lead to `connected`.
  ASSERT_TRUE(fakecore_emit_status(R"({"status":"Stopped"})"));
  ASSERT_TRUE(fakecore_emit_status(R"({"status":"Starting"})"));
  ASSERT_TRUE(fakecore_emit_status(R"({"status":"Started"})"));
  fakecore_wait_idle();
  EXPECT_TRUE(waitUntil([&] { return engine->currentState().phase == TunnelPhase::connected; }));
}

// The core stops when the helper holding its tunnel dies. The engine says so and starts the
// helper again at once (its start keeps the kill switch's block), once per loss: a stop repeated
// after the first is no second loss.
TEST_F(EngineFixture, ALostHelperIsReportedAndStartedAgainOnce) {
  platform.portOpen = {true};
  // Used before the loss and again after the relaunch. The ASSERTs inside leave only the lambda,
  // not the test.
  const auto connect = [&] {
    syncAwait(engine->connect(config()));
    ASSERT_TRUE(fakecore_emit_status(R"({"status":"Started"})"));
    fakecore_wait_idle();
    ASSERT_TRUE(waitUntil([&] { return engine->currentState().phase == TunnelPhase::connected; }));
  };
  connect();
  platform.portOpen = {false, true};  // gone with its helper; open again once relaunched
  const int launchesBefore = platform.launchCalls;

  ASSERT_TRUE(fakecore_emit_status(
      R"({"status":"Stopped","alert":"HelperLost","message":"the tunnel helper closed the tunnel's connection"})"));
  fakecore_wait_idle();
  // The failed state and the relaunch are waited for separately, since the state can be seen
  // before the launch has been counted.
  ASSERT_TRUE(waitUntil([&] { return engine->currentState().phase == TunnelPhase::failed; }));
  EXPECT_EQ(engine->currentState().error, QStringLiteral("helperStopped"));
  ASSERT_TRUE(waitUntil([&] { return platform.launchCalls == launchesBefore + 1; }));

  ASSERT_TRUE(
      fakecore_emit_status(R"({"status":"Stopped","alert":"HelperLost","message":"again"})"));
  fakecore_wait_idle();
  // Nothing should happen here, so there is no event to wait for; pending events are run and the
  // count must stay where it was.
  QCoreApplication::processEvents();
  EXPECT_EQ(platform.launchCalls, launchesBefore + 1);

  // The relaunched helper must also serve a new connect, not just be counted.
  connect();
}

TEST_F(EngineFixture, TunnelChoicesAreReadAtEveryConnectAndSentLast) {
  platform.portOpen = {true};
  // An empty optional means that the key is missing from the store, which is not the same as
  // false: a missing choice is sent as true.
  struct Case {
    std::optional<bool> killSwitch;
    std::optional<bool> lan;
    bool sentKillSwitch;
    bool sentLan;
  };
  // One engine goes through the rows in turn. Row two stores false for the kill switch after row
  // one sent true by default, so a choice kept from the first connect would fail there.
  const Case cases[] = {{std::nullopt, std::nullopt, true, true},
                        {false, true, false, true},
                        {true, false, true, false},
                        {std::nullopt, false, true, false}};
  const auto store = [&](const char* key, std::optional<bool> value) {
    if (value) {
      prefs->setBool(QString::fromLatin1(key), *value);
    } else {
      prefs->remove(QString::fromLatin1(key));
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.killSwitch) + " " + ::testing::PrintToString(c.lan));
    store("desktop.killSwitch", c.killSwitch);
    store("desktop.allowLocalNetwork", c.lan);
    syncAwait(engine->connect(config()));
    const Json options = calls("changeConfigOptions");
    ASSERT_FALSE(options.empty());
    // The core's log grows over the rows, so its last entry belongs to this connect.
    const Json sent = Json::parse(options.back()[0].get<std::string>());
    std::vector<std::string> keys;
    for (auto it = sent.begin(); it != sent.end(); ++it) keys.push_back(it.key());
    // Guards `keys.end() - 3` below, which would point before the start of a shorter list.
    ASSERT_GE(keys.size(), 3u);
    EXPECT_EQ(
        std::vector<std::string>(keys.end() - 3, keys.end()),
        (std::vector<std::string>{"kill-switch", "allow-local-network", "service-endpoints"}));
    EXPECT_EQ(sent["kill-switch"], c.sentKillSwitch);
    EXPECT_EQ(sent["allow-local-network"], c.sentLan);
    EXPECT_EQ(sent["service-endpoints"], Json::array({"api.example.com:443"}));
  }
}

// Three answers must stay apart: no helper gives the idle status, a verified helper gives its
// parsed answer, and a port held by another program gives no status at all.
TEST_F(EngineFixture, FirewallReportsTheHelpersStatusAndTakesTheLocalNetworkChoice) {
  EXPECT_EQ(syncAwait(engine->firewallStatus()), HelperTunnelStatus{}) << "no helper: idle";
  platform.portOpen = {true};
  platform.answers["tun.status"] = "OK state=open name=orvik0 firewall=on dropped=7 dns=tunnel";
  const auto status = syncAwait(engine->firewallStatus());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->dropped, 7u);
  EXPECT_TRUE(status->dnsThroughTunnel());

  platform.answers["tun.policy"] = "OK policy";
  syncAwait(engine->applyLocalNetwork(false));
  EXPECT_EQ(platform.requests.back(), (std::vector<std::string>{"tun.policy", "lan=off"}));

  struct Case {
    const char* what;
    DesktopTunPortOwner owner;
    const char* policyAnswer;
    ApiFailure failure;
  };
  // The second row scripts a good answer, so its failure can only come from the owner of the port.
  const Case cases[] = {
      {"refused", DesktopTunPortOwner::helper, "ERR busy",
       ApiFailure(-1, QStringLiteral("requestFailed"))},
      {"port held by another program", DesktopTunPortOwner::other, "OK policy",
       ApiFailure(-11, QStringLiteral("desktopTunPortOccupied"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform.owner = c.owner;
    platform.answers["tun.policy"] = c.policyAnswer;
    try {
      syncAwait(engine->applyLocalNetwork(true));
      FAIL() << "applied";
    } catch (const ApiFailure& failure) {
      EXPECT_EQ(failure, c.failure);
    }
  }
  // The owner is still `other` from the last row.
  EXPECT_EQ(syncAwait(engine->firewallStatus()), std::nullopt) << "an unverified port says nothing";
}

TEST_F(EngineFixture, GuardAsksTheHelperAndUnblocksOnlyWhileNoTunnelIsUp) {
  platform.portOpen = {true};
  platform.answers["tun.status"] = "OK state=blocked name=orvik0";
  EXPECT_EQ(syncAwait(engine->guardState()), TunnelGuardState::blocked);
  // A refused query tells nothing about the block, so the result is `unknown` and must not pass
  // for an open or idle tunnel.
  platform.answers["tun.status"] = "ERR unknown_command";
  EXPECT_EQ(syncAwait(engine->guardState()), TunnelGuardState::unknown);

  platform.answers["tun.close"] = "ERR tun_failed undo%20failed";
  try {
    syncAwait(engine->releaseBlock());
    FAIL() << "unblock succeeded";
  } catch (const ApiFailure& failure) {
    EXPECT_EQ(failure, ApiFailure(-1, QStringLiteral("requestFailed")));
  }
  platform.answers["tun.close"] = "OK closed";
  syncAwait(engine->releaseBlock());
  ASSERT_FALSE(platform.requests.empty());
  EXPECT_EQ(platform.requests.back(), std::vector<std::string>{"tun.close"});

  // Lets the start call itself bring both reports, so no separate emit is needed after connect.
  fakecore_script_status("start", R"(["{\"status\":\"Starting\"}","{\"status\":\"Started\"}"])");
  syncAwait(engine->connect(config()));
  ASSERT_TRUE(waitUntil([&] { return engine->currentState().phase == TunnelPhase::connected; }));
  // Comparing the counts shows that releaseBlock sends no request at all, not even a status query,
  // while the tunnel is up.
  const std::size_t before = platform.requests.size();
  syncAwait(engine->releaseBlock());
  EXPECT_EQ(platform.requests.size(), before) << "a tunnel of ours is never closed from here";
}

}  // namespace
}  // namespace velmora::desktop
