/*
 * Exercises the dependency graph: entries are built when first read, rebuilt when something they
 * watch changes, and disposed with their hooks. The tests count builds and log hooks to show not
 * only the resulting values but also which factories ran and in what order. Async entries run on a
 * fake clock, so stale, failed and late results can be placed exactly. The last test checks
 * withTimeLimit by itself, without a graph.
 */
#include <gtest/gtest.h>

#include <QtCore/QStringList>

#include "await_task.h"
#include "core/util/async.h"
#include "core/util/clock.h"
#include "core/util/graph.h"

using namespace velmora;

namespace {

struct Counter : StateNotifier<int> {
  explicit Counter(int start = 0) : StateNotifier(start) {}
  // Publishes a changed value, while same() publishes an equal one; together they show that
  // equality decides whether watchers rebuild.
  void bump() { setState(state() + 1); }
  void same() { setState(state()); }
};

}  // namespace

TEST(Graph, LazyWatchRebuildDisposeAndEquality) {
  int builds = 0;
  QStringList log;
  const Mutable<int> source("source", [](Ref&) { return 1; });
  const Value<int> parity("parity", [&](Ref& ref) {
    ++builds;
    ref.onDispose([&] { log << "dispose parity"; });
    return ref.watch(source) % 2;
  });
  const Value<QString> label("label", [&](Ref& ref) {
    log << "build label";
    return QString::number(ref.watch(parity));
  });

  Graph g;
  EXPECT_EQ(builds, 0) << "entries are created on first read";
  QStringList seen;
  // The current value isn't delivered on subscribing, so seen stays empty until label really
  // changes.
  auto sub = g.listen(label, [&](const QString& v) { seen << v; });
  EXPECT_EQ(g.read(label), "1");
  EXPECT_EQ(builds, 1);

  g.set(source, 3);  // parity stays 1: label is not rebuilt, listeners hear nothing
  EXPECT_EQ(builds, 2);
  EXPECT_EQ(log.count("build label"), 1);
  EXPECT_TRUE(seen.isEmpty());

  // Parity goes from 1 to 0, so label is rebuilt and the listener hears "0". This is parity's
  // third build, and the two before it have been disposed.
  g.set(source, 4);
  EXPECT_EQ(g.read(label), "0");
  EXPECT_EQ(seen, QStringList{"0"});
  EXPECT_EQ(log.count("dispose parity"), 2) << "each rebuild disposes the previous build";

  g.set(source, 4);  // equal value: nothing happens
  EXPECT_EQ(builds, 3);
}

TEST(Graph, ReplacementsAndRequiredEntries) {
  const Value<QString> required("deviceIdProvider", [](Ref&) -> QString {
    throw StateError("Device ID must be initialized");
  });
  // The error from the inner factory passes through this watch to the caller with its type and
  // text unchanged.
  const Value<QString> user("user", [&](Ref& ref) { return "id:" + ref.watch(required); });
  {
    Graph g;
    try {
      g.read(user);
      FAIL() << "reading an entry that was not replaced must fail";
    } catch (const StateError& e) {
      EXPECT_STREQ(e.what(), "Device ID must be initialized");
    }
    EXPECT_FALSE(g.exists(user)) << "a failed build leaves nothing behind";
  }
  Graph g;
  g.overrideValue(required, QString("abc"));
  EXPECT_EQ(g.read(user), "id:abc");
  // By now user has been built from this entry, and a replacement is refused once the entry is in
  // use.
  EXPECT_THROW(g.overrideValue(required, QString("late")), StateError);

  Graph h;
  // Replacing the factory of user means required is never read, so its throwing factory doesn't
  // run.
  h.overrideFactory(user, [](Ref&) { return QString("fake"); });
  EXPECT_EQ(h.read(user), "fake");
}

TEST(Graph, ControllerStateRebuildsWatchers) {
  const Controller<Counter> counter("counter", [](Ref&) { return std::make_shared<Counter>(); });
  int builds = 0;
  const Value<int> doubled("doubled", [&](Ref& ref) {
    ++builds;
    return ref.watch(counter) * 2;
  });
  Graph g;
  EXPECT_EQ(g.read(doubled), 0);
  g.controller(counter)->bump();
  g.controller(counter)->bump();
  // Two bumps take the state from 0 to 2, doubled to 4. Nothing is read between them, yet each one
  // rebuilds at once: one initial build plus two makes the three expected below.
  EXPECT_EQ(g.read(doubled), 4);
  g.controller(counter)->same();
  EXPECT_EQ(builds, 3) << "publishing an equal state rebuilds nothing";
}

TEST(Graph, AsyncValuesLoadPublishAndDropStaleResults) {
  FakeClock clock;
  const Mutable<int> input("input", [](Ref&) { return 1; });
  const Async<int> slow("slow", [&](Ref& ref) -> QCoro::Task<int> {
    const int v = ref.watch(input);
    // The first input sleeps 100 ms and later ones 10, so the first run outlasts the one that
    // replaces it.
    co_await clock.sleep(v == 1 ? 100 : 10);
    // Thrown after the sleep, so the failure arrives through the task: the entry is loading first
    // and turns into an error later.
    if (v < 0) throw std::runtime_error("negative");
    co_return v * 10;
  });
  Graph g;
  std::vector<AsyncValue<int>> seen;
  auto sub = g.listen(slow, [&](const AsyncValue<int>& v) { seen.push_back(v); });
  EXPECT_TRUE(g.read(slow).isLoading());

  g.set(input, 2);  // rebuild while the first run still sleeps
  clock.advance(10);
  ASSERT_TRUE(g.read(slow).hasData());
  EXPECT_EQ(g.read(slow).value(), 20);
  clock.advance(100);  // the first run finishes late: dropped
  EXPECT_EQ(g.read(slow).value(), 20);

  g.set(input, -1);
  EXPECT_TRUE(g.read(slow).isLoading());
  EXPECT_EQ(*g.read(slow).data, 20) << "previous data stays visible while loading";
  clock.advance(10);
  EXPECT_TRUE(g.read(slow).hasError());
  EXPECT_THROW(g.read(slow).value(), std::runtime_error);
  EXPECT_FALSE(seen.empty());
  EXPECT_TRUE(seen.back().hasError());
}

// A rebuild that throws must leave the entry as it was: same value, still rebuilt by what it
// watches, still following its controller, its hooks not yet run.
TEST(Graph, FailedRebuildKeepsTheEntryAndItsSubscriptions) {
  const Mutable<int> source("source", [](Ref&) { return 1; });
  bool failNext = false;
  int builds = 0;
  QStringList disposed;
  const Controller<Counter> counter("counter", [&](Ref& ref) {
    // Each hook captures its own build number by value, so the log tells which build was disposed.
    const int build = ++builds;
    ref.onDispose([&disposed, build] { disposed << QString::number(build); });
    // Thrown before the factory watches anything, as a failing service call would.
    if (std::exchange(failNext, false)) throw std::runtime_error("unavailable");
    return std::make_shared<Counter>(ref.watch(source));
  });
  const Value<int> doubled("doubled", [&](Ref& ref) { return ref.watch(counter) * 2; });

  Graph g;
  std::vector<int> seen;
  auto sub = g.listen(doubled, [&](int v) { seen.push_back(v); });
  EXPECT_EQ(g.read(doubled), 2);
  const auto first = g.controller(counter);

  // Affects one build only, because the factory swaps the flag back to false as it throws.
  failNext = true;
  g.set(source, 5);
  EXPECT_EQ(g.controller(counter), first) << "the previous build stays";
  EXPECT_EQ(disposed, QStringList{"2"}) << "only the failed attempt's own hooks ran";
  // The first controller started at 1; the bump makes it 2, so doubled becomes 4.
  first->bump();
  EXPECT_EQ(g.read(doubled), 4) << "the kept controller still reaches its watchers";

  // The failed attempt threw before watching source, so this rebuild depends on the first build's
  // subscription having been kept.
  g.set(source, 7);
  EXPECT_NE(g.controller(counter), first) << "a later change of its dependency rebuilds it";
  EXPECT_EQ(g.read(doubled), 14);
  EXPECT_EQ(disposed, (QStringList{"2", "1"})) << "the replaced build's hooks ran once";
  // The failed rebuild told the listener nothing; only the bump and the successful rebuild did.
  EXPECT_EQ(seen, (std::vector<int>{4, 14}));
  first->bump();
  EXPECT_EQ(g.read(doubled), 14) << "the replaced controller is no longer followed";
}

namespace {
// A coroutine of its own, so that the factory calling it stays an ordinary function whose throw
// leaves the call at once instead of being stored in a task. The clock is held by reference and
// must outlive the task.
QCoro::Task<int> tenfoldLater(Clock& clock, int v) {
  co_await clock.sleep(100);
  co_return v * 10;
}
}  // namespace

TEST(Graph, FailedRebuildKeepsTheResultInFlight) {
  FakeClock clock;
  const Mutable<int> input("input", [](Ref&) { return 1; });
  const Async<int> slow("slow", [&](Ref& ref) -> QCoro::Task<int> {
    const int v = ref.watch(input);
    if (v < 0) throw std::runtime_error("refused");  // synchronously, before any work starts
    return tenfoldLater(clock, v);
  });
  Graph g;
  std::vector<AsyncValue<int>> seen;
  auto sub = g.listen(slow, [&](const AsyncValue<int>& v) { seen.push_back(v); });
  EXPECT_TRUE(g.read(slow).isLoading());

  g.set(input, -1);  // the rebuild throws while the first run still sleeps
  clock.advance(100);
  ASSERT_TRUE(g.read(slow).hasData()) << "the first run was not replaced: its result arrives";
  EXPECT_EQ(g.read(slow).value(), 10);

  // The entry still follows input after the refused rebuild.
  g.set(input, 2);
  EXPECT_EQ(*g.read(slow).data, 10) << "previous data stays visible while loading";
  clock.advance(100);
  EXPECT_EQ(g.read(slow).value(), 20);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().value(), 20);
}

TEST(Graph, PerArgumentEntriesAreDiscardedWhenUnwatched) {
  QStringList log;
  const AsyncFamily<QString, QString> resource(
      "resourceProvider", [&](Ref& ref, const QString& path) -> QCoro::Task<QString> {
        log << "build " + path;
        // The path is copied into the hook, which runs long after the factory's reference argument
        // may be gone.
        ref.onDispose([&log, path] { log << "dispose " + path; });
        co_return "data of " + path;
      });
  Graph g;
  {
    // Each resource("/a") call finds the same entry, as the single "build /a" in the log shows.
    // This subscription keeps it alive, and the end of the scope discards it.
    auto sub = g.listen(resource("/a"), [](const AsyncValue<QString>&) {});
    EXPECT_EQ(g.read(resource("/a")).value(), "data of /a");
    EXPECT_TRUE(g.exists(resource("/a")));
    EXPECT_FALSE(g.exists(resource("/b")));
  }
  EXPECT_FALSE(g.exists(resource("/a")));
  EXPECT_EQ(log, (QStringList{"build /a", "dispose /a"}));
}

TEST(Graph, StreamsCyclesAndTeardownOrder) {
  QStringList log;
  std::optional<Emitter<int>> push;
  const Stream<int> ticks("ticks", [&](Ref& ref, Emitter<int> sink) {
    // Keeps a copy of the emitter so the test can push from outside, even after the graph is
    // destroyed.
    push = sink;
    ref.onDispose([&] { log << "ticks"; });
  });
  const Value<int> last("last", [&](Ref& ref) {
    ref.onDispose([&] { log << "last"; });
    // The stream is built inside this factory and finishes first, so it counts as created earlier
    // and is disposed after its watcher.
    auto v = ref.watch(ticks);
    return v.hasData() ? *v.data : -1;
  });
  {
    Graph g;
    EXPECT_EQ(g.read(last), -1);
    (*push)(7);
    EXPECT_EQ(g.read(last), 7);
    // The push rebuilt last and so already logged a disposal; clearing leaves only the teardown
    // entries.
    log.clear();
  }
  EXPECT_EQ(log, (QStringList{"last", "ticks"})) << "disposed in reverse creation order";
  (*push)(8);  // the graph is gone: nothing happens
}

namespace {
// Declared ahead because the two entries name each other. The lambdas run only on a read, when
// both objects already exist.
extern const Value<int> cycleA;
const Value<int> cycleB("b", [](Ref& ref) { return ref.watch(cycleA); });
const Value<int> cycleA("a", [](Ref& ref) { return ref.watch(cycleB); });
}  // namespace

TEST(Graph, CyclesAreRefused) {
  Graph g;
  // Reading a builds b, which asks for a while it is still being built; that is reported as an
  // error instead of recursing without end.
  EXPECT_THROW(g.read(cycleA), StateError);
}

TEST(Async, TimeLimitYieldsFallbackAndDropsLateResult) {
  FakeClock clock;
  auto slow = [&]() -> QCoro::Task<int> {
    co_await clock.sleep(5000);
    co_return 1;
  };
  bool done = false;
  int result = 0;
  [](Clock& c, QCoro::Task<int> op, int& out, bool& d) -> QCoro::Task<> {
    out = co_await withTimeLimit(c, std::move(op), 2000, -1);
    d = true;
  }(clock, slow(), result, done);
  clock.advance(1999);
  EXPECT_FALSE(done);
  clock.advance(1);
  EXPECT_TRUE(done);
  EXPECT_EQ(result, -1);
  // Passes the 5000 ms at which the slow operation returns 1, which must not replace the fallback.
  clock.advance(5000);
  EXPECT_EQ(result, -1);
}
