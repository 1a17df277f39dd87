// The record list model: rows by role name, a whole replacement resets only on a change, and a
// one-row update keeps every delegate (no reset, only that row announced).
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

}  // namespace
}  // namespace velmora
