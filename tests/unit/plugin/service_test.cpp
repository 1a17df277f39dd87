// The core service against the core's test double, opened through VELMORA_LIBCORE_PATH.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <functional>

#include "fake_core.h"
#include "qx_singbox_plugin/core/core_error.h"
#include "qx_singbox_plugin/singbox/service/ffi_singbox_service.h"
#include "sync_await.h"

namespace velmora::singbox {
namespace {

using Json = nlohmann::ordered_json;
using testing::syncAwait;
using testing::waitUntil;

// Filters the double's JSON call log and keeps its order, so [0] is the earliest matching call
// since the last reset and back() the latest.
std::vector<Json> callsOf(const std::string& fn) {
  std::vector<Json> out;
  for (const Json& call : Json::parse(fakecore_calls())) {
    if (call["fn"] == fn) out.push_back(call);
  }
  return out;
}

// A function without a counter gives 0, which lets tests assert that a call never reached the
// core.
int countOf(const std::string& fn) { return Json::parse(fakecore_counters()).value(fn, 0); }

// Compares with the thread that owns the application object, the one on which listeners are
// expected to run.
bool onMainThread() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }

// Pairs a service method with the core function behind it. The name must be spelled as the double
// knows it, because it is used to script results and to look up counts and logged calls.
struct Operation {
  const char* function;  // the core function it calls
  std::function<QCoro::Task<Outcome>(SingboxService&)> run;
};

// Built once and shared by the tests that loop over the operations; an operation added here is
// covered by the result-text test at once, but the blocking test picks its functions by name.
const std::vector<Operation>& operations() {
  static const std::vector<Operation> ops = {
      {"setup",
       [](SingboxService& s) {
         return s.setup({QStringLiteral("/base"), QStringLiteral("/work"), QStringLiteral("/tmp")},
                        false);
       }},
      {"changeConfigOptions", [](SingboxService& s) { return s.changeOptions({}); }},
      {"start",
       [](SingboxService& s) {
         return s.start(QStringLiteral("/base/velmora-desktop.json"), false);
       }},
      {"stop", [](SingboxService& s) { return s.stop(); }},
      {"urlTest", [](SingboxService& s) { return s.urlTest(QStringLiteral("auto")); }},
      {"selectOutbound",
       [](SingboxService& s) {
         return s.selectOutbound(QStringLiteral("select"), QStringLiteral("auto"));
       }},
  };
  return ops;
}

// Gives each test a reset double and an initialized service. Tests that need the status port or
// report clients call ready() first, since init() alone does not set up the core.
class ServiceTest : public ::testing::Test {
 protected:
  // The reset comes first so that counters and the call log hold only what this test's service
  // does.
  void SetUp() override {
    fakecore_reset();
    service = std::make_unique<FFISingboxService>();
    syncAwait(service->init());
  }
  // The service goes before the reset because its destructor may still call the core to stop
  // report clients, and those calls must not land in a freshly cleared log. Turning the event loop
  // last lets queued deliveries run out before the next test.
  void TearDown() override {
    service.reset();
    fakecore_reset();
    QCoreApplication::processEvents();
  }
  // setupOnce + setup, so the double holds the host table and the status port.
  void ready() {
    const auto outcome = syncAwait(
        service->setup({QStringLiteral("/b"), QStringLiteral("/w"), QStringLiteral("/t")}, false));
    // A fatal assertion in a helper leaves only the helper; the calling test carries on after
    // ready() returns.
    ASSERT_TRUE(outcome.ok()) << outcome.error().toStdString();
  }

  // Some tests reset this early to watch the destruction; the second reset in TearDown then does
  // nothing.
  std::unique_ptr<FFISingboxService> service;
};

// The fakecore_ hooks act on the double, so the counts and logs used below mean something only if
// the service opens that same library.
TEST_F(ServiceTest, LibraryComesFromTheOverridePath) {
  EXPECT_EQ(SingboxNativeLibrary::defaultPath(),
            QString::fromLocal8Bit(qgetenv("VELMORA_LIBCORE_PATH")));
  EXPECT_EQ(SingboxNativeLibrary::shared()->path(), SingboxNativeLibrary::defaultPath());
}

// The core answers with a text: empty means success, and anything else is the error, passed on
// unchanged. Scripting both answers for each operation shows that no wrapper swallows or rewrites
// the text.
TEST_F(ServiceTest, OperationsAnswerTheCoreResultText) {
  for (const auto& op : operations()) {
    SCOPED_TRACE(op.function);
    fakecore_set_result(op.function, "");
    const auto ok = syncAwait(op.run(*service));
    EXPECT_TRUE(ok.ok()) << ok.error().toStdString();
    const std::string text = std::string("core says no to ") + op.function;
    fakecore_set_result(op.function, text.c_str());
    const auto failed = syncAwait(op.run(*service));
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), QString::fromStdString(text));
    // One call per run, so a refused call is not retried.
    EXPECT_EQ(countOf(op.function), 2);
  }
}

TEST_F(ServiceTest, CallsCarryTheirArgumentsOnWorkerThreads) {
  ready();
  SingboxConfigOption option;
  // Differs from a default option so that the argument check below cannot pass on defaults alone.
  option.region = QStringLiteral("other");
  option.mixedPort = 13434;
  ASSERT_TRUE(syncAwait(service->changeOptions(option)).ok());
  ASSERT_TRUE(syncAwait(service->start(QStringLiteral("/b/velmora-desktop.json"), false)).ok());
  ASSERT_TRUE(syncAwait(service->urlTest(QStringLiteral("auto"))).ok());
  ASSERT_TRUE(
      syncAwait(service->selectOutbound(QStringLiteral("select"), QStringLiteral("auto"))).ok());
  ASSERT_TRUE(syncAwait(service->stop()).ok());

  const Json calls = Json::parse(fakecore_calls());
  std::vector<std::string> order;
  for (const Json& call : calls) {
    order.push_back(call["fn"]);
    // fakecore_thread_id() is called here on the test's own thread, so it gives the UI thread's id
    // to compare with the one logged for the call.
    EXPECT_NE(call["thread"].get<std::int64_t>(), fakecore_thread_id())
        << call["fn"] << " ran on the UI thread";
  }
  // Each call is awaited before the next begins, so the log order is fixed even though the calls
  // run on worker threads.
  EXPECT_EQ(order, (std::vector<std::string>{"setupOnce", "setup", "changeConfigOptions", "start",
                                             "urlTest", "selectOutbound", "stop"}));
  EXPECT_EQ(calls[0]["args"], Json::parse(R"([1])")) << "host table version";
  // Arguments are logged as texts: the port in decimal and a false flag as "0".
  EXPECT_EQ(calls[1]["args"],
            (Json{"/b", "/w", "/t", std::to_string(fakecore_status_port()), "0"}));
  // The comparison above would also hold for a port of 0 on both sides, so the port is checked on
  // its own.
  EXPECT_GT(fakecore_status_port(), 0);
  // Compared as text because the core receives the options as one compact JSON string, key order
  // included.
  EXPECT_EQ(calls[2]["args"][0].get<std::string>(), option.toJson().dump());
  EXPECT_EQ(calls[3]["args"], (Json{"/b/velmora-desktop.json", "0"}));
  EXPECT_EQ(calls[4]["args"], (Json{"auto"}));
  EXPECT_EQ(calls[5]["args"], (Json{"select", "auto"}));
}

TEST_F(ServiceTest, UiThreadKeepsTurningWhileCallsBlock) {
  for (const auto& op : operations()) {
    const std::string fn = op.function;
    if (fn != "setup" && fn != "start" && fn != "stop") continue;
    SCOPED_TRACE(fn);
    // The call waits until the UI thread has turned a few times and releases it; run on the UI
    // thread it would deadlock until the double's hold times out with an error.
    fakecore_hold_calls(true);
    int ticks = 0;
    QTimer timer;
    timer.setInterval(5);
    QObject::connect(&timer, &QTimer::timeout, [&] {
      // Releases the call only when five ticks have passed and the double reports it as held.
      // Releasing earlier could let the call through before it ever blocked, and the test would
      // prove nothing.
      if (++ticks >= 5 && fakecore_held_calls() == 1) fakecore_hold_calls(false);
    });
    timer.start();
    const auto outcome = syncAwait(op.run(*service), std::chrono::seconds(15));
    timer.stop();
    EXPECT_TRUE(outcome.ok()) << outcome.error().toStdString();
    EXPECT_GE(ticks, 5);
    const auto calls = callsOf(fn);
    // Fatal, because back() on an empty vector is undefined.
    ASSERT_FALSE(calls.empty());
    EXPECT_NE(calls.back()["thread"].get<std::int64_t>(), fakecore_thread_id());
  }
}

TEST_F(ServiceTest, PendingCallOutlivesTheService) {
  fakecore_block_calls(100);
  // A QCoro task starts running when it is created, so the call is already under way when the
  // service is destroyed on the next line. The rest of the coroutine must therefore not rely on
  // the service still existing.
  auto task = service->start(QStringLiteral("/p"), false);
  service.reset();
  const auto outcome = syncAwait(std::move(task));
  EXPECT_TRUE(outcome.ok());
  EXPECT_EQ(countOf("start"), 1);
}

TEST_F(ServiceTest, StatusStreamReplaysAndFollowsTheCore) {
  ready();
  std::vector<SingboxStatus> seen;
  QStringList errors;
  bool offThread = false;
  auto sub = service->status().listen(
      [&](const SingboxStatus& s) {
        // Collected with |= so that a single delivery on a wrong thread stays visible until the
        // check at the end.
        offThread |= !onMainThread();
        seen.push_back(s);
      },
      [&](const QString& e) { errors << e; });
  // A new listener first gets the current status, which is stopped before the core has reported
  // anything.
  ASSERT_TRUE(waitUntil([&] { return seen.size() == 1; }));
  EXPECT_EQ(seen[0], SingboxStatus::stopped());

  // Scripts the events that accompany start: a JSON list whose elements are event texts
  // themselves, hence the escaped quotes.
  fakecore_script_status("start", R"(["{\"status\":\"Starting\"}", "{\"status\":\"Started\"}"])");
  ASSERT_TRUE(syncAwait(service->start(QStringLiteral("/p"), false)).ok());
  // The end of start() does not mean that the events were delivered, so the test waits for them:
  // one replayed status plus two scripted ones make three.
  ASSERT_TRUE(waitUntil([&] { return seen.size() == 3; }));
  EXPECT_EQ(seen[1], SingboxStatus::starting());
  EXPECT_EQ(seen[2], SingboxStatus::started());

  std::vector<SingboxStatus> late;
  auto lateSub = service->status().listen([&](const SingboxStatus& s) { late.push_back(s); });
  ASSERT_TRUE(waitUntil([&] { return !late.empty(); }));
  // Only the latest status is replayed, not the history of stopped and starting.
  EXPECT_EQ(late, std::vector<SingboxStatus>{SingboxStatus::started()});

  // Unexpected reports become errors and the stream goes on.
  ASSERT_TRUE(fakecore_emit_status(R"({"status":"Paused"})"));
  ASSERT_TRUE(fakecore_emit_status(nullptr));
  ASSERT_TRUE(fakecore_emit_status("not json"));
  ASSERT_TRUE(fakecore_emit_status(R"({"status":"Stopped","alert":"StartService","message":"x"})"));
  // The valid event was sent last, so its arrival as the fourth status shows that the three bad
  // reports before it have been handled.
  ASSERT_TRUE(waitUntil([&] { return seen.size() == 4; }));
  EXPECT_EQ(errors, (QStringList{QStringLiteral(R"(unexpected status [{"status":"Paused"}])"),
                                 QStringLiteral("unexpected status [null]"),
                                 QStringLiteral("unexpected status [not json]")}));
  EXPECT_EQ(seen[3], SingboxStatus::stopped(SingboxAlert::startService, QStringLiteral("x")));
  EXPECT_FALSE(offThread);
}

TEST_F(ServiceTest, InitTwiceFailsAndSetupNeedsInit) {
  // A second init throws, whereas setup on a service without init answers with a failed outcome;
  // callers have to handle both forms.
  EXPECT_THROW(syncAwait(service->init()), CoreError);
  FFISingboxService fresh;
  EXPECT_FALSE(fresh.status().isValid());
  EXPECT_FALSE(syncAwait(fresh.setup({}, false)).ok());
  // The refusal comes from the service itself, before the core is called.
  EXPECT_EQ(countOf("setup"), 0);
}

TEST_F(ServiceTest, WatchStatsTwiceStartsOneReportClient) {
  ready();
  const auto first = service->watchStats();
  const auto second = service->watchStats();
  EXPECT_TRUE(first == second);
  // Counted before anyone listens: watchStats() itself starts the client, and the second call
  // shares the running one.
  ASSERT_EQ(countOf("startCommandClient"), 1);
  const std::int64_t port = fakecore_command_port(VELMORA_COMMAND_STATS);
  EXPECT_EQ(callsOf("startCommandClient")[0]["args"], (Json{"1", std::to_string(port)}));
  // Report-client calls are quick and run on the calling thread.
  EXPECT_EQ(callsOf("startCommandClient")[0]["thread"].get<std::int64_t>(), fakecore_thread_id());

  std::vector<SingboxStats> stats;
  QStringList errors;
  auto a = first.listen([&](const SingboxStats& s) { stats.push_back(s); },
                        [&](const QString& e) { errors << e; });
  auto b = second.listen([](const SingboxStats&) {});
  ASSERT_TRUE(fakecore_emit(1, R"({"connections-in":1,"connections-out":2,"uplink":300,)"
                               R"("downlink":400,"uplink-total":5,"downlink-total":6})"));
  // The "error:" prefix marks a report as an error, and only the text after it reaches the
  // listener.
  ASSERT_TRUE(fakecore_emit(1, "error:boom"));
  ASSERT_TRUE(fakecore_emit(1, nullptr));
  ASSERT_TRUE(fakecore_emit(1, R"({"uplink":1})"));
  // The good report was sent first, so it has been delivered once the three errors are in. The
  // third error, from the incomplete report, is counted but its text is not fixed.
  ASSERT_TRUE(waitUntil([&] { return errors.size() == 3; }));
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0], (SingboxStats{1, 2, 300, 400, 5, 6}));
  EXPECT_EQ(errors[0], QStringLiteral("boom"));
  EXPECT_EQ(errors[1], QStringLiteral("invalid type"));

  a.cancel();
  // The second listener still holds the client; the stop goes out when the last one cancels.
  EXPECT_EQ(countOf("stopCommandClient"), 0);
  b.cancel();
  ASSERT_EQ(countOf("stopCommandClient"), 1);
  EXPECT_EQ(callsOf("stopCommandClient")[0]["args"], (Json{"1"}));
  // Posting to the old port must fail, which shows that it was closed along with the client.
  EXPECT_FALSE(fakecore_post_now(port, "{}")) << "the stats port stays open";

  const auto third = service->watchStats();
  // The stopped stream is not revived: watching again gives a new stream with its own client and
  // port.
  EXPECT_FALSE(third == first);
  EXPECT_EQ(countOf("startCommandClient"), 2);
  EXPECT_NE(fakecore_command_port(VELMORA_COMMAND_STATS), port);
}

TEST_F(ServiceTest, StatsArriveInOrderFromTheCoreThread) {
  ready();
  std::vector<std::int64_t> seen;
  auto sub = service->watchStats().listen([&](const SingboxStats& s) {
    EXPECT_TRUE(onMainThread());
    seen.push_back(s.connectionsIn);
  });
  constexpr int kReports = 300;
  for (int i = 0; i < kReports; ++i) {
    // The running number makes each report differ from the one before; identical neighbours would
    // be dropped and the count never reached.
    const std::string report = SingboxStats{i, 0, 0, 0, 0, 0}.toJson().dump();
    ASSERT_TRUE(fakecore_emit(1, report.c_str()));
  }
  ASSERT_TRUE(waitUntil([&] { return seen.size() == kReports; }));
  for (int i = 0; i < kReports; ++i) ASSERT_EQ(seen[i], i);

  // A report that repeats the last one word for word is not passed on.
  const std::string last = SingboxStats{kReports - 1, 0, 0, 0, 0, 0}.toJson().dump();
  const std::string next = SingboxStats{kReports, 0, 0, 0, 0, 0}.toJson().dump();
  ASSERT_TRUE(fakecore_emit(1, last.c_str()));
  ASSERT_TRUE(fakecore_emit(1, next.c_str()));
  // Sends 299 again and then 300. If the repeat were passed on, the list would end with 299 at 301
  // entries or grow to 302, and either way a check here fails.
  ASSERT_TRUE(waitUntil([&] { return seen.size() == kReports + 1; }));
  EXPECT_EQ(seen.back(), kReports);
}

TEST_F(ServiceTest, GroupsClientStopsWithItsLastListenerAndStartsAgain) {
  ready();
  std::vector<SingboxGroups> reports;
  auto sub = service->watchGroups().listen([&](const SingboxGroups& g) { reports.push_back(g); });
  ASSERT_EQ(fakecore_command_port(VELMORA_COMMAND_GROUPS) > 0, true);
  ASSERT_TRUE(fakecore_emit(5, R"([{"tag":"select","type":"selector","selected":"auto","items":[)"
                               R"({"tag":"auto","type":"URLTest","url-test-delay":0}]}])"));
  ASSERT_TRUE(waitUntil([&] { return reports.size() == 1; }));
  ASSERT_EQ(reports[0].size(), 1u);
  EXPECT_EQ(reports[0][0].items.at(0).type, ProxyType::urltest);

  // A failing stop is only logged; the stream is forgotten either way.
  fakecore_set_result("stopCommandClient", "no such client");
  sub.cancel();
  EXPECT_EQ(callsOf("stopCommandClient").at(0)["args"], (Json{"5"}));
  // The double has no port for this command any more, although the stop was answered with an
  // error.
  EXPECT_EQ(fakecore_command_port(VELMORA_COMMAND_GROUPS), -1);

  // The scripted stop failure is still in force, yet a new client starts, so no remains of the old
  // stream block it.
  auto again = service->watchGroups().listen([](const SingboxGroups&) {});
  EXPECT_EQ(countOf("startCommandClient"), 2);
  EXPECT_GT(fakecore_command_port(VELMORA_COMMAND_GROUPS), 0);
}

TEST_F(ServiceTest, ReportClientStartFailureIsThrownAndLeavesNothingOpen) {
  ready();
  fakecore_set_result("startCommandClient", "command server not running");
  for (int command : {VELMORA_COMMAND_STATS, VELMORA_COMMAND_GROUPS}) {
    SCOPED_TRACE(command);
    try {
      if (command == VELMORA_COMMAND_STATS) {
        (void)service->watchStats();
      } else {
        (void)service->watchGroups();
      }
      ADD_FAILURE() << "no error";
    } catch (const CoreError& e) {
      EXPECT_EQ(e.message(), QStringLiteral("command server not running"));
    }
    // Takes the port from the logged start arguments, since the failed call hands back no stream
    // to ask.
    const auto port =
        std::stoll(callsOf("startCommandClient").back()["args"][1].get<std::string>());
    EXPECT_FALSE(fakecore_post_now(port, "{}")) << "port of the failed client left open";
  }
  // With the failure lifted, watching works again, so the failed attempt left no broken stream
  // behind for later callers.
  fakecore_set_result("startCommandClient", "");
  auto sub = service->watchStats().listen([](const SingboxStats&) {});
  EXPECT_TRUE(sub.isActive());
}

TEST_F(ServiceTest, DestroyingTheServiceStopsItsReportClients) {
  ready();
  bool statsDone = false;
  auto stats =
      service->watchStats().listen([](const SingboxStats&) {}, {}, [&] { statsDone = true; });
  auto groups = service->watchGroups().listen([](const SingboxGroups&) {});
  // Read before the service is destroyed so that the port can be probed afterwards.
  const auto statusPort = fakecore_status_port();
  service.reset();
  EXPECT_EQ(countOf("stopCommandClient"), 2);
  // Checked without turning the event loop: the done callback must run during the destruction
  // itself.
  EXPECT_TRUE(statsDone);
  EXPECT_FALSE(groups.isActive());
  EXPECT_FALSE(fakecore_post_now(statusPort, R"({"status":"Started"})"));
}

TEST(LibraryFailureTest, MissingLibraryOrSymbolFailsTheOperation) {
  // Neither the constructor nor init() fails for a missing library. The error appears on first
  // use, as a failed outcome from setup and as an exception from watchStats.
  FFISingboxService missing(
      std::make_shared<SingboxNativeLibrary>(QStringLiteral("/nonexistent/libcore.so")));
  syncAwait(missing.init());
  const auto outcome = syncAwait(missing.setup({}, false));
  EXPECT_FALSE(outcome.ok());
  EXPECT_TRUE(outcome.error().contains(QStringLiteral("/nonexistent/libcore.so")))
      << outcome.error().toStdString();
  EXPECT_THROW((void)missing.watchStats(), CoreError);

  // A real library without the core's functions.
  FFISingboxService noSymbols(std::make_shared<SingboxNativeLibrary>(QStringLiteral("libm.so.6")));
  const auto stopped = syncAwait(noSymbols.stop());
  EXPECT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().contains(QStringLiteral("stop"))) << stopped.error().toStdString();
}

}  // namespace
}  // namespace velmora::singbox
