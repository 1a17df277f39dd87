/*
 * Holds rows of maps for QML and reports each edit through the matching model signals, so a view
 * rebuilds no more than it must. The stored rows change between each begin and end call, as
 * QAbstractItemModel requires. Replacing the whole list first measures how much of its start is
 * unchanged, and a bad row or role yields an empty value.
 */
#include "screen/record_list_model.h"

namespace velmora {

RecordListModel::RecordListModel(QStringList roles, QObject* parent)
    : QAbstractListModel(parent), roles_(std::move(roles)) {}

int RecordListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count();
}

QVariant RecordListModel::data(const QModelIndex& index, int role) const {
  const int row = index.row();
  // Undoes the numbering in roleNames: Qt::UserRole + 1 is roles_[0]. Built-in roles such as
  // Qt::DisplayRole come out negative and get an empty value.
  const int r = role - Qt::UserRole - 1;
  if (row < 0 || row >= count() || r < 0 || r >= roles_.size()) return {};
  return rows_[static_cast<size_t>(row)].value(roles_[r]);
}

QHash<int, QByteArray> RecordListModel::roleNames() const {
  QHash<int, QByteArray> names;
  for (int i = 0; i < roles_.size(); ++i) names[Qt::UserRole + 1 + i] = roles_[i].toUtf8();
  return names;
}

void RecordListModel::setRows(std::vector<QVariantMap> rows) {
  if (rows == rows_) return;
  // Old A B C and new A B D E give keep = 2: row 2 is removed, then rows 2 to 3 are inserted.
  size_t keep = 0;
  while (keep < rows.size() && keep < rows_.size() && rows[keep] == rows_[keep]) ++keep;
  if (keep == 0) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
    emit countChanged();
    return;
  }
  // The rows both lists begin with keep their delegates: only the tail goes and comes.
  if (rows_.size() > keep) {
    beginRemoveRows({}, static_cast<int>(keep), count() - 1);
    rows_.resize(keep);
    endRemoveRows();
  }
  if (rows.size() > keep) {
    beginInsertRows({}, static_cast<int>(keep), static_cast<int>(rows.size()) - 1);
    for (size_t i = keep; i < rows.size(); ++i) rows_.push_back(std::move(rows[i]));
    endInsertRows();
  }
  emit countChanged();
}

void RecordListModel::setRow(int row, QVariantMap values) {
  if (row < 0 || row >= count() || rows_[static_cast<size_t>(row)] == values) return;
  rows_[static_cast<size_t>(row)] = std::move(values);
  emit dataChanged(index(row), index(row));
}

void RecordListModel::append(std::vector<QVariantMap> rows) {
  if (rows.empty()) return;
  // The last index is inclusive: 2 rows added to 3 are announced as 3 to 4.
  beginInsertRows({}, count(), count() + static_cast<int>(rows.size()) - 1);
  for (auto& r : rows) rows_.push_back(std::move(r));
  endInsertRows();
  emit countChanged();
}

QVariantMap RecordListModel::get(int row) const {
  if (row < 0 || row >= count()) return {};
  return rows_[static_cast<size_t>(row)];
}

}  // namespace velmora
