#pragma once

// What the extras view models share: a list model with named roles and the {loading, error,
// data} value AsyncPanel presents.

#include <QtQml/qqmlregistration.h>
#include <QtCore/QAbstractListModel>
#include <QtCore/QPointer>
#include <QtCore/QVariantMap>
#include <exception>
#include <functional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/util/graph.h"
#include "screen/operation.h"
#include "screen/view_model_support.h"

namespace velmora {

// Rows of records for a QML list: each row is a map whose keys are the model's roles.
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
  // Replaces every row; rows already shown are reset only when something changed.
  void setRows(std::vector<QVariantMap> rows);
  // Adds rows at the end.
  void append(std::vector<QVariantMap> rows);
  Q_INVOKABLE QVariantMap get(int row) const;

 signals:
  void countChanged();

 private:
  QStringList roles_;
  std::vector<QVariantMap> rows_;
};

// An ApiFailure-like value for QML: {code, key}.
QVariantMap failureValue(std::exception_ptr failure);

// The value AsyncPanel presents. Data already shown stays while a reload runs.
template <class T, class Convert>
QVariantMap asyncMap(const AsyncValue<T>& v, Convert convert) {
  QVariantMap m;
  const bool showData = v.data.has_value() && !v.hasError();
  m[QStringLiteral("loading")] = v.isLoading() && !showData;
  m[QStringLiteral("error")] = v.hasError() ? QVariant(failureValue(v.error)) : QVariant();
  m[QStringLiteral("data")] = showData ? QVariant(convert(*v.data)) : QVariant();
  return m;
}

}  // namespace velmora
