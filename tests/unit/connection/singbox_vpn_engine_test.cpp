// The core-driven engine against the core's test double, opened through VELMORA_LIBCORE_PATH.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <velmora/libcore.h>

#include "core/vpn/singbox_vpn_engine.h"
#include "fake_core.h"
#include "sync_await.h"
#include "test_support.h"

namespace velmora {
namespace {

using testing::spawn;
using testing::syncAwait;
using testing::waitUntil;

// The recorded calls of one function, oldest first, each with its name in "fn" and its arguments
// in "args". The log is parsed again on every call, so a result is a snapshot and does not grow
// with later calls.
std::vector<Json> callsOf(const std::string& fn) {
  std::vector<Json> out;
  for (const Json& call : Json::parse(fakecore_calls())) {
    if (call["fn"] == fn) out.push_back(call);
  }
  return out;
}

// A function that was not called has no counter and yields 0, so tests can also check that
// something did not happen.
int countOf(const std::string& fn) { return Json::parse(fakecore_counters()).value(fn, 0); }

// "proxy" selects "auto" or a node; "auto" tests the two nodes 7 and 12.
const Json& config() {
  // Parsed once and returned by reference. The number in a tag such as "orvik-12" is what the
  // engine publishes as the node id, "12".
  static const Json doc = Json::parse(R"({"outbounds":[
    {"type":"selector","tag":"proxy","outbounds":["auto","orvik-7","orvik-12"],"default":"auto"},
    {"type":"urltest","tag":"auto","outbounds":["orvik-7","orvik-12"]},
    {"type":"shadowsocks","tag":"orvik-7"},
    {"type":"vmess","tag":"orvik-12"}]})");
  return doc;
}

// Builds a groups report in which "auto" always uses orvik-12, and orvik-7 always has delay 0.
// With ("auto", 95) the path is proxy, auto, orvik-12 at 95 ms; with ("orvik-7", 50) the proxy
// group points straight at a node and passes "auto" by.
std::string groups(const char* proxySelected, int delay12) {
  return std::string(R"([{"tag":"proxy","type":"selector","selected":")") + proxySelected +
         R"(","items":[{"tag":"auto","type":"urltest","url-test-delay":0},)"
         R"({"tag":"orvik-7","type":"shadowsocks","url-test-delay":0},)"
         R"({"tag":"orvik-12","type":"vmess","url-test-delay":)" +
         std::to_string(delay12) +
         R"(}]},{"tag":"auto","type":"urltest","selected":"orvik-12","items":[)"
         R"({"tag":"orvik-7","type":"shadowsocks","url-test-delay":0},)"
         R"({"tag":"orvik-12","type":"vmess","url-test-delay":)" +
         std::to_string(delay12) + "}]}]";
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The double is reached through plain functions and keeps its state between tests, so it is
    // reset before it is scripted.
    fakecore_reset();
    // Each list entry is itself a JSON text, which explains the escaped quotes. A start then
    // reports two statuses in turn, and so does a stop.
    fakecore_script_status("start", R"(["{\"status\":\"Starting\"}","{\"status\":\"Started\"}"])");
    fakecore_script_status("stop", R"(["{\"status\":\"Stopping\"}","{\"status\":\"Stopped\"}"])");
    // A fatal failure in SetUp() keeps the test body from running, so no test writes a profile
    // without a valid directory.
    ASSERT_TRUE(dir.isValid());
    engine =
        std::make_shared<LocalCoreVpnEngine>(singbox::createSingboxService(), clock, dir.path());
    sub = engine->states().listen([this](const TunnelState& s) { seen.push_back(s); });
  }
  void TearDown() override {
    // The listener goes first, so closing the engine adds nothing to `seen`. The engine is
    // released before the wait for the double to become idle, and the last call runs Qt events
    // still queued, while the fixture exists.
    sub.cancel();
    engine->dispose();
    engine.reset();
    fakecore_wait_idle();
    fakecore_reset();
    QCoreApplication::processEvents();
  }

  QString profilePath() const { return dir.path() + QStringLiteral("/core-profile.json"); }
  TunnelPhase phase() const { return engine->currentState().phase; }

  void connectUp() {
    // The end of connect() does not yet mean that the tunnel is up. The phase follows the core's
    // status reports, which arrive through the event loop, hence the wait.
    syncAwait(engine->connect(config()));
    ASSERT_TRUE(waitUntil([&] { return phase() == TunnelPhase::connected; }));
  }
  void emitGroups(const std::string& text) {
    // Needs a running groups client, since an emit without one returns false; call it after
    // connectUp(). Once the double is idle and the events have run, the engine's state can be
    // checked without waiting.
    ASSERT_TRUE(fakecore_emit(VELMORA_COMMAND_GROUPS, text.c_str()));
    fakecore_wait_idle();
    QCoreApplication::processEvents();
  }

  QTemporaryDir dir;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<LocalCoreVpnEngine> engine;
  Subscription sub;
  std::vector<TunnelState> seen;
};

TEST_F(EngineTest, ConnectFollowsTheCoreAndItsReportsUntilDisconnect) {
  syncAwait(engine->initialize());
  ASSERT_TRUE(waitUntil([&] { return !seen.empty(); }));
  EXPECT_EQ(seen.front(), TunnelState{}) << "the replayed status of a fresh core";

  connectUp();
  EXPECT_TRUE(engine->usesLocalProxy());
  ASSERT_EQ(callsOf("start").size(), 1u);
  EXPECT_EQ(callsOf("start")[0]["args"][0], profilePath().toStdString());
  QFile file(profilePath());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(Json::parse(file.readAll().toStdString()), config());
  EXPECT_EQ(engine->currentState().connectedAt, QDateTime::fromMSecsSinceEpoch(clock->nowMs()));
  EXPECT_EQ(countOf("startCommandClient"), 2) << "statistics and groups";

  ASSERT_TRUE(fakecore_emit(
      VELMORA_COMMAND_STATS,
      R"({"connections-in":0,"connections-out":0,"uplink":300,"downlink":4000,"uplink-total":0,"downlink-total":0})"));
  ASSERT_TRUE(waitUntil([&] { return engine->currentState().download == 4000; }));
  EXPECT_EQ(engine->currentState().upload, 300);
  // The same rates again (an idle tunnel, every second) publish nothing.
  const auto afterRates = seen.size();
  ASSERT_TRUE(fakecore_emit(
      VELMORA_COMMAND_STATS,
      R"({"connections-in":1,"connections-out":1,"uplink":300,"downlink":4000,"uplink-total":9,"downlink-total":9})"));
  fakecore_wait_idle();
  QCoreApplication::processEvents();
  EXPECT_EQ(seen.size(), afterRates);

  emitGroups(groups("auto", 0));
  EXPECT_EQ(engine->currentState().nodeId, QStringLiteral("12"));
  EXPECT_FALSE(engine->currentState().latencyMs);
  emitGroups(groups("auto", 95));
  EXPECT_EQ(engine->currentState().latencyMs, 95);
  fakecore_wait_idle();
  ASSERT_TRUE(waitUntil([&] { return countOf("urlTest") == 1; }));
  EXPECT_EQ(callsOf("urlTest")[0]["args"][0], "auto");
  emitGroups(groups("auto", 96));
  EXPECT_EQ(countOf("urlTest"), 1) << "one automatic delay test per watch";

  syncAwait(engine->disconnect());
  ASSERT_TRUE(waitUntil([&] { return phase() == TunnelPhase::disconnected; }));
  const TunnelState& stopping = *std::find_if(seen.begin(), seen.end(), [](const TunnelState& s) {
    return s.phase == TunnelPhase::disconnecting;
  });
  EXPECT_TRUE(stopping.connectedAt) << "kept while disconnecting";
  EXPECT_FALSE(stopping.upload || stopping.download || stopping.latencyMs || stopping.nodeId);
  EXPECT_EQ(countOf("stopCommandClient"), 2);

  // Late reports of the ended watch change nothing.
  const auto before = seen.size();
  fakecore_emit(
      VELMORA_COMMAND_STATS,
      R"({"connections-in":0,"connections-out":0,"uplink":1,"downlink":1,"uplink-total":0,"downlink-total":0})");
  fakecore_wait_idle();
  QCoreApplication::processEvents();
  EXPECT_EQ(seen.size(), before);

  syncAwait(engine->clearProfile());
  EXPECT_FALSE(QFile::exists(profilePath()));
}

TEST_F(EngineTest, StoppedAlertsBecomeErrorKeys) {
  struct Case {
    const char* status;
    std::optional<QString> error;
  };
  const Case cases[] = {
      {R"({"status":"Stopped","alert":"EmptyConfiguration","message":"m"})",
       QStringLiteral("tunnelConfigInvalid")},
      {R"({"status":"Stopped","alert":"StartCommandServer","message":null})",
       QStringLiteral("tunnelStartFailed")},
      {R"({"status":"Stopped","alert":"CreateService","message":null})",
       QStringLiteral("tunnelStartFailed")},
      {R"({"status":"Stopped","alert":"StartService","message":null})",
       QStringLiteral("tunnelStartFailed")},
      {R"({"status":"Stopped","alert":"RequestVPNPermission","message":null})",
       QStringLiteral("vpnPermissionOrServiceError")},
      {R"({"status":"Stopped","alert":"RequestNotificationPermission","message":null})",
       QStringLiteral("vpnPermissionOrServiceError")},
      {R"({"status":"Stopped","alert":"HelperLost","message":"gone"})",
       QStringLiteral("helperStopped")},
      {"not a status", QStringLiteral("vpnPermissionOrServiceError")},
  };
  syncAwait(engine->initialize());
  ASSERT_TRUE(waitUntil([&] { return !seen.empty(); })) << "the replayed status first";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    seen.clear();
    ASSERT_TRUE(fakecore_emit_status(R"({"status":"Starting"})"));
    ASSERT_TRUE(fakecore_emit_status(c.status));
    ASSERT_TRUE(waitUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen[1], (TunnelState{TunnelPhase::failed, c.error}));
  }
}

// A running core reports its faults as started statuses: a line that does not answer is a
// reconnect the core is making, its end brings the connection back, and a lost helper ends it.
TEST_F(EngineTest, FaultsOfARunningCoreBecomeStates) {
  connectUp();
  struct Step {
    const char* status;
    TunnelPhase phase;
    std::optional<QString> error;
  };
  const Step steps[] = {
      {R"({"status":"Started","alert":"NodeUnreachable","message":"no node of the line answers"})",
       TunnelPhase::connecting, QStringLiteral("serversNotAnswering")},
      {R"({"status":"Started","alert":null,"message":null})", TunnelPhase::connected, std::nullopt},
      {R"({"status":"Started","alert":"WaitingForNetwork","message":"no network: waiting for one"})",
       TunnelPhase::connecting, QStringLiteral("waitingForNetwork")},
      {R"({"status":"Started","alert":null,"message":null})", TunnelPhase::connected, std::nullopt},
      {R"({"status":"Started","alert":"HelperLost","message":"gone"})", TunnelPhase::failed,
       QStringLiteral("helperStopped")},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.status);
    ASSERT_TRUE(fakecore_emit_status(step.status));
    ASSERT_TRUE(waitUntil([&] { return phase() == step.phase; }));
    EXPECT_EQ(engine->currentState().error, step.error);
    EXPECT_EQ(engine->usesLocalProxy(), step.phase == TunnelPhase::connected);
  }
}

TEST_F(EngineTest, DisconnectDuringInitialisationCancelsTheConnect) {
  // Holds calls inside the double, so the connect stays in its setup until they are released.
  fakecore_hold_calls(true);
  auto connect = spawn(engine->connect(config()));
  ASSERT_TRUE(waitUntil([] { return fakecore_held_calls() == 1; })) << "setup is running";
  // The initialisation is already stored, so the disconnect stops the tunnel once it can.
  auto disconnect = spawn(engine->disconnect());
  fakecore_hold_calls(false);
  ASSERT_TRUE(waitUntil([&] { return connect->done && disconnect->done; }));
  // A cancelled connect ends normally, and it leaves neither a profile file nor a started core
  // behind.
  EXPECT_FALSE(connect->error);
  EXPECT_FALSE(QFile::exists(profilePath()));
  EXPECT_EQ(countOf("start"), 0);
}

TEST_F(EngineTest, DirectNodeChoiceReturnsToAutoWithOneSelect) {
  connectUp();
  // Keeps the engine's answer to the first report unfinished, so the second, identical report
  // meets a select that is still running.
  fakecore_hold_calls(true);
  emitGroups(groups("orvik-7", 50));
  ASSERT_TRUE(waitUntil([] { return fakecore_held_calls() == 1; }));
  emitGroups(groups("orvik-7", 50));  // while the select still runs
  fakecore_hold_calls(false);
  ASSERT_TRUE(waitUntil([] { return countOf("selectOutbound") == 1; }));
  // Gives a second select the chance to be recorded before the count is checked.
  fakecore_wait_idle();
  QCoreApplication::processEvents();
  const auto selects = callsOf("selectOutbound");
  ASSERT_EQ(selects.size(), 1u);
  // The engine sets the proxy group back to "auto"; it does not adopt the node the report named.
  EXPECT_EQ(selects[0]["args"], (Json{"proxy", "auto"}));
  EXPECT_FALSE(engine->currentState().nodeId) << "a manual choice is not published";
}

TEST_F(EngineTest, ReenteringConnectedStartsTheNewWatchAfterTheOldIsCancelled) {
  connectUp();
  // The two statuses follow each other without a pause, so the new watch is requested while the
  // old one may still be closing.
  ASSERT_TRUE(fakecore_emit_status(R"({"status":"Stopping"})"));
  ASSERT_TRUE(fakecore_emit_status(R"({"status":"Started"})"));
  fakecore_wait_idle();
  // Two clients of the old watch and two of the new one make 4.
  ASSERT_TRUE(waitUntil([&] { return countOf("startCommandClient") == 4; }));
  std::vector<std::string> order;
  for (const Json& call : Json::parse(fakecore_calls())) {
    const std::string fn = call["fn"];
    if (fn == "startCommandClient" || fn == "stopCommandClient") {
      // Shortens a call to its verb and first argument: "startCommandClient" with "1" becomes
      // "start1". The expected order has both stops ahead of the second pair of starts, so the two
      // watches do not overlap.
      order.push_back(fn.substr(0, fn.find("Command")) + call["args"][0].get<std::string>());
    }
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"start1", "start5", "stop1", "stop5", "start1", "start5"}));
  ASSERT_TRUE(fakecore_emit(
      VELMORA_COMMAND_STATS,
      R"({"connections-in":0,"connections-out":0,"uplink":7,"downlink":8,"uplink-total":0,"downlink-total":0})"));
  ASSERT_TRUE(waitUntil([&] { return engine->currentState().upload == 7; }))
      << "the fresh watch delivers";
}

TEST_F(EngineTest, RefreshLatencyWaitsForADelayOfTheNodeInUse) {
  auto idle = spawn(engine->refreshLatency());
  EXPECT_TRUE(idle->done) << "not connected: returns at once";
  EXPECT_EQ(countOf("urlTest"), 0);

  connectUp();
  // Uses up the one automatic test of this watch. The counts below then belong to the refreshes
  // alone: 2 for the first and 3 for the second.
  emitGroups(groups("auto", 0));  // the per-watch delay test runs here
  ASSERT_TRUE(waitUntil([] { return countOf("urlTest") == 1; }));

  auto refresh = spawn(engine->refreshLatency());
  ASSERT_TRUE(waitUntil([] { return countOf("urlTest") == 2; }));
  emitGroups(groups("auto", 0));
  EXPECT_FALSE(refresh->done) << "a delay of 0 is no measurement";
  EXPECT_FALSE(engine->currentState().latencyMs);
  // A measured delay for the node in use, orvik-12, is what releases the waiting refresh.
  emitGroups(groups("auto", 120));
  ASSERT_TRUE(waitUntil([&] { return refresh->done; }));
  EXPECT_FALSE(refresh->error);

  // Without a delay the refresh gives up after 15 s; a failing test fails at once.
  auto slow = spawn(engine->refreshLatency());
  // The state still holds 120 from the previous report, but the refresh does not settle for it; it
  // needs a delay reported after its own test. Waiting for the third test makes sure it is under
  // way before the clock moves.
  ASSERT_TRUE(waitUntil([] { return countOf("urlTest") == 3; }));
  fakecore_wait_idle();
  QCoreApplication::processEvents();
  clock->advance(SingboxVpnEngine::kLatencyLimitMs);
  ASSERT_TRUE(waitUntil([&] { return slow->done; }));
  EXPECT_EQ(slow->failure(), failures::requestFailed());

  // From here on the core answers the test with an error text. The refresh fails without the clock
  // moving, and with the same failure as the time-out.
  fakecore_set_result("urlTest", "no route");
  auto failing = spawn(engine->refreshLatency());
  ASSERT_TRUE(waitUntil([&] { return failing->done; }));
  EXPECT_EQ(failing->failure(), failures::requestFailed());
}

TEST_F(EngineTest, DisposeReleasesAWaitingRefreshAndClosesStates) {
  connectUp();
  auto refresh = spawn(engine->refreshLatency());
  bool closed = false;
  // The second callback runs when the stream closes, which tells a listener that no further state
  // will come.
  auto watch = engine->states().listen([](const TunnelState&) {}, [&] { closed = true; });
  // TearDown() disposes the engine once more, so dispose() has to bear being called twice.
  engine->dispose();
  EXPECT_TRUE(closed);
  // Nothing reports a delay and the clock stands still, so only the dispose can have ended this
  // refresh.
  ASSERT_TRUE(waitUntil([&] { return refresh->done; }));
  EXPECT_FALSE(fakecore_emit(VELMORA_COMMAND_STATS, "{}")) << "report clients stopped";
}

}  // namespace
}  // namespace velmora
