/*
 * Runs the lines screen inside the whole client and checks what a user sees as catalogues, latency
 * readings, tunnel states and choices change. A test gives LinesApp its catalogue, reaches the
 * page, then acts through clicks, scripted service replies, published engine states and probe
 * answers. A probe stays open until the test answers it, which lets a test hold the screen in the
 * middle of measuring. Effects arrive on later frames, so they are awaited with waitFor; a waitFor
 * whose condition is always false is a plain pause, used to let things settle or to show that
 * nothing more happens.
 */
#include <gtest/gtest.h>

#include <QtCore/QScopeGuard>
#include <QtGui/QFont>
#include <QtQuick/QQuickItem>
#include <QtTest/QSignalSpy>

#include "features/lines/lines_view_model.h"
#include "lines_fixture.h"

using namespace velmora;
using namespace velmora::testing;

namespace {

// The lines differ in nothing but their id, so the order of the probes can come from the catalogue
// alone. CatalogueLine keeps bare pointers, and the ids are literals because text built in the
// loop would be gone by the time the catalogue is read.
std::vector<CatalogueLine> tenLines() {
  static const char* ids[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"};
  std::vector<CatalogueLine> out;
  for (int i = 0; i < 10; ++i) out.push_back({ids[i], "Tokyo", "Japan", "jp", 50});
  return out;
}

const std::vector<CatalogueLine> kMixed = {{"1", "Free", "Japan", "jp", 50},
                                           {"2", "Osaka", "Japan", "jp", 100},
                                           {"3", "Singapore", "Singapore", "sg", 100},
                                           {"4", "Dallas", "United States", "us", 100},
                                           {"5", "Seattle", "United States", "us", 200}};

QString qs(const char* s) { return QString::fromUtf8(s); }

}  // namespace

TEST(LinesScreen, TenLinesAreMeasuredThreeAtATime) {
  LinesApp app(tenLines(), {800, 1000});
  ASSERT_TRUE(app.openLines());
  // ids() records the probes started so far, not those still running, so its size grows with every
  // start and never drops when a reading arrives.
  ASSERT_TRUE(app.h->waitFor([&] { return app.probe.ids().size() == 3; }));
  EXPECT_EQ(app.probe.ids(), (std::vector<QString>{qs("1"), qs("2"), qs("3")}));
  for (const char* id : {"1", "4", "10"}) EXPECT_EQ(app.badgeStatus(qs(id)), "measuring") << id;
  EXPECT_FALSE(app.enabled("measure-all-lines"));
  EXPECT_EQ(app.h->find("measure-all-lines")->property("label").toString(), "measuringLatency");

  ASSERT_TRUE(app.probe.answer(qs("2"), LatencyReading::measuredIn(42)));
  ASSERT_TRUE(app.h->waitFor([&] { return app.badgeStatus(qs("2")) == "measured"; }));
  EXPECT_EQ(app.badgeText(qs("2")), "42 ms");
  // One answer frees one slot and the next line takes it: 3 - 1 + 1 leaves three open, with four
  // started in total.
  ASSERT_TRUE(app.h->waitFor([&] { return app.probe.ids().size() == 4; }));
  EXPECT_EQ(app.probe.ids().back(), qs("4")) << "the queue keeps the catalogue's order";
  EXPECT_EQ(app.probe.open(), 3);

  app.probe.answerAll([](const QString&) { return LatencyReading::of(LatencyStatus::failed); });
  ASSERT_TRUE(app.h->waitFor([&] { return app.badgeStatus(qs("10")) == "failed"; }));
  EXPECT_EQ(app.badgeText(qs("10")), "Unavailable");
  EXPECT_EQ(app.probe.ids().size(), 10u);
  ASSERT_TRUE(app.h->waitFor([&] { return app.enabled("measure-all-lines"); }));

  // A tap on a badge measures that line again.
  ASSERT_TRUE(app.h->click("line-latency-1"));
  // The tap adds one start to the ten, and the new probe is left unanswered so that the badge can
  // be seen going back to measuring.
  ASSERT_TRUE(app.h->waitFor([&] { return app.probe.ids().size() == 11; }));
  EXPECT_EQ(app.badgeStatus(qs("1")), "measuring");
}

// A reading that arrives rebinds the row of its line and nothing else: no other row, no group,
// no reset of the list.
TEST(LinesScreen, AReadingReachesOnlyTheRowOfItsLine) {
  LinesApp app(kMixed, {800, 1000});
  ASSERT_TRUE(app.openLines());
  // The spies must not be attached before every badge shows measuring, or the rows' change into
  // that state would be counted as an effect of the reading.
  for (const char* id : {"1", "2", "3", "4", "5"}) {
    ASSERT_TRUE(app.h->waitFor([&] { return app.badgeStatus(qs(id)) == "measuring"; })) << id;
  }
  auto* vm = app.h->find("lines-page")->findChild<LinesViewModel*>();
  ASSERT_NE(vm, nullptr);
  LineGroupListModel* groups = vm->groups();
  ASSERT_EQ(groups->count(), 3);
  QSignalSpy groupReset(groups, &QAbstractItemModel::modelReset);
  QSignalSpy groupData(groups, &QAbstractItemModel::dataChanged);
  // A QSignalSpy can be neither copied nor moved, so the vector holds pointers to them.
  struct Spies {
    std::unique_ptr<QSignalSpy> data, reset, layout;
  };
  std::vector<Spies> rows;
  for (int g = 0; g < groups->count(); ++g) {
    LineTileListModel* tiles = groups->tilesAt(g);
    rows.push_back({std::make_unique<QSignalSpy>(tiles, &QAbstractItemModel::dataChanged),
                    std::make_unique<QSignalSpy>(tiles, &QAbstractItemModel::modelReset),
                    std::make_unique<QSignalSpy>(tiles, &QAbstractItemModel::layoutChanged)});
  }

  // Line 2 is the first row of level 100; the next queued line was already shown measuring.
  ASSERT_TRUE(app.probe.answer(qs("2"), LatencyReading::measuredIn(42)));
  ASSERT_TRUE(app.h->waitFor([&] { return app.badgeStatus(qs("2")) == "measured"; }));
  // Stray signals could come after the badge has changed; the pause gives them time to be counted.
  app.h->waitFor([] { return false; }, 200);
  EXPECT_EQ(groupReset.count() + groupData.count(), 0);
  for (std::size_t g = 0; g < rows.size(); ++g) {
    EXPECT_EQ(rows[g].reset->count() + rows[g].layout->count(), 0) << "group " << g;
    EXPECT_EQ(rows[g].data->count(), g == 1 ? 1 : 0) << "group " << g;
  }
  // Stops the test before at(0) reads from an empty list.
  ASSERT_EQ(rows[1].data->count(), 1);
  const QList<QVariant> args = rows[1].data->at(0);
  EXPECT_EQ(args.at(0).toModelIndex().row(), 0);
  EXPECT_EQ(args.at(1).toModelIndex().row(), 0);
  // The role list has to name latency and nothing else; an empty list would tell the view that
  // every role changed and make it bind the whole row again.
  EXPECT_EQ(args.at(2).value<QList<int>>(), QList<int>{LineTileListModel::LatencyRole});
  EXPECT_EQ(app.badgeText(qs("2")), "42 ms");
}

TEST(LinesScreen, TestAllNeedsALineThatIsNotLocked) {
  struct Case {
    const char* what;
    LatencyStatus first;
    bool enabled;
  };
  const Case cases[] = {{"every line locked", LatencyStatus::locked, false},
                        {"one line failed", LatencyStatus::failed, true}};
  for (const auto& c : cases) {
    LinesApp app({{"1", "Tokyo", "Japan", "jp", 50}, {"2", "Osaka", "Japan", "jp", 100}});
    ASSERT_TRUE(app.openLines()) << c.what;
    ASSERT_TRUE(app.h->waitFor([&] { return app.probe.ids().size() == 2; })) << c.what;
    app.probe.answer(qs("1"), LatencyReading::of(c.first));
    app.probe.answer(qs("2"), LatencyReading::of(LatencyStatus::locked));
    ASSERT_TRUE(app.h->waitFor([&] { return app.badgeStatus(qs("2")) == "locked"; })) << c.what;
    EXPECT_EQ(app.badgeText(qs("2")), "No test node available right now");
    EXPECT_EQ(app.enabled("measure-all-lines"), c.enabled) << c.what;
    if (c.enabled) {
      // "Test all" measures the lines that can be measured; the locked one stays locked.
      ASSERT_TRUE(app.h->click("measure-all-lines"));
      ASSERT_TRUE(app.h->waitFor([&] { return app.probe.ids().size() == 3; })) << c.what;
      EXPECT_EQ(app.probe.ids().back(), qs("1"));
      EXPECT_EQ(app.badgeStatus(qs("2")), "locked");
    } else {
      // Neither the badge nor the button starts a probe.
      app.h->click("line-latency-2");
      // There is no event to wait for when nothing should start, so the test allows 200 ms for a
      // wrong probe to appear.
      app.h->waitFor([] { return false; }, 200);
      EXPECT_EQ(app.probe.ids().size(), 2u);
    }
  }
}

// Latency is measured only while the tunnel is down: while connected the toolbar says so, and
// the hint goes with the connection.
TEST(LinesScreen, WhileConnectedTheToolbarSaysTestsWaitForTheDisconnect) {
  LinesApp app(kMixed);
  ASSERT_TRUE(app.openLines());
  // Checked before connecting, so that the hint seen later is known to come from the connection.
  EXPECT_FALSE(app.h->isShown("line-latency-connected-hint"));
  app.engine->publish(TunnelState{TunnelPhase::connected});
  ASSERT_TRUE(app.h->waitForShown("line-latency-connected-hint"));
  EXPECT_TRUE(app.h->text("line-latency-connected-hint")
                  .startsWith("Latency is tested only while you're disconnected"));
  // A default TunnelState stands for a tunnel that is down.
  app.engine->publish(TunnelState{});
  EXPECT_TRUE(app.h->waitFor([&] { return !app.h->isShown("line-latency-connected-hint"); }));
}

TEST(LinesScreen, RegionMissingFromARefreshedCatalogueShowsAllRegions) {
  LinesApp app(kMixed);
  ASSERT_TRUE(app.openLines());
  ASSERT_TRUE(app.h->isShown("line-filter-summary-all"));
  EXPECT_EQ(app.h->text("line-filter-summary-all"), "All · 5");

  ASSERT_TRUE(app.h->click("line-region-menu"));
  ASSERT_TRUE(app.press("region-option-US"));
  ASSERT_TRUE(app.h->waitForShown("line-filter-summary-US"));
  EXPECT_EQ(app.h->text("line-filter-summary-US"), "United States · 2");
  EXPECT_FALSE(app.h->isShown("line-row-1"));
  EXPECT_TRUE(app.h->isShown("line-row-4"));

  // The refreshed catalogue has no US lines: the filter no longer applies.
  app.service->reply("/api/region_list", regionList({kMixed[0], kMixed[1], kMixed[2]}));
  // The filter is still on US when the new catalogue arrives. Were it kept, it would match none of
  // the three remaining lines and leave the user with an empty list.
  ASSERT_TRUE(app.pullToRefresh());
  ASSERT_TRUE(app.h->waitForShown("line-filter-summary-all"));
  EXPECT_EQ(app.h->text("line-filter-summary-all"), "All · 3");
  EXPECT_TRUE(app.h->isShown("line-row-1"));
  EXPECT_TRUE(app.h->isShown("line-row-3"));
}

TEST(LinesScreen, EveryNewCatalogueAndSessionIsMeasuredAgain) {
  LinesApp app({{"1", "Tokyo", "Japan", "jp", 50}, {"2", "Osaka", "Japan", "jp", 100}});
  ASSERT_TRUE(app.openLines());
  // Two lines are below the limit of three, so both probes start at once and nothing waits in the
  // queue.
  ASSERT_TRUE(app.h->waitFor([&] { return app.probe.ids().size() == 2; }));
  app.probe.answerAll([](const QString&) { return LatencyReading::measuredIn(20); });
  ASSERT_TRUE(app.h->waitFor([&] { return app.badgeStatus(qs("2")) == "measured"; }));

  // A refresh that fails keeps the list and its readings, and says nothing.
  app.service->fail("/api/region_list", -1, "networkUnavailable");
  ASSERT_TRUE(app.pullToRefresh());
  // A failed refresh leaves no visible mark to wait for; the pause gives a wrong message or a
  // cleared list time to show.
  app.h->waitFor([] { return false; }, 300);
  EXPECT_TRUE(app.h->isShown("line-row-1"));
  EXPECT_EQ(app.messageKey(), "");
  app.service->succeed("/api/region_list");

  app.service->reply("/api/region_list", regionList({{"3", "Seoul", "Korea", "kr", 50}}));
  ASSERT_TRUE(app.pullToRefresh());
  // The two earlier probes still count, so the single line of the new catalogue brings the total
  // to three.
  ASSERT_TRUE(app.h->waitFor([&] { return app.probe.ids().size() == 3; }));
  EXPECT_EQ(app.probe.ids().back(), qs("3"));
  EXPECT_EQ(app.badgeStatus(qs("3")), "measuring");
  app.probe.answerAll([](const QString&) { return LatencyReading::measuredIn(30); });
  ASSERT_TRUE(app.h->waitFor([&] { return app.badgeStatus(qs("3")) == "measured"; }));

  // Another session starts over with the same catalogue.
  app.graph().set(sessionEpochProvider, app.graph().read(sessionEpochProvider) + 1);
  ASSERT_TRUE(app.h->waitFor([&] { return app.probe.ids().size() == 4; }));
  EXPECT_EQ(app.badgeStatus(qs("3")), "measuring");
}

// The wide home screen shows the lines beside the connection; the lines tab opened later shares
// the catalogue's readings instead of measuring it again.
TEST(LinesScreen, SplitViewAndTabMeasureOneCatalogueOnce) {
  // At 1280 px the home screen is wide enough for the split view, so the lines are reached without
  // openLines, which would go to the tab.
  LinesApp app(kMixed, {1280, 800});
  ASSERT_TRUE(app.h->waitFor([&] { return app.router()->state().location == "/"; }, 15000));
  ASSERT_TRUE(app.h->waitForShown("line-toolbar", 10000));
  QQuickItem* page = app.h->find("lines-page");
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(page->property("compact").toBool());
  EXPECT_EQ(app.h->find("lines-title")->property("font").value<QFont>().pixelSize(), 22);
  ASSERT_TRUE(app.h->waitFor([&] { return app.probe.ids().size() == 3; }));
  app.probe.answerAll([](const QString&) { return LatencyReading::measuredIn(15); });
  ASSERT_TRUE(app.h->waitFor([&] { return app.badgeStatus(qs("5")) == "measured"; }));

  app.router()->replace("/lines");
  // The page is looked up again on each try because the split view and the tab use the same object
  // name. A pointer kept from before could belong to the page that is going away; the compact flag
  // tells the two apart.
  ASSERT_TRUE(app.h->waitFor([&] {
    QQuickItem* p = app.h->find("lines-page");
    return p && app.h->isShown("lines-page") && !p->property("compact").toBool();
  }));
  app.h->waitFor([] { return false; }, 300);
  // Still the five starts from the split view: a tab that measured for itself would have added
  // more during the pause.
  EXPECT_EQ(app.probe.ids().size(), 5u);
  EXPECT_EQ(app.badgeStatus(qs("5")), "measured");
}

// Other lines (a search, a region, a new catalogue) leave the list scrolled where it was, as a
// page would, instead of taking it back to its top.
TEST(LinesScreen, TheListKeepsItsPlaceWhenTheLinesChange) {
  std::vector<CatalogueLine> catalogue = tenLines();
  for (std::size_t i = 5; i < catalogue.size(); ++i) catalogue[i].group = 100;
  LinesApp app(catalogue);
  ASSERT_TRUE(app.openLines());
  QQuickItem* body = app.h->find("lines-body");
  ASSERT_NE(body, nullptr);
  // A list view may shift its origin when it estimates the height of its rows anew, so contentY
  // alone can change while the picture stands still. The distance from originY is what the user
  // sees as the scroll position.
  const auto offset = [&] {
    return body->property("contentY").toReal() - body->property("originY").toReal();
  };
  body->setProperty("contentY", body->property("originY").toReal() + 300);
  app.h->waitFor([] { return false; }, 100);
  // Makes sure the list really stands at 300 before the search; otherwise the later check could
  // pass or fail for the wrong reason.
  ASSERT_NEAR(offset(), 300, 1);

  auto* vm = app.h->find("lines-page")->findChild<LinesViewModel*>();
  ASSERT_NE(vm, nullptr);
  // Every line is named Tokyo, so the search runs the filter without removing a row, and any jump
  // comes from the update itself. Setting the text on the view model keeps typing and focus out of
  // the test.
  vm->setSearchText("tokyo");
  app.h->waitFor([] { return false; }, 200);
  EXPECT_NEAR(offset(), 300, 1);
  EXPECT_TRUE(app.h->isShown("line-row-6"));
}

TEST(LinesScreen, CatalogueErrorOffersRetry) {
  LinesApp app(kMixed);
  app.service->fail("/api/region_list", 40000, "catalogueDown");
  // openLines is not used here: it waits for the toolbar, which this state does not show.
  ASSERT_TRUE(app.h->waitFor([&] { return app.router()->state().location == "/"; }, 15000));
  app.router()->replace("/lines");
  ASSERT_TRUE(app.h->waitForShown("retry", 10000));
  EXPECT_FALSE(app.h->isShown("line-toolbar"));
  // The service has to recover before the click, since the retry asks it again at once.
  app.service->succeed("/api/region_list");
  ASSERT_TRUE(app.h->click("retry"));
  ASSERT_TRUE(app.h->waitForShown("line-row-1"));
  // Three of the five lines start, so the retried catalogue goes through the same queue as one
  // that loads the first time.
  EXPECT_TRUE(app.h->waitFor([&] { return app.probe.ids().size() == 3; }));
}

TEST(LinesScreen, RegionPickerCountsAndSearches) {
  LinesApp app(kMixed);
  ASSERT_TRUE(app.openLines());
  ASSERT_TRUE(app.h->click("line-region-menu"));
  ASSERT_TRUE(app.h->waitFor([&] { return app.findInWindow("region-option-all") != nullptr; }));
  for (const char* code : {"JP", "SG", "US"}) {
    EXPECT_NE(app.findInWindow(qs("region-option-") + code), nullptr) << code;
  }
  // The space and the small letters are deliberate: the search has to trim its text and ignore
  // case to find SG. The JP option going away is the sign that the filter has been applied.
  ASSERT_TRUE(app.typeInWindow("region-picker-search", " sg"));
  ASSERT_TRUE(app.h->waitFor([&] { return app.findInWindow("region-option-JP") == nullptr; }));
  EXPECT_NE(app.findInWindow("region-option-SG"), nullptr);
  EXPECT_NE(app.findInWindow("region-option-all"), nullptr) << "\"all\" always stays";
  EXPECT_EQ(app.findInWindow("region-no-match"), nullptr);

  // No country or code in kMixed contains an x, so no region can match.
  ASSERT_TRUE(app.typeInWindow("region-picker-search", "x"));
  ASSERT_TRUE(app.h->waitFor([&] { return app.findInWindow("region-no-match") != nullptr; }));
  ASSERT_TRUE(app.press("line-picker-close"));
  ASSERT_TRUE(app.h->waitFor([&] { return app.findInWindow("region-option-all") == nullptr; }));
  // Closing the sheet without a choice leaves the filter as it was.
  EXPECT_TRUE(app.h->isShown("line-filter-summary-all"));
}

// The sheet's first rows are inside the window once it has opened, on a narrow window and on a
// wide one (from the split home and from the tab); it once slid in as a bare header with its rows
// below the window's edge. The sheet slides in here: the fault showed only with motion on.
TEST(LinesScreen, RegionPickerOpensWithItsRowsInTheWindow) {
  // The variable is set before any LinesApp exists, so each client starts with motion on. The
  // guard puts the old value back on every way out, including a failed ASSERT, which returns from
  // the middle of the test; later tests would otherwise run with motion on.
  const QByteArray reduced = qgetenv("VELMORA_REDUCED_MOTION");
  qputenv("VELMORA_REDUCED_MOTION", "0");
  const auto restore = qScopeGuard([&] { qputenv("VELMORA_REDUCED_MOTION", reduced); });
  struct Case {
    QSize window;
    const char* route;
  };
  for (const Case& c :
       {Case{{400, 740}, "/lines"}, Case{{1100, 700}, "/lines"}, Case{{1100, 700}, "/"}}) {
    SCOPED_TRACE(::testing::Message()
                 << c.window.width() << "x" << c.window.height() << " " << c.route);
    LinesApp app(kMixed, c.window);
    if (std::string(c.route) == "/lines") {
      ASSERT_TRUE(app.openLines());
    } else {
      ASSERT_TRUE(app.h->waitFor([&] { return app.router()->state().location == "/"; }, 15000));
      ASSERT_TRUE(app.h->waitForShown("line-toolbar", 10000));
      ASSERT_TRUE(app.h->find("lines-page")->property("compact").toBool()) << "the split home";
    }
    ASSERT_TRUE(app.h->click("line-region-menu"));
    const QRectF window(QPointF(0, 0), QSizeF(c.window));
    auto inWindow = [&](const char* name) {
      QQuickItem* item = app.findInWindow(qs(name));
      if (!item) return false;
      // The whole row must lie inside the window, in scene coordinates. The height is checked as
      // well because a row that has not been laid out yet could be contained without being
      // visible.
      const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
      return r.height() > 0 && window.contains(r);
    };
    // The rows start outside while the sheet slides in, so the check repeats until they have
    // arrived.
    ASSERT_TRUE(app.h->waitFor([&] {
      return inWindow("region-option-all") && inWindow("region-option-JP") &&
             inWindow("region-option-US");
    })) << "the first choices stay below the window's edge";
    // A search that narrows the rows shrinks the sheet from the top, not off the bottom.
    QQuickItem* close = app.findInWindow("line-picker-close");
    ASSERT_NE(close, nullptr);
    // Remembered while the sheet has all its rows. The sheet stands on the window's bottom edge,
    // so with fewer rows its top comes down and the close button's y grows; an unchanged y would
    // mean that the sheet had shrunk from below.
    const double closeTop = close->mapToScene(QPointF(0, 0)).y();
    ASSERT_TRUE(app.typeInWindow("region-picker-search", "us"));
    ASSERT_TRUE(app.h->waitFor([&] { return app.findInWindow("region-option-JP") == nullptr; }));
    ASSERT_TRUE(app.h->waitFor([&] { return inWindow("region-option-US"); }));
    EXPECT_TRUE(app.h->waitFor([&] { return close->mapToScene(QPointF(0, 0)).y() > closeTop; }))
        << "a two-row sheet sits at the bottom";
  }
}

// A search that finds nothing shows the screen's own empty texts, and the progress ring stops
// although hidden lines are still being measured; clearing the search brings both back.
TEST(LinesScreen, SearchThatFindsNothingSaysSoAndStopsTheRing) {
  LinesApp app(kMixed);
  ASSERT_TRUE(app.openLines());
  ASSERT_TRUE(app.h->waitFor([&] { return app.probe.ids().size() == 3; }));
  QQuickItem* measureAll = app.h->find("measure-all-lines");
  ASSERT_NE(measureAll, nullptr);
  // The ring has to be turning first, or its stopping later would prove nothing.
  ASSERT_TRUE(measureAll->property("busy").toBool());

  ASSERT_TRUE(app.h->type("line-search", "zz"));
  ASSERT_TRUE(app.h->waitForShown("lines-empty"));
  QQuickItem* empty = app.h->find("lines-empty");
  // The search stays within the empty panel, so a state panel elsewhere cannot supply the text. A
  // missing item gives an empty string, which fails the comparison instead of crashing.
  auto panelText = [&](const char* name) {
    auto* item = empty->findChild<QQuickItem*>(qs(name));
    return item ? item->property("text").toString() : QString();
  };
  EXPECT_EQ(panelText("state-title"), "No locations match your search");
  EXPECT_EQ(panelText("state-message"), "Try another country, city or code, or clear the search.");
  // The ring follows the lines on show, of which there are none now, while the button's enabled
  // state follows the whole catalogue. That is why the ring stops and the button stays disabled.
  ASSERT_TRUE(app.h->waitFor([&] { return !measureAll->property("busy").toBool(); }));
  EXPECT_EQ(measureAll->property("label").toString(), "measureAll");
  EXPECT_FALSE(app.enabled("measure-all-lines")) << "the catalogue is still being measured";

  // Lines that finish while hidden leave nothing to wait for once the search is cleared.
  app.probe.answerAll([](const QString&) { return LatencyReading::measuredIn(30); });
  // All five readings have to come in before this holds, the two queued lines included.
  ASSERT_TRUE(app.h->waitFor([&] { return app.enabled("measure-all-lines"); }));
  ASSERT_TRUE(app.h->click("line-search-clear"));
  ASSERT_TRUE(app.h->waitForShown("line-row-1"));
  EXPECT_FALSE(measureAll->property("busy").toBool());

  // A line measured again while shown turns the ring on.
  ASSERT_TRUE(app.h->click("line-latency-1"));
  // The probe is left unanswered, so the ring cannot stop again before it is seen.
  EXPECT_TRUE(app.h->waitFor([&] { return measureAll->property("busy").toBool(); }));
}

TEST(LinesScreen, LowerCaseCodeFindsItsLines) {
  LinesApp app(kMixed);
  ASSERT_TRUE(app.openLines());
  ASSERT_TRUE(app.h->type("line-search", "us"));
  ASSERT_TRUE(app.h->waitFor([&] { return !app.h->isShown("line-row-1"); }));
  EXPECT_TRUE(app.h->isShown("line-row-4"));
  EXPECT_TRUE(app.h->isShown("line-row-5"));
  EXPECT_FALSE(app.h->isShown("line-row-3"));
  // The region is still "all"; the number counts what the search leaves, not the catalogue.
  EXPECT_EQ(app.h->text("line-filter-summary-all"), "All · 2");

  ASSERT_TRUE(app.h->type("line-search", "q"));
  ASSERT_TRUE(app.h->waitForShown("lines-empty"));
  ASSERT_TRUE(app.h->click("line-search-clear"));
  ASSERT_TRUE(app.h->waitForShown("line-row-1"));
}

TEST(LinesScreen, SecondaryTextOnlyWhenTheNameAddsSomething) {
  struct Case {
    CatalogueLine line;
    const char* primary;
    const char* secondary;  // "" = none shown
  };
  // A name is dropped when it is just VIP or SVIP with or without a number, when the country
  // already contains it, or when it equals the group's title; case and outer spaces do not matter.
  // VIPER stays because it merely begins like a VIP name, and Silver stays because the title at
  // level 300 is Gold. Without a country the name moves up to the first line and nothing is left
  // for the second.
  const Case cases[] = {
      {{"1", "VIP 2", "Japan", "jp", 100}, "Japan", ""},
      {{"2", "Osaka", "Japan", "jp", 100}, "Japan", "Osaka"},
      {{"3", "svip3", "Korea", "kr", 100}, "Korea", ""},
      {{"4", " VIP ", "Chile", "cl", 100}, "Chile", ""},
      {{"5", "VIPER", "Peru", "pe", 100}, "Peru", "VIPER"},
      {{"6", "kingdom", "United Kingdom", "gb", 100}, "United Kingdom", ""},
      {{"7", "Sydney", "", "au", 100}, "Sydney", ""},
      {{"8", "Gold", "Brazil", "br", 300}, "Brazil", ""},  // the group's own title
      {{"9", "Silver", "Brazil", "br", 300}, "Brazil", "Silver"},
  };
  std::vector<CatalogueLine> catalogue;
  for (const auto& c : cases) catalogue.push_back(c.line);
  // One app can serve all the cases because their ids differ. The window is tall so that the nine
  // rows fit into it together.
  LinesApp app(catalogue, {800, 1600});
  ASSERT_TRUE(app.openLines());
  for (const auto& c : cases) {
    const QString id = qs(c.line.id);
    ASSERT_TRUE(app.h->waitForShown("line-title-" + id)) << c.line.name;
    EXPECT_EQ(app.h->text("line-title-" + id), qs(c.primary)) << c.line.name;
    // An empty expected text means that the item must be hidden, not shown blank.
    EXPECT_EQ(app.h->isShown("line-subtitle-" + id), *c.secondary != 0) << c.line.name;
    if (*c.secondary) {
      EXPECT_EQ(app.h->text("line-subtitle-" + id), qs(c.secondary));
    }
  }
}

TEST(LinesScreen, SwitchingWhileConnectedAsksFirst) {
  struct Case {
    const char* answer;
    bool switched;
  };
  const Case cases[] = {{"cancel", false}, {"confirm", true}};
  for (const auto& c : cases) {
    LinesApp app(kMixed, {800, 1000});
    ASSERT_TRUE(app.openLines());
    // The starting line is set on the provider, so no message from an earlier choice is there to
    // be taken for the result of the switch.
    app.graph().controller(lineProvider)->set(Line{"2", "Osaka", "Japan", "JP", 100});
    app.engine->publish(TunnelState{TunnelPhase::connected});
    ASSERT_TRUE(app.h->waitFor([&] { return app.phase() == TunnelPhase::connected; }));
    // The click has to wait until the page knows of both the tunnel and the selected line, or it
    // could be handled as a choice made while disconnected.
    ASSERT_TRUE(app.h->waitFor([&] {
      auto* flag = app.h->find("line-row-2");
      return flag && app.h->find("line-row-2")->property("selected").toBool();
    }));

    ASSERT_TRUE(app.h->click("select-line-3")) << c.answer;
    ASSERT_TRUE(app.press(qs(c.answer))) << c.answer;
    if (c.switched) {
      ASSERT_TRUE(app.h->waitFor([&] { return app.messageKey() == "selected"; })) << c.answer;
      EXPECT_EQ(app.selectedLine()->id, "3");
      // The tunnel was put up by publishing a state, not by a connect call, so both counters start
      // at zero and show the switch alone: one disconnect and one connect.
      EXPECT_EQ(app.engine->disconnects, 1);
      EXPECT_EQ(app.engine->connects.size(), 1u) << "the switch reconnects";
    } else {
      // After a cancel nothing is expected to change, so a wrong disconnect gets 300 ms to show
      // itself.
      app.h->waitFor([] { return false; }, 300);
      EXPECT_EQ(app.selectedLine()->id, "2") << "declining keeps the old line";
      EXPECT_EQ(app.engine->disconnects, 0);
      EXPECT_EQ(app.phase(), TunnelPhase::connected);
      EXPECT_TRUE(app.h->find("line-row-2")->property("selected").toBool());
    }
  }
}

// Switching to a line the account may not use while connected: the membership prompt comes
// before anything is torn down, and whatever the answer the tunnel stays up on the old line.
TEST(LinesScreen, ALockedLineWhileConnectedPromptsFirstAndKeepsTheTunnel) {
  struct Case {
    const char* answer;
    const char* location;
  };
  // Both answers to the membership prompt must leave the tunnel alone; they differ just in the
  // page the user ends on.
  const Case cases[] = {{"cancel", "/lines"}, {"viewMembership", "/membership"}};
  for (const auto& c : cases) {
    LinesApp app(kMixed, {800, 1000});
    ASSERT_TRUE(app.openLines());
    app.graph().controller(lineProvider)->set(Line{"2", "Osaka", "Japan", "JP", 100});
    app.engine->publish(TunnelState{TunnelPhase::connected});
    ASSERT_TRUE(app.h->waitFor([&] { return app.phase() == TunnelPhase::connected; }));
    // The refusal is set up after the page has loaded and the tunnel is up, so it meets the node
    // request made for the switch and not an earlier one.
    app.service->fail("/api/node_list", 40043, "Members only");

    ASSERT_TRUE(app.h->click("select-line-5")) << c.answer;
    ASSERT_TRUE(app.press("confirm")) << c.answer;
    ASSERT_TRUE(
        app.h->waitFor([&] { return app.findInWindow("membership-access-text") != nullptr; }));
    EXPECT_EQ(app.findInWindow("membership-access-text")->property("text").toString(),
              "Members only");
    EXPECT_EQ(app.engine->disconnects, 0) << c.answer << ": nothing goes before the prompt";
    ASSERT_TRUE(app.press(qs(c.answer))) << c.answer;
    // Waits for the route and for the prompt to be gone, since on cancel the route is right from
    // the start and would prove nothing by itself.
    ASSERT_TRUE(app.h->waitFor([&] {
      return app.router()->state().location == c.location &&
             !app.findInWindow("membership-access-text");
    })) << c.answer;
    EXPECT_EQ(app.phase(), TunnelPhase::connected) << c.answer;
    EXPECT_EQ(app.engine->disconnects, 0) << c.answer;
    // The tunnel came from a published state, so a single connect call would already mean that the
    // switch had gone ahead.
    EXPECT_TRUE(app.engine->connects.empty()) << c.answer;
    ASSERT_TRUE(app.selectedLine().has_value()) << c.answer;
    EXPECT_EQ(app.selectedLine()->id, "2") << c.answer << ": the old line stays selected";
    // The selected row can be checked just after a cancel, as the other answer has left the lines
    // page.
    if (QLatin1String(c.answer) == QLatin1String("viewMembership")) {
      const auto entry = app.graph().read(membershipEntryProvider);
      ASSERT_TRUE(entry.has_value());
      EXPECT_EQ(entry->level, 400);
    } else {
      EXPECT_TRUE(app.h->find("line-row-2")->property("selected").toBool());
    }
  }
}

TEST(LinesScreen, ChoosingWhileDisconnectedSelectsAtOnce) {
  LinesApp app(kMixed);
  ASSERT_TRUE(app.openLines());
  // With no line selected the automatic choice carries the check mark; once a line is picked, the
  // forward mark takes its place.
  EXPECT_TRUE(app.h->isShown("line-auto-check"));
  ASSERT_TRUE(app.h->click("select-line-2"));
  ASSERT_TRUE(app.h->waitFor([&] { return app.selectedLine().has_value(); }));
  EXPECT_EQ(app.selectedLine()->id, "2");
  EXPECT_TRUE(app.h->waitFor([&] { return app.messageKey() == "selected"; }));
  EXPECT_TRUE(app.h->waitForShown("line-auto-forward"));
  // Choosing a line while disconnected changes the selection and must not bring up the tunnel.
  EXPECT_EQ(app.engine->connects.size(), 0u);

  ASSERT_TRUE(app.h->click("line-auto-select"));
  // The automatic choice is stored as no line at all, so the selection becomes empty again.
  ASSERT_TRUE(app.h->waitFor([&] { return !app.selectedLine().has_value(); }));
}

TEST(LinesScreen, LayoutIsPickedAndRemembered) {
  // The callback fills the preferences before the client is built, so the page opens in the stored
  // layout instead of switching to it.
  LinesApp app(kMixed, {400, 740}, [](MemoryPreferences& p) {
    p.setString(QStringLiteral("lines.layout"), QStringLiteral("compact"));
  });
  ASSERT_TRUE(app.openLines());
  ASSERT_TRUE(app.h->isShown("line-row-1"));
  ASSERT_TRUE(app.h->click("line-layout-menu"));
  ASSERT_TRUE(app.h->waitFor([&] { return app.findInWindow("line-layout-compact") != nullptr; }));
  EXPECT_TRUE(app.findInWindow("line-layout-compact")->property("current").toBool());
  ASSERT_TRUE(app.press("line-layout-cards"));
  ASSERT_TRUE(app.h->waitForShown("line-card-1"));
  EXPECT_FALSE(app.h->isShown("line-row-1"));
  // The choice has to reach the stored preferences too; the cards on screen would not show whether
  // it outlives a restart.
  EXPECT_EQ(app.prefs->getString(QStringLiteral("lines.layout")), QStringLiteral("cards"));
}

// Review pictures of the screen in its three layouts, when VELMORA_SHOTS_DIR names a folder.
TEST(LinesScreen, Screenshots) {
  if (qEnvironmentVariable("VELMORA_SHOTS_DIR").isEmpty())
    GTEST_SKIP() << "VELMORA_SHOTS_DIR unset";
  // The lines cover the special rows: a name that adds nothing to its country, a country equal to
  // its line's name, and a line with neither country nor code.
  std::vector<CatalogueLine> catalogue = {{"1", "Tokyo", "Japan", "jp", 50},
                                          {"2", "VIP 1", "Japan", "jp", 100},
                                          {"3", "Osaka", "Japan", "jp", 100},
                                          {"4", "Singapore", "Singapore", "sg", 100},
                                          {"5", "Los Angeles", "United States", "us", 100},
                                          {"6", "Hong Kong", "Hong Kong", "hk", 200},
                                          {"7", "Frankfurt", "Germany", "de", 200},
                                          {"8", "Relay", "", "", 200}};
  for (const char* layout : {"comfortable", "compact", "cards"}) {
    LinesApp app(catalogue, {400, 740}, [layout](MemoryPreferences& p) {
      p.setString(QStringLiteral("lines.layout"), QString::fromLatin1(layout));
    });
    ASSERT_TRUE(app.openLines());
    app.graph().controller(lineProvider)->set(Line{"3", "Osaka", "Japan", "JP", 100});
    ASSERT_TRUE(app.h->waitFor([&] { return app.probe.ids().size() == 3; }));
    app.probe.answer(qs("1"), LatencyReading::measuredIn(38));
    app.probe.answer(qs("2"), LatencyReading::of(LatencyStatus::locked));
    app.probe.answer(qs("3"), LatencyReading::measuredIn(124));
    app.probe.answer(qs("4"), LatencyReading::of(LatencyStatus::failed));
    app.probe.answer(qs("5"), LatencyReading::of(LatencyStatus::pending));
    app.h->waitFor([] { return false; }, 500);
    const QString base = QStringLiteral("lines-") + QString::fromLatin1(layout);
    app.h->saveReviewShot(base);
    QQuickItem* body = app.h->find("lines-body");
    ASSERT_NE(body, nullptr);
    // Scroll positions are counted from the list's origin, which need not be zero.
    const qreal top = body->property("originY").toReal();
    body->setProperty("contentY", top + 420);
    app.h->waitFor([] { return false; }, 200);
    app.h->saveReviewShot(base + QStringLiteral("-scrolled"));
    body->setProperty("contentY", top);
    // Each layout also gives one extra picture of a different state: the region picker, the layout
    // picker or the empty search.
    if (std::string(layout) == "comfortable") {
      ASSERT_TRUE(app.h->click("line-region-menu"));
      app.h->waitFor([] { return false; }, 400);
      app.h->saveReviewShot(QStringLiteral("lines-region-picker"));
    } else if (std::string(layout) == "cards") {
      ASSERT_TRUE(app.h->click("line-layout-menu"));
      app.h->waitFor([] { return false; }, 400);
      app.h->saveReviewShot(QStringLiteral("lines-layout-picker"));
    } else {
      ASSERT_TRUE(app.h->type("line-search", "zz"));
      app.h->waitFor([] { return false; }, 300);
      app.h->saveReviewShot(QStringLiteral("lines-empty"));
    }
  }
  // The compact form beside the connection page.
  LinesApp wide(catalogue, {1100, 760});
  // The client stays on its home route here, because the split view is the subject; openLines
  // would replace it with the tab.
  ASSERT_TRUE(wide.h->waitForShown("line-toolbar", 15000));
  wide.probe.answerAll([](const QString&) { return LatencyReading::measuredIn(57); });
  wide.h->waitFor([] { return false; }, 500);
  wide.h->saveReviewShot(QStringLiteral("lines-split"));

  LinesApp dark(catalogue, {400, 740}, [](MemoryPreferences& p) {
    p.setString(QStringLiteral("theme"), QStringLiteral("dark"));
    p.setString(QStringLiteral("lines.layout"), QStringLiteral("cards"));
  });
  ASSERT_TRUE(dark.openLines());
  dark.graph().controller(lineProvider)->set(Line{"1", "Tokyo", "Japan", "JP", 50});
  // The answer is chosen by id, so the dark picture shows a locked badge among the measured ones.
  dark.probe.answerAll([](const QString& id) {
    return id == "2" ? LatencyReading::of(LatencyStatus::locked) : LatencyReading::measuredIn(64);
  });
  dark.h->waitFor([] { return false; }, 500);
  dark.h->saveReviewShot(QStringLiteral("lines-dark"));
}
