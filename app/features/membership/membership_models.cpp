/*
 * Maps role numbers to value columns: a role is Qt::UserRole plus the position of its name in the
 * constructor's list, and that position also picks the value in a row.
 */
#include "features/membership/membership_models.h"

namespace velmora {

MembershipRowsModel::MembershipRowsModel(QList<QByteArray> roles, QObject* parent)
    : QAbstractListModel(parent), roles_(std::move(roles)) {}

int MembershipRowsModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count();
}

QVariant MembershipRowsModel::data(const QModelIndex& index, int role) const {
  const int column = role - Qt::UserRole;
  if (!index.isValid() || index.row() >= count() || column < 0 || column >= roles_.size()) {
    return {};
  }
  // QList::value checks bounds, so a row shorter than the role list yields an invalid QVariant.
  return rows_[index.row()].value(column);
}

QHash<int, QByteArray> MembershipRowsModel::roleNames() const {
  QHash<int, QByteArray> names;
  for (int i = 0; i < roles_.size(); ++i) names.insert(Qt::UserRole + i, roles_[i]);
  return names;
}

// Equal rows announce nothing. Going from 2 rows to 3 resets the model, and countChanged follows
// once the new rows are in place.
void MembershipRowsModel::setRows(std::vector<QVariantList> rows) {
  if (rows == rows_) return;
  if (rows.size() == rows_.size()) {
    rows_ = std::move(rows);
    if (!rows_.empty()) emit dataChanged(index(0), index(count() - 1));
    return;
  }
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
  emit countChanged();
}

QVariant MembershipRowsModel::value(int row, const QString& role) const {
  const int column = roles_.indexOf(role.toUtf8());
  if (row < 0 || row >= count() || column < 0) return {};
  return rows_[row].value(column);
}

}  // namespace velmora
