#pragma once

// Operations of this module's view models, run from a task.

#include <QtCore/QObject>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include "screen/operation.h"

namespace velmora::security {

// Ends with task: success, or the failure's key.
Operation* operationOf(QObject* owner, QCoro::Task<void> task);
// Already failed with key (answered later, as every operation).
Operation* failedOperation(QObject* owner, const QString& key);

}  // namespace velmora::security
