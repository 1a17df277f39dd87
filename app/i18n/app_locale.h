#pragma once

// The supported interface languages and the resolution of language tags onto them.

#include <QString>
#include <QStringList>
#include <QStringView>

#include <array>
#include <optional>

namespace velmora::i18n {

// In this order: the base language first.
enum class AppLocale { zhCn, en, zhTw };

inline constexpr std::array<AppLocale, 3> kSupportedLocales{AppLocale::zhCn, AppLocale::en,
                                                            AppLocale::zhTw};
inline constexpr AppLocale kBaseLocale = AppLocale::zhCn;

QString languageOf(AppLocale locale);  // "zh", "en", "zh"
QString countryOf(AppLocale locale);   // "CN", "", "TW"
// "zh-CN", "en", "zh-TW": the form stored under the preference "locale".
QString languageTag(AppLocale locale);
// The name shown in the language picker, in the language itself.
QString displayName(AppLocale locale);
// Qt's own name for the locale ("zh_CN", "en", "zh_TW").
QString qtLocaleName(AppLocale locale);

struct LanguageTag {
  QString language;  // lower case
  QString script;    // title case, may be empty
  QString country;   // upper case, may be empty
};

// Accepts language[-Script][-REGION][-variant...] with "-" or "_" as separator, in any case.
// Returns nothing for text that is not such a tag.
std::optional<LanguageTag> parseLanguageTag(QStringView tag);

// Best supported locale for a tag; anything that does not parse yields the base locale.
AppLocale resolveLocaleTag(QStringView tag);

// Best supported locale for the first of the system's preferred languages (base when empty).
AppLocale resolvePreferredLanguages(const QStringList& languages);

}  // namespace velmora::i18n
