#pragma once

#include <QtCore/QAbstractListModel>
#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QVariant>
#include <vector>

namespace velmora {

// Rows of named values for a Repeater: the role names are fixed at construction, each row gives
// a value per role. Rows are replaced whole; a change that keeps the row count only announces
// dataChanged, so delegates (and their animations) stay.
class MembershipRowsModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  MembershipRowsModel(QList<QByteArray> roles, QObject* parent);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return static_cast<int>(rows_.size()); }

  void setRows(std::vector<QVariantList> rows);
  // The value of a role in a row, for tests and for QML lookups by position.
  Q_INVOKABLE QVariant value(int row, const QString& role) const;

 signals:
  void countChanged();

 private:
  QList<QByteArray> roles_;
  std::vector<QVariantList> rows_;
};

}  // namespace velmora
