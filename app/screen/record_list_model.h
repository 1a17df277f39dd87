#pragma once

// The one list model behind the screens' QML lists: each row is a map whose keys are the model's
// roles.

#include <QtQml/qqmlregistration.h>
#include <QtCore/QAbstractListModel>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>
#include <vector>

namespace velmora {

class RecordListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("view models own their lists")
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  RecordListModel(QStringList roles, QObject* parent);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return static_cast<int>(rows_.size()); }
  // Replaces every row. The rows the old and new lists begin with stay as they are (with their
  // delegates: a page under the one pushed, the first page of a longer list); the rest is removed
  // and inserted. Nothing happens when nothing changed.
  void setRows(std::vector<QVariantMap> rows);
  // Replaces one row in place: its delegate stays (with its scroll place and animations).
  void setRow(int row, QVariantMap values);
  // Adds rows at the end.
  void append(std::vector<QVariantMap> rows);
  Q_INVOKABLE QVariantMap get(int row) const;

 signals:
  void countChanged();

 private:
  QStringList roles_;
  std::vector<QVariantMap> rows_;
};

}  // namespace velmora
