#pragma once

// The keyed text tables, one per supported locale, and the process-wide current locale.
//
// A table holds named groups (today only "ui") of key -> text. Two lookups:
//  - group lookup (`text("ui", key)`): that locale's own text, nothing when the key is missing;
//  - dotted lookup (`lookup("ui.key")`): the same, but a locale other than the base falls back to
//    the base locale's text; the base gives nothing for a key it does not hold.
// The tables ship as JSON in the Qt resources (":/velmora/i18n/texts/<qt locale name>.json") and
// are read when a locale is first used.

#include "i18n/app_locale.h"

#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace velmora::i18n {

inline constexpr QStringView kUiGroup = u"ui";

class Translations {
 public:
  // The shipped table of a locale; built once, on first use, and kept for the process.
  static const Translations& of(AppLocale locale);

  // A table from a JSON document {"group": {"key": "text", ...}, ...}. `base` (not owned) is the
  // fallback of the dotted lookup; null for the base table itself.
  Translations(AppLocale locale, const QJsonObject& document, const Translations* base);

  AppLocale locale() const { return locale_; }
  std::optional<QString> text(QStringView group, QStringView key) const;
  std::optional<QString> lookup(QStringView dottedKey) const;
  // Keys of one group, sorted.
  QStringList keys(QStringView group) const;
  // The lookup behind tr() and qsTr(): a dotted key through lookup(), a plain one in "ui".
  std::optional<QString> find(QStringView key) const;

 private:
  AppLocale locale_;
  QHash<QString, QHash<QString, QString>> groups_;
  const Translations* base_;
};

// The locale whose texts `velmora::tr` and `qsTr` return. Changed only through LocaleController,
// which also refreshes the visible texts.
AppLocale currentLocale();

namespace detail {
void setCurrentLocale(AppLocale locale);
}

}  // namespace velmora::i18n
