// The lines screen's list models on their own: what the groups hold for a region and a search,
// and which rows a latency reading touches.

#include <gtest/gtest.h>

#include <QtTest/QAbstractItemModelTester>
#include <QtTest/QSignalSpy>
#include <memory>
#include <vector>

#include "features/lines/line_models.h"

using namespace velmora;

namespace {

// Fills only the fields these tests need; the others keep their defaults.
Line line(const char* id, const char* name, const char* country, const char* iso, int group) {
  Line l;
  l.id = QString::fromUtf8(id);
  l.name = QString::fromUtf8(name);
  l.country = QString::fromUtf8(country);
  l.iso = QString::fromUtf8(iso);
  l.group = group;
  return l;
}

const std::vector<Line>& catalogue() {
  static const std::vector<Line> lines = {line("1", "Free", "Japan", "JP", 50),
                                          line("2", "Osaka", "Japan", "JP", 100),
                                          line("3", "Singapore", "Singapore", "SG", 100),
                                          line("4", "Dallas", "United States", "US", 100),
                                          line("5", "Seattle", "United States", "US", 200)};
  return lines;
}

// A plain copy of one group, so that a whole model can be compared with a literal list.
struct ShownGroup {
  qint64 level;
  QString title;
  std::vector<QString> ids;
  bool operator==(const ShownGroup&) const = default;
};

// Lets gtest print a mismatch readably, for example 50 "Free" [ 1 ].
std::ostream& operator<<(std::ostream& os, const ShownGroup& g) {
  os << g.level << " \"" << g.title.toStdString() << "\" [";
  for (const QString& id : g.ids) os << ' ' << id.toStdString();
  return os << " ]";
}

// Reads the model through its roles, as a view would, and on the way checks that the roles agree
// with the direct accessors tilesAt() and rowCount().
std::vector<ShownGroup> shown(const LineGroupListModel& model) {
  std::vector<ShownGroup> out;
  for (int row = 0; row < model.rowCount(); ++row) {
    const QModelIndex at = model.index(row);
    ShownGroup g{model.data(at, LineGroupListModel::LevelRole).toLongLong(),
                 model.data(at, LineGroupListModel::TitleRole).toString(),
                 {}};
    auto* tiles = qobject_cast<LineTileListModel*>(
        model.data(at, LineGroupListModel::TilesRole).value<QObject*>());
    EXPECT_EQ(tiles, model.tilesAt(row));
    // A group without tiles ends the reading, so the shortened result fails the caller's
    // comparison too instead of crashing here.
    if (!tiles) return out;
    EXPECT_EQ(model.data(at, LineGroupListModel::CountRole).toInt(), tiles->rowCount());
    for (int i = 0; i < tiles->rowCount(); ++i) {
      g.ids.push_back(tiles->data(tiles->index(i), LineTileListModel::LineIdRole).toString());
    }
    out.push_back(g);
  }
  return out;
}

}  // namespace

// One model runs through all cases, so show() must fully replace what the case before left behind,
// also when the result is empty.
TEST(LineGroupModel, ShowsTheLinesOfTheRegionAndSearchByLevel) {
  struct Case {
    const char* what;
    const char* region;
    const char* search;
    std::vector<ShownGroup> expected;
  };
  const Case cases[] = {
      {"everything",
       "",
       "",
       {{50, "Free", {"1"}}, {100, "Osaka", {"2", "3", "4"}}, {200, "Seattle", {"5"}}}},
      {"one region", "US", "", {{100, "Osaka", {"4"}}, {200, "Seattle", {"5"}}}},
      // The title comes from the whole level, also from lines the search leaves out.
      {"a name", "", "singapore", {{100, "Osaka", {"3"}}}},
      {"a code", "", "us", {{100, "Osaka", {"4"}}, {200, "Seattle", {"5"}}}},
      {"region and search", "JP", "free", {{50, "Free", {"1"}}}},
      {"nothing matches", "", "zz", {}},
      {"the search outside the region", "JP", "dallas", {}},
  };
  LineGroupListModel model;
  // Stays attached for the whole test and aborts it as soon as a change breaks the rules of Qt's
  // item models.
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  for (const auto& c : cases) {
    model.show(catalogue(), QString::fromUtf8(c.region), QString::fromUtf8(c.search), {});
    for (int row = 0; row < model.rowCount(); ++row) {
      // Checks the tile model as it is constructed and goes away within the loop, so it is not
      // left attached when the next show() replaces the groups.
      QAbstractItemModelTester rows(model.tilesAt(row),
                                    QAbstractItemModelTester::FailureReportingMode::Fatal);
    }
    EXPECT_EQ(shown(model), c.expected) << c.what;
    // The total has to match the sum over the groups: for "everything" that is 1 + 3 + 1 = 5 lines
    // in 3 groups.
    int lines = 0;
    for (const auto& g : c.expected) lines += static_cast<int>(g.ids.size());
    EXPECT_EQ(model.lineCount(), lines) << c.what;
    EXPECT_EQ(model.count(), static_cast<int>(c.expected.size())) << c.what;
  }
  model.clear();
  EXPECT_EQ(model.rowCount(), 0);
}

TEST(LineGroupModel, TilesCarryTheirTextsAndReadings) {
  LineGroupListModel model;
  LatencyMap readings;
  readings[QStringLiteral("2")] = LatencyReading::measuredIn(42);
  readings[QStringLiteral("3")] = LatencyReading::of(LatencyStatus::locked);
  model.show(catalogue(), {}, {}, readings);
  LineTileListModel* level100 = model.tilesAt(1);
  ASSERT_NE(level100, nullptr);
  QAbstractItemModelTester tester(level100, QAbstractItemModelTester::FailureReportingMode::Fatal);
  const auto role = [&](int row, int r) { return level100->data(level100->index(row), r); };

  EXPECT_EQ(role(0, LineTileListModel::PrimaryRole).toString(), "Japan");
  EXPECT_EQ(role(0, LineTileListModel::SecondaryRole).toString(), "")
      << "the group's own title is not repeated";
  EXPECT_EQ(role(0, LineTileListModel::IsoRole).toString(), "JP");
  const QVariantMap measured = role(0, LineTileListModel::LatencyRole).toMap();
  EXPECT_EQ(measured.value("status").toString(), "measured");
  EXPECT_EQ(measured.value("ms").toInt(), 42);
  const QVariantMap locked = role(1, LineTileListModel::LatencyRole).toMap();
  EXPECT_EQ(locked.value("status").toString(), "locked");
  // Only a measured reading carries a time, so a view must look at the status before it uses "ms".
  EXPECT_FALSE(locked.contains("ms"));
  EXPECT_FALSE(role(2, LineTileListModel::LatencyRole).isValid()) << "no reading yet";
  EXPECT_EQ(level100->roleNames().value(LineTileListModel::LatencyRole), "latency");
}

// Every signal a model could send for a change, per model.
struct ModelSpies {
  // Counting starts with construction, so create it after the model has been filled, or the
  // signals of the first show() are counted as well.
  explicit ModelSpies(QAbstractItemModel* m)
      : dataChanged(m, &QAbstractItemModel::dataChanged),
        reset(m, &QAbstractItemModel::modelReset),
        layout(m, &QAbstractItemModel::layoutChanged),
        inserted(m, &QAbstractItemModel::rowsInserted),
        removed(m, &QAbstractItemModel::rowsRemoved),
        moved(m, &QAbstractItemModel::rowsMoved) {}
  // Signals that change rows or their order, as opposed to dataChanged, which leaves the rows in
  // place.
  int structural() const {
    return static_cast<int>(reset.count() + layout.count() + inserted.count() + removed.count() +
                            moved.count());
  }
  QSignalSpy dataChanged, reset, layout, inserted, removed, moved;
};

// A view should redraw one tile for one new reading, so the test watches the group model and each
// tile model separately.
TEST(LineGroupModel, AReadingChangesTheRowOfItsLineAlone) {
  LineGroupListModel model;
  LatencyMap readings;
  // Every line has a reading from the start, so the update below differs in a single entry.
  for (const Line& l : catalogue()) readings[l.id] = LatencyReading::of(LatencyStatus::measuring);
  model.show(catalogue(), {}, {}, readings);
  ASSERT_EQ(model.count(), 3);
  ModelSpies groups(&model);
  // Held by pointer because a QSignalSpy can be neither copied nor moved.
  std::vector<std::unique_ptr<ModelSpies>> tiles;
  for (int row = 0; row < model.count(); ++row) {
    tiles.push_back(std::make_unique<ModelSpies>(model.tilesAt(row)));
  }

  readings[QStringLiteral("3")] = LatencyReading::measuredIn(17);
  model.applyReadings(readings);
  EXPECT_EQ(groups.dataChanged.count() + groups.structural(), 0);
  for (std::size_t row = 0; row < tiles.size(); ++row) {
    EXPECT_EQ(tiles[row]->structural(), 0) << row;
    EXPECT_EQ(tiles[row]->dataChanged.count(), row == 1 ? 1 : 0) << row;
  }
  ASSERT_EQ(tiles[1]->dataChanged.count(), 1);
  const auto args = tiles[1]->dataChanged.at(0);
  EXPECT_EQ(args.at(0).toModelIndex().row(), 1);
  EXPECT_EQ(args.at(1).toModelIndex().row(), 1);
  // The signal must name the latency role alone, so that bindings to the other roles are not
  // evaluated again.
  EXPECT_EQ(args.at(2).value<QList<int>>(), QList<int>{LineTileListModel::LatencyRole});

  // The same readings again change nothing.
  model.applyReadings(readings);
  // Still the one signal from before: readings are compared with what the tile already holds, not
  // announced on each call.
  EXPECT_EQ(tiles[1]->dataChanged.count(), 1);
}
