/*
 * Turns a caught exception into the map QML reads, with code -1 for null or anything but an
 * ApiFailure.
 */
#include "features/extras/extras_support.h"

#include "core/models/api_failure.h"

namespace velmora {

QVariantMap failureValue(std::exception_ptr failure) {
  int code = -1;
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const ApiFailure& f) {
    code = f.code;
  } catch (...) {
  }
  return {{QStringLiteral("code"), code}, {QStringLiteral("key"), failureKey(failure)}};
}

}  // namespace velmora
