/*
 * Resolves a key against the current locale's table at each call, caching nothing.
 */
#include "i18n/tr.h"

#include "i18n/translations.h"

namespace velmora {

QString tr(const QString& key) {
  return i18n::Translations::of(i18n::currentLocale()).find(key).value_or(key);
}

QString tr(const QObject* /*context*/, const QString& key) { return tr(key); }

}  // namespace velmora
