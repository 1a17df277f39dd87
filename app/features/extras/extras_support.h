#pragma once

// What the extras view models share: the {loading, error, data} value AsyncPanel presents, and
// the record list model their lists use.

#include <QtCore/QPointer>
#include <QtCore/QVariantMap>
#include <exception>
#include <functional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/util/graph.h"
#include "screen/operation.h"
#include "screen/record_list_model.h"
#include "screen/view_model_support.h"

namespace velmora {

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
