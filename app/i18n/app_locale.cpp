/*
 * Maps the supported locales to their names and finds the supported locale that suits a language
 * tag. parseLanguageTag() normalises the case and separators, and resolveLocaleTag() compares the
 * result with languageOf() and countryOf(), so those two define what can match.
 */
#include "i18n/app_locale.h"

#include <QStringList>

namespace velmora::i18n {

QString languageOf(AppLocale locale) {
  return locale == AppLocale::en ? QStringLiteral("en") : QStringLiteral("zh");
}

QString countryOf(AppLocale locale) {
  switch (locale) {
    case AppLocale::zhCn:
      return QStringLiteral("CN");
    case AppLocale::zhTw:
      return QStringLiteral("TW");
    case AppLocale::en:
      break;
  }
  // The empty country of en makes languageTag() and qtLocaleName() leave out the separator too.
  return {};
}

QString languageTag(AppLocale locale) {
  const QString country = countryOf(locale);
  return country.isEmpty() ? languageOf(locale) : languageOf(locale) + u'-' + country;
}

QString displayName(AppLocale locale) {
  switch (locale) {
    case AppLocale::zhCn:
      return QStringLiteral("简体中文");
    case AppLocale::zhTw:
      return QStringLiteral("繁體中文");
    case AppLocale::en:
      break;
  }
  return QStringLiteral("English");
}

QString qtLocaleName(AppLocale locale) {
  const QString country = countryOf(locale);
  return country.isEmpty() ? languageOf(locale) : languageOf(locale) + u'_' + country;
}

namespace {

// Accepts ASCII letters only, unlike QChar::isLetter(), and is true for empty text; callers check
// the length themselves.
bool allLetters(QStringView s) {
  for (QChar c : s) {
    if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'))) return false;
  }
  return true;
}

bool allDigits(QStringView s) {
  for (QChar c : s) {
    if (c < u'0' || c > u'9') return false;
  }
  return true;
}

bool allAlnum(QStringView s) {
  for (QChar c : s) {
    if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<LanguageTag> parseLanguageTag(QStringView tag) {
  QString text = tag.trimmed().toString();
  text.replace(u'_', u'-');
  const QStringList parts = text.split(u'-');
  if (parts.isEmpty()) return std::nullopt;

  const QString& language = parts.front();
  // Empty text splits into one empty part and fails here. Four letters are refused because that is
  // the length of a script, so "Hant-TW" yields nothing.
  if (language.size() < 2 || language.size() > 8 || language.size() == 4 || !allLetters(language)) {
    return std::nullopt;
  }
  LanguageTag result{language.toLower(), {}, {}};

  // i points at the first part not yet used. Script and country are optional but ordered:
  // "zh_hant_tw" gives "zh", "Hant" and "TW".
  qsizetype i = 1;
  if (i < parts.size() && parts[i].size() == 4 && allLetters(parts[i])) {
    result.script = parts[i].left(1).toUpper() + parts[i].mid(1).toLower();
    ++i;
  }
  // A region is two letters or three digits, such as "419".
  if (i < parts.size() && ((parts[i].size() == 2 && allLetters(parts[i])) ||
                           (parts[i].size() == 3 && allDigits(parts[i])))) {
    result.country = parts[i].toUpper();
    ++i;
  }
  // Variants and extensions carry nothing for the choice, but they must still be well formed.
  for (; i < parts.size(); ++i) {
    // A trailing separator leaves an empty part, so "en-" is refused as a whole.
    if (parts[i].isEmpty() || parts[i].size() > 8 || !allAlnum(parts[i])) return std::nullopt;
  }
  return result;
}

// Tries an exact match, then the language, then the country, then the base. "en-GB" gives en as
// the only locale of its language, "zh-Hant-TW" gives zhTw by its country among two, and "fr-TW"
// gives zhTw by country alone.
AppLocale resolveLocaleTag(QStringView tag) {
  const std::optional<LanguageTag> parsed = parseLanguageTag(tag);
  if (!parsed) return kBaseLocale;

  // None of the supported locales names a script.
  for (AppLocale locale : kSupportedLocales) {
    if (languageOf(locale) == parsed->language && parsed->script.isEmpty() &&
        countryOf(locale) == parsed->country) {
      return locale;
    }
  }

  std::optional<AppLocale> firstSameLanguage;
  int sameLanguage = 0;
  for (AppLocale locale : kSupportedLocales) {
    if (languageOf(locale) != parsed->language) continue;
    ++sameLanguage;
    if (!firstSameLanguage) firstSameLanguage = locale;
  }
  if (sameLanguage == 1) return *firstSameLanguage;
  if (sameLanguage > 1) {
    for (AppLocale locale : kSupportedLocales) {
      if (languageOf(locale) == parsed->language && !parsed->country.isEmpty() &&
          countryOf(locale) == parsed->country) {
        return locale;
      }
    }
    // The order of kSupportedLocales decides here: "zh" and "zh-SG" both give zhCn.
    return *firstSameLanguage;
  }

  // The country must not be empty, or a plain "fr" would match en, whose country is empty as well.
  if (!parsed->country.isEmpty()) {
    for (AppLocale locale : kSupportedLocales) {
      if (countryOf(locale) == parsed->country) return locale;
    }
  }
  return kBaseLocale;
}

AppLocale resolvePreferredLanguages(const QStringList& languages) {
  return languages.isEmpty() ? kBaseLocale : resolveLocaleTag(languages.front());
}

}  // namespace velmora::i18n
