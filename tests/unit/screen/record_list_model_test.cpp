// The record list model: rows by role name; a replacement keeps the rows both lists begin with
// (only the tail is removed and inserted, a list with a new first row is reset) and does nothing
// without a change; a one-row update keeps every delegate (only that row announced).
#include <gtest/gtest.h>

#include <QtTest/QSignalSpy>

#include "screen/record_list_model.h"

namespace velmora {
namespace {

QVariantMap rowOf(const char* name, int badge) {
  return {{QStringLiteral("name"), QString::fromLatin1(name)}, {QStringLiteral("badge"), badge}};
}

TEST(RecordListModel, ResetsOnlyOnAChangeAndUpdatesOneRowInPlace) {
  RecordListModel model({QStringLiteral("name"), QStringLiteral("badge")}, nullptr);
  QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
  QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
  QSignalSpy counts(&model, &RecordListModel::countChanged);

  model.setRows({rowOf("orders", 0), rowOf("notices", 0)});
  model.setRows({rowOf("orders", 0), rowOf("notices", 0)});
  EXPECT_EQ(resets.count(), 1);
  EXPECT_EQ(counts.count(), 1);
  const int badge = model.roleNames().key("badge");
  EXPECT_EQ(model.data(model.index(1), badge).toInt(), 0);
  EXPECT_FALSE(model.data(model.index(1), Qt::UserRole + 9).isValid());

  model.setRow(1, rowOf("notices", 3));
  model.setRow(1, rowOf("notices", 3));  // unchanged: nothing announced
  model.setRow(2, rowOf("beyond", 1));   // no such row: ignored
  EXPECT_EQ(resets.count(), 1);
  ASSERT_EQ(changes.count(), 1);
  EXPECT_EQ(changes.at(0).at(0).value<QModelIndex>().row(), 1);
  EXPECT_EQ(changes.at(0).at(1).value<QModelIndex>().row(), 1);
  EXPECT_EQ(model.data(model.index(1), badge).toInt(), 3);
  EXPECT_EQ(model.count(), 2);
  EXPECT_EQ(model.get(1).value(QStringLiteral("name")).toString(), QStringLiteral("notices"));
}

// What views hear of each replacement, starting from pages a, b.
TEST(RecordListModel, AReplacementTouchesOnlyWhatFollowsTheCommonStart) {
  const struct {
    const char* name;
    std::vector<const char*> next;
    const char* heard;  // "reset", or removed/inserted row ranges
  } cases[] = {
      {"push", {"a", "b", "c"}, "inserted 2-2"},
      {"pop", {"a"}, "removed 1-1"},
      {"replace the top", {"a", "x"}, "removed 1-1 inserted 1-1"},
      {"new first page", {"x", "b"}, "reset"},
      {"unchanged", {"a", "b"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordListModel model({QStringLiteral("name")}, nullptr);
    model.setRows({rowOf("a", 0), rowOf("b", 0)});
    QStringList heard;
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { heard << "reset"; });
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved,
                     [&](const QModelIndex&, int first, int last) {
                       heard << QStringLiteral("removed %1-%2").arg(first).arg(last);
                     });
    QObject::connect(&model, &QAbstractItemModel::rowsInserted,
                     [&](const QModelIndex&, int first, int last) {
                       heard << QStringLiteral("inserted %1-%2").arg(first).arg(last);
                     });
    std::vector<QVariantMap> next;
    for (const char* n : c.next) next.push_back(rowOf(n, 0));
    model.setRows(next);
    EXPECT_EQ(heard.join(' '), QString::fromLatin1(c.heard));
    ASSERT_EQ(model.count(), static_cast<int>(c.next.size()));
    for (size_t i = 0; i < c.next.size(); ++i) {
      EXPECT_EQ(model.get(static_cast<int>(i)).value(QStringLiteral("name")).toString(),
                QString::fromLatin1(c.next[i]));
    }
  }
}

}  // namespace
}  // namespace velmora
