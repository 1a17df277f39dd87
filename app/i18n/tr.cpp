#include "i18n/tr.h"

#include "i18n/translations.h"

namespace velmora {

QString tr(const QString& key) {
  const auto& table = i18n::Translations::of(i18n::currentLocale());
  std::optional<QString> text =
      key.startsWith(u"ui.") ? table.lookup(key) : table.text(i18n::kUiGroup, key);
  return text ? *text : key;
}

QString tr(const QObject* /*context*/, const QString& key) { return tr(key); }

}  // namespace velmora
