/*
 * Finds the graph behind a QML object and reduces a failed operation's exception to a message key.
 */
#include "screen/view_model_support.h"

#include "core/models/api_failure.h"
#include "screen/app_context.h"

namespace velmora {

Graph* graphOf(const QObject* object) {
  auto* context = AppContext::of(object);
  return context ? &context->graph() : nullptr;
}

QString failureKey(std::exception_ptr failure) {
  if (!failure) return QString::fromLatin1("requestFailed");
  try {
    // An exception_ptr reveals its type only when rethrown, so the catch clauses do the sorting.
    std::rethrow_exception(failure);
  } catch (const ApiFailure& f) {
    return f.key.isEmpty() ? QString::fromLatin1("requestFailed") : f.key;
  } catch (...) {
    return QString::fromLatin1("requestFailed");
  }
}

}  // namespace velmora
