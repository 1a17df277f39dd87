#pragma once

// A time limit on a step that must fail, not fall back, when it runs too long.

#include <QtCore/QtGlobal>
#include <exception>
#include <memory>

#include <qcoro/qcorotask.h>

#include "core/util/clock.h"

namespace velmora {

// Runs op; fails with `timeout` when it has not finished after ms on the clock. A failure of op
// is passed on as it is; a late result of op is dropped.
QCoro::Task<void> withDeadline(std::shared_ptr<Clock> clock, QCoro::Task<void> op, qint64 ms,
                               std::exception_ptr timeout);

}  // namespace velmora
