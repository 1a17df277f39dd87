/*
 * Checks how latency measurements are queued, published and dropped, using a scripted probe that
 * the tests answer by hand, so no network or timing is involved. `measure` and `replace` mark
 * lines as measuring and start up to three probes; an answer updates the map and lets the next
 * queued line start. The probe's list of ids records the starts in order, which is how the tests
 * see the queue at work. The last two tests reach the controller through the graph, where a
 * session change or the loss of the last watcher ends its life.
 */
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>

#include "core/app_providers.h"
#include "core/lines/latency.h"
#include "core/util/async.h"
#include "scripted_probe.h"

namespace velmora {
namespace {

using velmora::testing::ScriptedProbe;

std::vector<Line> makeLines(int n, const char* prefix = "l") {
  std::vector<Line> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(Line{QString::fromLatin1(prefix) + QString::number(i), QStringLiteral("Line"),
                       QStringLiteral("Japan"), QStringLiteral("JP"), 50});
  }
  return out;
}

// Must build ids exactly as `makeLines` does, because the tests use it to find a line's probe and
// its entry in the map.
QString id(int i, const char* prefix = "l") {
  return QString::fromLatin1(prefix) + QString::number(i);
}

// A line missing from the map reads as pending, so this cannot tell an absent entry from an
// unmeasured one. Tests that need the difference look at `count` or `size`.
LatencyStatus statusOf(const LatencyMap& map, const QString& lineId) {
  auto it = map.find(lineId);
  return it == map.end() ? LatencyStatus::pending : it->second.status;
}

TEST(LatencyController, TenLinesRunThreeAtATimeInQueueOrder) {
  ScriptedProbe probe;
  auto c = std::make_shared<LatencyController>(probe.probe());
  std::vector<LatencyMap> published;
  auto sub = c->subscribe([&](const LatencyMap& m) { published.push_back(m); });

  const auto lines = makeLines(10);
  c->measure(lines);
  EXPECT_EQ(probe.ids(), (std::vector<QString>{id(0), id(1), id(2)}));
  EXPECT_EQ(c->running(), 3);
  EXPECT_EQ(c->queued(), 7u);
  // One publication with every line measuring, before any probe answers.
  ASSERT_EQ(published.size(), 1u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(statusOf(published[0], id(i)), LatencyStatus::measuring);

  // The second probe ends first: the next line in order takes its place.
  probe.answer(id(1), LatencyReading::measuredIn(42));
  EXPECT_EQ(probe.ids(), (std::vector<QString>{id(0), id(1), id(2), id(3)}));
  EXPECT_EQ(c->state().at(id(1)), LatencyReading::measuredIn(42));
  EXPECT_EQ(c->running(), 3);

  probe.answer(id(0), LatencyReading::of(LatencyStatus::failed));
  probe.answer(id(2), LatencyReading::of(LatencyStatus::locked));
  probe.fail(id(3));  // a broken probe leaves the line unmeasured
  EXPECT_EQ(statusOf(c->state(), id(3)), LatencyStatus::pending);
  for (int i = 4; i < 10; ++i) probe.answer(id(i), LatencyReading::measuredIn(i));

  std::vector<QString> expectedOrder;
  for (int i = 0; i < 10; ++i) expectedOrder.push_back(id(i));
  EXPECT_EQ(probe.ids(), expectedOrder);
  EXPECT_EQ(c->running(), 0);
  EXPECT_EQ(c->queued(), 0u);
  EXPECT_EQ(statusOf(c->state(), id(0)), LatencyStatus::failed);
  EXPECT_EQ(statusOf(c->state(), id(2)), LatencyStatus::locked);
  EXPECT_EQ(c->state().at(id(9)), LatencyReading::measuredIn(9));
}

TEST(LatencyController, MeasuringOrLockedLinesAreNotQueuedAgain) {
  ScriptedProbe probe;
  auto c = std::make_shared<LatencyController>(probe.probe());
  const auto lines = makeLines(2);
  c->measure(lines);
  ASSERT_EQ(probe.ids().size(), 2u);

  c->measure(lines);  // both still measuring
  EXPECT_EQ(probe.ids().size(), 2u);
  EXPECT_EQ(c->queued(), 0u);

  probe.answer(id(0), LatencyReading::of(LatencyStatus::locked));
  probe.answer(id(1), LatencyReading::of(LatencyStatus::failed));
  c->measure(lines);  // the locked line stays; the failed one is tried again
  EXPECT_EQ(probe.ids(), (std::vector<QString>{id(0), id(1), id(1)}));
  EXPECT_EQ(statusOf(c->state(), id(0)), LatencyStatus::locked);
  EXPECT_EQ(statusOf(c->state(), id(1)), LatencyStatus::measuring);

  // A line given twice in one request is queued once.
  probe.answer(id(1), LatencyReading::measuredIn(5));
  // Three probes have started so far, so a total of four means that the duplicate added one and
  // not two. A line with a finished reading may be measured again.
  c->measure({lines[1], lines[1]});
  EXPECT_EQ(probe.ids().size(), 4u);
}

TEST(LatencyController, ANewCatalogueEmptiesTheMapAndDropsLateResults) {
  ScriptedProbe probe;
  auto c = std::make_shared<LatencyController>(probe.probe());
  auto first = std::make_shared<const std::vector<Line>>(makeLines(5, "a"));
  c->replace(first, true);
  ASSERT_EQ(probe.ids(), (std::vector<QString>{id(0, "a"), id(1, "a"), id(2, "a")}));

  // The same list object again changes nothing.
  c->replace(first, true);
  EXPECT_EQ(probe.ids().size(), 3u);
  EXPECT_EQ(c->state().size(), 5u);

  auto second = std::make_shared<const std::vector<Line>>(makeLines(2, "b"));
  // The new lines show as measuring at once, although the three old probes hold all the places and
  // neither new line has started.
  c->replace(second, true);
  EXPECT_EQ(c->state().size(), 2u);
  EXPECT_EQ(statusOf(c->state(), id(0, "b")), LatencyStatus::measuring);
  // Old probes still hold their places until they end.
  EXPECT_EQ(c->running(), 3);
  EXPECT_EQ(probe.ids().size(), 3u);

  // The late answer is not stored, but it still frees a place, which goes to the first new line.
  // If dropped results did not release their places, the new queue would never move.
  probe.answer(id(0, "a"), LatencyReading::measuredIn(10));
  EXPECT_EQ(c->state().count(id(0, "a")), 0u) << "a late result reappeared";
  EXPECT_EQ(probe.ids().back(), id(0, "b"));
  probe.answer(id(1, "a"), LatencyReading::measuredIn(11));
  probe.answer(id(2, "a"), LatencyReading::measuredIn(12));
  EXPECT_EQ(probe.ids().back(), id(1, "b"));
  // Three old starts and two new ones make five: a3 and a4 were still waiting when the catalogue
  // changed and never reached the probe.
  EXPECT_EQ(probe.ids().size(), 5u) << "the rest of the old queue was dropped";
  probe.answer(id(0, "b"), LatencyReading::measuredIn(20));
  probe.answer(id(1, "b"), LatencyReading::measuredIn(21));
  EXPECT_EQ(c->state(), (LatencyMap{{id(0, "b"), LatencyReading::measuredIn(20)},
                                    {id(1, "b"), LatencyReading::measuredIn(21)}}));

  // Without measureAll the new catalogue starts unmeasured.
  c->replace(std::make_shared<const std::vector<Line>>(makeLines(3, "c")), false);
  EXPECT_TRUE(c->state().empty());
  EXPECT_EQ(probe.ids().size(), 5u);
}

TEST(LatencyController, DisposedControllerIgnoresResultsAndRequests) {
  ScriptedProbe probe;
  auto c = std::make_shared<LatencyController>(probe.probe());
  c->measure(makeLines(4));
  c->dispose();
  const LatencyMap before = c->state();
  probe.answer(id(0), LatencyReading::measuredIn(1));
  c->measure(makeLines(1, "x"));
  c->replace(std::make_shared<const std::vector<Line>>(makeLines(1, "y")), true);
  EXPECT_EQ(c->state(), before);
  EXPECT_EQ(probe.ids().size(), 3u);
}

// The graph entry starts over for every session and drops the old controller's work.
TEST(LatencyController, GraphEntryIsRebuiltEmptyWhenTheSessionChanges) {
  ScriptedProbe probe;
  Graph graph;
  // The override comes before the first use of the latency entry, so the controller is built with
  // the scripted probe.
  graph.overrideValue(latencyProbeProvider, probe.probe());
  std::vector<LatencyMap> seen;
  // This subscription also keeps the entry alive. Without a watcher it would be dropped, and the
  // test could not tell that from a rebuild caused by the session change.
  auto sub = graph.listen(lineLatencyProvider, [&](const LatencyMap& m) { seen.push_back(m); });

  auto before = graph.controller(lineLatencyProvider);
  before->measure(makeLines(1));
  ASSERT_EQ(graph.read(lineLatencyProvider).size(), 1u);

  graph.set(sessionEpochProvider, 1);
  auto after = graph.controller(lineLatencyProvider);
  EXPECT_NE(before, after);
  EXPECT_FALSE(before->alive());
  EXPECT_TRUE(graph.read(lineLatencyProvider).empty());
  // The answer belongs to the old controller, so it must not show up in the map of the new
  // session.
  probe.answer(id(0), LatencyReading::measuredIn(3));
  EXPECT_TRUE(graph.read(lineLatencyProvider).empty());
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(seen.back().empty());
}

// Readings last only while a screen watches them.
TEST(LatencyController, GraphEntryIsDroppedWithItsLastWatcher) {
  ScriptedProbe probe;
  Graph graph;
  graph.overrideValue(latencyProbeProvider, probe.probe());
  auto sub = graph.listen(lineLatencyProvider, [](const LatencyMap&) {});
  // The test keeps its own handle to the controller, so it can still ask `alive` after the graph
  // has let go of it and can compare it with the one built later.
  auto first = graph.controller(lineLatencyProvider);
  first->measure(makeLines(1));
  sub.cancel();
  EXPECT_FALSE(first->alive());

  auto again = graph.listen(lineLatencyProvider, [](const LatencyMap&) {});
  EXPECT_NE(graph.controller(lineLatencyProvider), first);
  EXPECT_TRUE(graph.read(lineLatencyProvider).empty());
}

}  // namespace
}  // namespace velmora
