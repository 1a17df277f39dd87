// The connection controller against a scripted engine, a scripted node request and a fake clock.
#include <gtest/gtest.h>

#include <QtCore/QDateTime>

#include "core/storage/preferences.h"
#include "core/vpn/connection_controller.h"
#include "core/vpn/connection_preferences.h"
#include "test_support.h"

namespace velmora {
namespace {

using testing::Pending;
using testing::spawn;

// An engine whose steps the test releases and whose states the test publishes.
class ScriptedEngine : public VpnEngine {
 public:
  // Hands out the stream that publish() feeds, so a state published by a test reaches the
  // controller through the same path as a real engine report.
  BroadcastStream<TunnelState> states() const override { return states_.stream(); }

  QCoro::Task<void> initialize() override {
    ++initCalls;
    if (initFailure) throw ApiFailure(-1, QStringLiteral("boom"));
    co_return;
  }
  QCoro::Task<void> connect(nlohmann::ordered_json config) override {
    connects.push_back(config);
    if (holdConnect) {
      auto waiting = connectGate.wait();
      co_await waiting;
    }
  }
  QCoro::Task<void> disconnect() override {
    ++disconnects;
    if (endOnDisconnect) publish(TunnelState{});
    co_return;
  }
  QCoro::Task<void> clearProfile() override {
    ++profileClears;
    co_return;
  }
  QCoro::Task<void> holdForSwitch() override {
    holdsAtDisconnect.push_back(disconnects);
    co_return;
  }
  QCoro::Task<void> refreshLatency() override {
    ++latencyRefreshes;
    auto waiting = latencyGate->wait();
    co_await waiting;
  }
  void dispose() override { states_.close(); }

  void publish(const TunnelState& s) { states_.add(s); }

  int initCalls = 0;
  bool initFailure = false;
  std::vector<Json> connects;
  bool holdConnect = false;
  Completer<bool> connectGate;
  int disconnects = 0;
  // The disconnect count at each holdForSwitch: a hold must come before its disconnect.
  std::vector<int> holdsAtDisconnect;
  // Set to false, the engine accepts the disconnect but reports nothing, which is how a test
  // reaches the controller's disconnect limit.
  bool endOnDisconnect = true;
  int profileClears = 0;
  int latencyRefreshes = 0;
  // Held by pointer so a test can put in a fresh gate once the old one is completed; a completed
  // gate would no longer hold a refresh back.
  std::shared_ptr<Completer<bool>> latencyGate = std::make_shared<Completer<bool>>();

 private:
  Broadcast<TunnelState> states_;
};

// A connected report from node 12, the id that answerNodes() hands out by default. Without a
// latency the controller sets its busy flag and waits for a first delay; with one it has nothing
// to wait for.
TunnelState connectedState(std::optional<int> latency = std::nullopt) {
  TunnelState s{TunnelPhase::connected};
  s.latencyMs = latency;
  s.nodeId = QStringLiteral("12");
  return s;
}

class ConnectionControllerTest : public ::testing::Test {
 public:
  // The `vm.tunnel.` keys are seeded before the controller exists, as if left in storage by an
  // earlier run. `vm.other` lies outside that prefix and shows that clearing does not reach
  // further. The subscription comes last and must not replay the current state, because the
  // signed-out test expects `published` to be empty.
  void SetUp() override {
    prefs->setString(QStringLiteral("vm.tunnel.connectId"), QStringLiteral("c"));
    prefs->setString(QStringLiteral("vm.tunnel.nodeId"), QStringLiteral("n"));
    prefs->setString(QStringLiteral("vm.tunnel.reportedNodeId"), QStringLiteral("r"));
    prefs->setString(QStringLiteral("vm.tunnel.protocol"), QStringLiteral("p"));
    prefs->setString(QStringLiteral("vm.tunnel.attemptId"), QStringLiteral("a"));
    prefs->setString(QStringLiteral("vm.other"), QStringLiteral("kept"));
    controller = ConnectionController::create(deps());
    watch = controller->subscribe([this](const TunnelState& s) { published.push_back(s); });
  }
  void TearDown() override {
    // The controller goes first, while the engine's stream is still open; closing the stream
    // follows.
    controller->dispose();
    engine->dispose();
  }

  // Wires the controller to the fixture. The callbacks capture `this` and read the fields at the
  // time of the call, so a test can change `signedIn`, `line` or `busy` after the controller was
  // created. They are valid only as long as the fixture lives.
  ConnectionDeps deps() {
    ConnectionDeps d;
    d.engine = engine;
    d.clock = clock;
    d.prefs = prefs;
    // Must match the `vm` prefix used in SetUp() and in connectionPrefs, or the key checks would
    // look in the wrong place.
    d.storageNamespace = QStringLiteral("vm");
    d.signedIn = [this] { return signedIn; };
    // Notes the requested line and returns a task that stays pending until the test completes or
    // fails its entry in nodeRequests. Each request gets its own completer, so a second connect
    // can be answered apart from the first.
    d.fetchNodes = [this](std::optional<Line> line) -> QCoro::Task<std::vector<Json>> {
      requestedLines.push_back(line);
      auto pending = std::make_shared<Completer<std::vector<Json>>>();
      nodeRequests.push_back(pending);
      // The completer is passed as a parameter, not captured. Parameters are moved into the
      // coroutine frame, while captures stay in the lambda object, which is a temporary here and
      // is gone before the task resumes.
      return [](std::shared_ptr<Completer<std::vector<Json>>> p) -> QCoro::Task<std::vector<Json>> {
        auto waiting = p->wait();
        co_return co_await waiting;
      }(pending);
    };
    // Wraps the nodes unchanged, so a test can read them back from the config the engine received:
    // node 12 shows up as `["nodes"][0]["id"]`.
    d.buildConfig = [](const std::vector<Json>& nodes) {
      Json config = Json::object();
      config["nodes"] = nodes;
      return config;
    };
    d.connectionPreferences = [this] { return connectionPrefs; };
    d.selectedLine = [this] { return line; };
    d.setSelectedLine = [this](std::optional<Line> l) { line = std::move(l); };
    d.latencyBusy = [this] { return busy; };
    d.setLatencyBusy = [this](bool b) { busy = b; };
    d.resetTransport = [this] { ++transportResets; };
    return d;
  }

  // Answers the latest request; earlier ones stay as they are. The waiting connect resumes inside
  // complete(), so tests check its result on the next line without running an event loop. A failed
  // assertion here leaves only this helper, not the calling test.
  void answerNodes(std::vector<Json> nodes = {Json{{"id", 12}}}) {
    ASSERT_FALSE(nodeRequests.empty());
    nodeRequests.back()->complete(std::move(nodes));
  }

  // Connect up to the engine's start step and let the engine report `connected`.
  std::shared_ptr<Pending> connectFully(std::optional<int> latency = std::nullopt) {
    // The order matters: spawn() runs the connect up to its node request, which must exist before
    // it can be answered, and the answer takes it to the engine's connect(). Only then does a
    // report from the engine belong to this attempt.
    auto task = spawn(controller->connect());
    answerNodes();
    engine->publish(connectedState(latency));
    return task;
  }

  TunnelPhase phase() const { return controller->state().phase; }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  std::shared_ptr<MemoryPreferences> prefs = std::make_shared<MemoryPreferences>();
  // Members are initialised in the order they are declared, so this one has to stay below `prefs`
  // and `clock`, which it uses.
  std::shared_ptr<ConnectionPreferences> connectionPrefs = std::make_shared<ConnectionPreferences>(
      prefs, QStringLiteral("vm"), QStringLiteral("acc"), clock);
  std::shared_ptr<ConnectionController> controller;
  std::vector<TunnelState> published;
  Subscription watch;
  // One entry per node request, in order; an empty optional means the request was made with no
  // line chosen.
  std::vector<std::optional<Line>> requestedLines;
  std::vector<std::shared_ptr<Completer<std::vector<Json>>>> nodeRequests;
  std::optional<Line> line;
  bool signedIn = true;
  // Stands in for the app's latency indicator. The controller reads and writes it through the two
  // callbacks in deps().
  bool busy = false;
  int transportResets = 0;
};

TEST_F(ConnectionControllerTest, ConnectRunsEveryStepAndRefinesTheEngineStates) {
  line = Line{QStringLiteral("7"), QStringLiteral("Tokyo"), QStringLiteral("Japan"),
              QStringLiteral("JP"), 200};
  // A start time 5 s in the past. If the connect kept it, the connected state below would show
  // this older time instead of the current one.
  connectionPrefs->saveConnectedAt(QDateTime::fromMSecsSinceEpoch(clock->nowMs() - 5000));

  // Returns as soon as the connect waits for its nodes, so the following checks look at the state
  // in the middle of the attempt.
  auto task = spawn(controller->connect());
  EXPECT_EQ(phase(), TunnelPhase::connecting);
  EXPECT_FALSE(connectionPrefs->readConnectedAt()) << "a connect clears the stored start";
  ASSERT_EQ(requestedLines.size(), 1u);
  EXPECT_EQ(requestedLines[0], line);
  // Report keys of older versions are gone, others stay.
  for (const char* key : {"connectId", "nodeId", "reportedNodeId", "protocol", "attemptId"}) {
    EXPECT_FALSE(prefs->getString(QStringLiteral("vm.tunnel.") + QLatin1String(key))) << key;
  }
  EXPECT_TRUE(prefs->getString(QStringLiteral("vm.other")));

  answerNodes();
  ASSERT_TRUE(task->done);
  EXPECT_FALSE(task->error);
  ASSERT_EQ(engine->connects.size(), 1u);
  EXPECT_EQ(engine->connects[0]["nodes"][0]["id"], 12);
  // The engine's connect() has already returned, yet the phase stays `connecting` until the engine
  // itself reports `connected`.
  EXPECT_EQ(phase(), TunnelPhase::connecting);

  // Moves the time away from the moment of the tap, so the check on connectedAt can tell the time
  // of the report from the time the connect began.
  clock->advance(1000);
  engine->publish(TunnelState{TunnelPhase::connecting});
  engine->publish(connectedState());
  const QDateTime now = QDateTime::fromMSecsSinceEpoch(clock->nowMs());
  EXPECT_EQ(phase(), TunnelPhase::connected);
  EXPECT_EQ(controller->state().connectedAt, now) << "connected right after connecting: now";
  EXPECT_EQ(connectionPrefs->readConnectedAt(), now);
  EXPECT_EQ(controller->lastNodeId(), QStringLiteral("12"));
  // Becoming connected resets the transport once; the disconnect further down brings the count to
  // 2.
  EXPECT_EQ(transportResets, 1);
  EXPECT_TRUE(busy) << "waiting for the first delay";

  // The connect limit no longer applies once connected.
  clock->advance(ConnectionController::kConnectLimitMs);
  // The single jump passes two limits, the one for the connect and the 12 s wait for a first
  // delay. Only the second may still have an effect.
  EXPECT_EQ(phase(), TunnelPhase::connected);
  EXPECT_EQ(engine->disconnects, 0);
  EXPECT_FALSE(busy) << "no delay within 12 s stops the indicator";

  // Later reports keep the start time.
  clock->advance(1000);
  // This report comes after the clock moved on, so taking the start time anew from each report
  // would show up as a later connectedAt.
  engine->publish(connectedState(80));
  EXPECT_EQ(controller->state().connectedAt, now);
  EXPECT_EQ(controller->state().latencyMs, 80);

  auto stop = spawn(controller->disconnect());
  ASSERT_TRUE(stop->done);
  EXPECT_FALSE(stop->error);
  EXPECT_EQ(phase(), TunnelPhase::disconnected);
  EXPECT_EQ(engine->disconnects, 1);
  EXPECT_EQ(engine->profileClears, 1);
  EXPECT_FALSE(connectionPrefs->readConnectedAt());
  EXPECT_EQ(transportResets, 2);
  const std::vector<TunnelPhase> expected = {TunnelPhase::connecting, TunnelPhase::connected,
                                             TunnelPhase::disconnecting, TunnelPhase::disconnected};
  std::vector<TunnelPhase> phases;
  // Several published states can share a phase, such as the two connected reports with and without
  // a delay. Neighbours with the same phase are merged, so only the sequence of phases is
  // compared.
  for (const auto& s : published) {
    if (phases.empty() || phases.back() != s.phase) phases.push_back(s.phase);
  }
  EXPECT_EQ(phases, expected);
}

TEST_F(ConnectionControllerTest, TappingConnectTwiceStartsOneAttempt) {
  auto first = spawn(controller->connect());
  auto second = spawn(controller->connect());
  // The second call ends at once instead of waiting for the first, which still has no nodes.
  EXPECT_TRUE(second->done);
  answerNodes();
  EXPECT_EQ(nodeRequests.size(), 1u);
  EXPECT_EQ(engine->connects.size(), 1u);
  EXPECT_TRUE(first->done);
}

// The sign-in check comes before anything else: the caller gets the failure, while no state is
// published and the engine is not even initialised.
TEST_F(ConnectionControllerTest, SignedOutConnectFailsWithoutChangingTheState) {
  signedIn = false;
  auto task = spawn(controller->connect());
  ASSERT_TRUE(task->done);
  EXPECT_EQ(task->failure(), ApiFailure(3, QStringLiteral("loginRequired")));
  EXPECT_TRUE(published.empty());
  EXPECT_EQ(engine->initCalls, 0);
}

TEST_F(ConnectionControllerTest, DisconnectWhileTheNodeRequestIsInFlight) {
  auto task = spawn(controller->connect());
  ASSERT_EQ(phase(), TunnelPhase::connecting);
  auto stop = spawn(controller->disconnect());
  // The disconnect does not wait for the pending node request; it ends while that request is still
  // open.
  ASSERT_TRUE(stop->done);
  EXPECT_EQ(phase(), TunnelPhase::disconnected);

  // The reply arrives after the cancellation. The connect must notice on resuming that it was
  // overtaken, and end quietly without an error.
  answerNodes();
  ASSERT_TRUE(task->done);
  EXPECT_FALSE(task->error);
  EXPECT_TRUE(engine->connects.empty()) << "a cancelled connect must not start the tunnel";
  EXPECT_EQ(engine->disconnects, 0) << "the engine was never started";
  EXPECT_EQ(phase(), TunnelPhase::disconnected);
  clock->advance(ConnectionController::kConnectLimitMs);
  EXPECT_EQ(phase(), TunnelPhase::disconnected) << "no time-out for a cancelled connect";
}

// The same `disconnected` report is sent twice with opposite results. What decides is whether the
// engine's connect() has been called, and answerNodes() is the step that crosses that line.
TEST_F(ConnectionControllerTest, ReplayedDisconnectedDuringConnectKeepsConnecting) {
  auto task = spawn(controller->connect());
  // The engine's status stream hands its latest value to the new listener a moment later.
  engine->publish(TunnelState{});
  EXPECT_EQ(phase(), TunnelPhase::connecting);
  answerNodes();
  EXPECT_EQ(phase(), TunnelPhase::connecting);
  // Once the engine was asked to connect, its disconnected counts.
  engine->publish(TunnelState{});
  EXPECT_EQ(phase(), TunnelPhase::disconnected);
}

TEST_F(ConnectionControllerTest, FailedStaysVisibleOverALaterDisconnected) {
  auto task = connectFully();
  engine->publish(TunnelState{TunnelPhase::failed, QStringLiteral("tunnelStartFailed")});
  engine->publish(TunnelState{});
  EXPECT_EQ(phase(), TunnelPhase::failed);
  EXPECT_EQ(controller->state().error, QStringLiteral("tunnelStartFailed"));
  // One reset for becoming connected and one for the failure; the `disconnected` that follows adds
  // none.
  EXPECT_EQ(transportResets, 2);

  // A new connect is allowed from failed and clears the error.
  auto again = spawn(controller->connect());
  // Compares the whole state, so a leftover error, node id or start time from the failed attempt
  // would be noticed as well.
  EXPECT_EQ(controller->state(), TunnelState{TunnelPhase::connecting});
}

TEST_F(ConnectionControllerTest, ConnectFailuresEndInFailedWithTheirKey) {
  struct Case {
    const char* name;
    std::function<void(ConnectionControllerTest&)> fail;
    QString expectedError;
  };
  const Case cases[] = {
      {"membership refusal from the service",
       [](ConnectionControllerTest& t) {
         // For an ApiFailure the text it carries becomes the state's error.
         t.nodeRequests.back()->fail(
             std::make_exception_ptr(ApiFailure(40043, QStringLiteral("Upgrade to connect"))));
       },
       QStringLiteral("Upgrade to connect")},
      {"no nodes", [](ConnectionControllerTest& t) { t.answerNodes({}); },
       QStringLiteral("noNodes")},
      {"not an ApiFailure",
       [](ConnectionControllerTest& t) {
         // Other exceptions are shown under a general key; their own text, here "x", does not
         // reach the state.
         t.nodeRequests.back()->fail(std::make_exception_ptr(std::runtime_error("x")));
       },
       QStringLiteral("vpnPermissionOrServiceError")},
  };
  // The cases share one controller, so from the second on each connect starts from the `failed`
  // state the previous case left behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = spawn(controller->connect());
    c.fail(*this);
    ASSERT_TRUE(task->done);
    ASSERT_TRUE(task->error) << "the caller sees the failure";
    EXPECT_EQ(controller->state(), (TunnelState{TunnelPhase::failed, c.expectedError}));
    // In each case the attempt ends before the engine's connect(), because there is no usable node
    // list to build a config from.
    EXPECT_TRUE(engine->connects.empty());
  }
  // This connect is left waiting for its nodes. No error is stored yet, and failure() answers code
  // 0 for that; a refused connect would show its own code.
  EXPECT_EQ(spawn(controller->connect())->failure().code, 0) << "connect is possible again";
}

TEST_F(ConnectionControllerTest, ConnectTimesOutAfter35Seconds) {
  auto task = spawn(controller->connect());
  answerNodes();
  // One millisecond short of the limit the attempt must still be running, which pins the limit
  // exactly.
  clock->advance(ConnectionController::kConnectLimitMs - 1);
  EXPECT_EQ(phase(), TunnelPhase::connecting);
  clock->advance(1);
  // The time-out stops the engine, and the scripted engine answers with `disconnected` at once.
  // The state must still end in `failed` with the time-out key, not in that report.
  EXPECT_EQ(engine->disconnects, 1);
  EXPECT_EQ(controller->state(),
            (TunnelState{TunnelPhase::failed, QStringLiteral("connectionTimeout")}));
}

TEST_F(ConnectionControllerTest, EngineThatNeverStopsFailsTheDisconnectAfter12Seconds) {
  auto task = connectFully();
  // Switched off only after the tunnel is up, so the disconnect is accepted but no `disconnected`
  // follows.
  engine->endOnDisconnect = false;
  auto stop = spawn(controller->disconnect());
  auto joined = spawn(controller->disconnect());
  EXPECT_EQ(engine->disconnects, 1) << "a second disconnect joins the first";
  clock->advance(ConnectionController::kDisconnectLimitMs);
  ASSERT_TRUE(stop->done);
  ASSERT_TRUE(joined->done);
  EXPECT_TRUE(stop->error);
  EXPECT_TRUE(joined->error);
  EXPECT_EQ(phase(), TunnelPhase::disconnecting);
  // The profile is cleared only after the engine has confirmed the stop, so a disconnect that ran
  // out of time leaves it alone.
  EXPECT_EQ(engine->profileClears, 0);
  // The engine's late report still lands.
  engine->publish(TunnelState{});
  EXPECT_EQ(phase(), TunnelPhase::disconnected);
}

TEST_F(ConnectionControllerTest, DisconnectWithoutReportForgetsTheNode) {
  auto task = connectFully();
  // The connect above has already removed these keys. They are written again so that their absence
  // at the end can only come from the disconnect.
  prefs->setString(QStringLiteral("vm.tunnel.nodeId"), QStringLiteral("n"));
  prefs->setString(QStringLiteral("vm.tunnel.connectId"), QStringLiteral("c"));
  auto stop = spawn(controller->disconnect(false));
  ASSERT_TRUE(stop->done);
  // Connecting had set this to "12"; a disconnect called with `false` drops it together with the
  // stored keys.
  EXPECT_FALSE(controller->lastNodeId());
  EXPECT_FALSE(prefs->getString(QStringLiteral("vm.tunnel.nodeId")));
  EXPECT_FALSE(prefs->getString(QStringLiteral("vm.tunnel.connectId")));
}

TEST_F(ConnectionControllerTest, LineSwitchReconnectsWithTheNewLine) {
  auto task = connectFully();
  const Line next{QStringLiteral("9"), QStringLiteral("Seoul"), QStringLiteral("Korea"),
                  QStringLiteral("KR"), 400};
  auto sw = spawn(controller->selectLine(next));
  // First the new line's nodes, with the tunnel still up on the old line.
  ASSERT_EQ(requestedLines.size(), 2u);
  EXPECT_EQ(requestedLines[1], next);
  EXPECT_EQ(engine->disconnects, 0);
  EXPECT_FALSE(line.has_value());
  answerNodes();
  EXPECT_EQ(line, next);
  EXPECT_EQ(engine->disconnects, 1);
  EXPECT_EQ(engine->holdsAtDisconnect, std::vector<int>{0}) << "the block is held before the stop";
  EXPECT_EQ(phase(), TunnelPhase::connecting);
  ASSERT_EQ(requestedLines.size(), 3u);
  EXPECT_EQ(requestedLines[2], next);
  answerNodes();
  EXPECT_TRUE(sw->done);
  EXPECT_EQ(engine->connects.size(), 2u);
}

// A line the service refuses (a membership line for this account, or one without nodes) leaves
// the working tunnel and the selection alone; the refusal goes to the caller, which prompts.
TEST_F(ConnectionControllerTest, ARefusedLineWhileConnectedTearsNothingDown) {
  struct Case {
    const char* name;
    std::function<void(Completer<std::vector<Json>>&)> answer;
    int code;
  };
  const std::vector<Case> cases = {
      {"membership refusal",
       [](auto& c) {
         c.fail(std::make_exception_ptr(ApiFailure(40043, QStringLiteral("needs membership"))));
       },
       40043},
      {"no nodes", [](auto& c) { c.complete({}); }, -10},
  };
  const Line old{QStringLiteral("3"), QStringLiteral("Tokyo"), QStringLiteral("Japan"),
                 QStringLiteral("JP"), 50};
  line = old;
  auto task = connectFully();
  for (const Case& c : cases) {
    const Line locked{QStringLiteral("9"), QStringLiteral("Seoul"), QStringLiteral("Korea"),
                      QStringLiteral("KR"), 400};
    auto sw = spawn(controller->selectLine(locked));
    c.answer(*nodeRequests.back());
    ASSERT_TRUE(sw->done) << c.name;
    EXPECT_EQ(sw->failure().code, c.code) << c.name;
    EXPECT_EQ(line, old) << c.name;
    EXPECT_EQ(phase(), TunnelPhase::connected) << c.name;
    EXPECT_EQ(engine->disconnects, 0) << c.name;
    EXPECT_TRUE(engine->holdsAtDisconnect.empty()) << c.name;
    EXPECT_EQ(engine->connects.size(), 1u) << c.name;
  }
}

TEST_F(ConnectionControllerTest, LineSwitchDuringAConnectWaitsForItToEnd) {
  engine->holdConnect = true;
  auto task = spawn(controller->connect());
  answerNodes();
  const Line next{QStringLiteral("9"), QStringLiteral("Seoul"), QStringLiteral("Korea"),
                  QStringLiteral("KR"), 400};
  auto sw = spawn(controller->selectLine(next));
  ASSERT_EQ(requestedLines.size(), 2u) << "the new line's nodes first";
  answerNodes();
  EXPECT_FALSE(sw->done);
  EXPECT_EQ(requestedLines.size(), 2u) << "no reconnect before the interrupted connect ends";
  engine->connectGate.complete(true);
  ASSERT_TRUE(task->done);
  EXPECT_EQ(requestedLines.size(), 3u);
  EXPECT_EQ(phase(), TunnelPhase::connecting);
}

TEST_F(ConnectionControllerTest, LineSwitchWhileIdleOnlyStoresTheLine) {
  const Line next{QStringLiteral("9"), QStringLiteral("Seoul"), QStringLiteral("Korea"),
                  QStringLiteral("KR"), 400};
  auto sw = spawn(controller->selectLine(next));
  ASSERT_TRUE(sw->done);
  EXPECT_EQ(line, next);
  EXPECT_TRUE(requestedLines.empty());
  EXPECT_TRUE(engine->holdsAtDisconnect.empty()) << "nothing to hold without a tunnel";
}

TEST_F(ConnectionControllerTest, StoredStartTimeShowsForATunnelFoundUpAfterARestart) {
  // No connect has run in this controller, so the stored time is the only source for the start.
  // After a connect the time of the report is used instead.
  const QDateTime earlier = QDateTime::fromMSecsSinceEpoch(clock->nowMs() - 60'000);
  connectionPrefs->saveConnectedAt(earlier);
  engine->publish(connectedState(40));
  EXPECT_EQ(controller->state().connectedAt, earlier);
  EXPECT_FALSE(busy) << "a delay is already known";
}

TEST_F(ConnectionControllerTest, InitializeOrReportShowsAStartUpFailureAndRetries) {
  engine->initFailure = true;
  auto first = spawn(controller->initializeOrReport());
  ASSERT_TRUE(first->done);
  EXPECT_FALSE(first->error);
  // The caller sees no error; the failure is put into the state instead, with the phase left at
  // `disconnected`, not `failed`.
  EXPECT_EQ(controller->state(), (TunnelState{TunnelPhase::disconnected,
                                              QStringLiteral("vpnPermissionOrServiceError")}));
  engine->initFailure = false;
  auto second = spawn(controller->initialize());
  ASSERT_TRUE(second->done);
  EXPECT_FALSE(second->error);
  // A successful run may be kept, but a failed one must not be, or the retry would only repeat the
  // old failure.
  EXPECT_EQ(engine->initCalls, 2) << "a failed run is forgotten";
}

TEST_F(ConnectionControllerTest, ManualLatencyRefreshKeepsOnlyTheLatestOutcome) {
  // The delay of 50 keeps the busy flag off. Without it the controller would be waiting for a
  // first delay, and the refresh below would be ignored as a second one.
  auto task = connectFully(50);
  auto refresh = spawn(controller->refreshLatency());
  EXPECT_TRUE(busy);
  EXPECT_EQ(engine->latencyRefreshes, 1);
  auto ignored = spawn(controller->refreshLatency());
  EXPECT_TRUE(ignored->done) << "busy: a second refresh does nothing";
  EXPECT_EQ(engine->latencyRefreshes, 1);
  engine->latencyGate->complete(true);
  ASSERT_TRUE(refresh->done);
  EXPECT_FALSE(refresh->error);
  EXPECT_FALSE(busy);

  // A refresh that runs out of time is reported; one overtaken by a disconnect is not.
  engine->latencyGate = std::make_shared<Completer<bool>>();
  auto slow = spawn(controller->refreshLatency());
  // The new gate stays closed, so only the clock can end this refresh.
  clock->advance(ConnectionController::kLatencyRefreshLimitMs);
  ASSERT_TRUE(slow->done);
  EXPECT_EQ(slow->failure(), failures::requestFailed());
  EXPECT_FALSE(busy);

  // Waits on the same gate as the timed-out refresh, which was left open.
  auto overtaken = spawn(controller->refreshLatency());
  auto stop = spawn(controller->disconnect());
  // The disconnect clears the flag itself and does not wait for the running refresh to end.
  EXPECT_FALSE(busy);
  // The engine's failure arrives only after the disconnect, so it belongs to an outdated refresh
  // and is dropped instead of being passed to the caller.
  engine->latencyGate->fail(std::make_exception_ptr(failures::requestFailed()));
  ASSERT_TRUE(overtaken->done);
  EXPECT_FALSE(overtaken->error);
}

}  // namespace
}  // namespace velmora
