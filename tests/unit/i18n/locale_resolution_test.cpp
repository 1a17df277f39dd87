#include "i18n/app_locale.h"

#include <gtest/gtest.h>

namespace velmora::i18n {
namespace {

TEST(LocaleResolution, ResolvesTagsToSupportedLocales) {
  struct Case {
    const char* tag;
    AppLocale expected;
  };
  const Case cases[] = {
      // Exact matches.
      {"zh-CN", AppLocale::zhCn},
      {"en", AppLocale::en},
      {"zh-TW", AppLocale::zhTw},
      // Separator and case variants, as stored by other tools or taken from the environment.
      {"zh_TW", AppLocale::zhTw},
      {"ZH-tw", AppLocale::zhTw},
      {"EN-gb", AppLocale::en},
      // One locale shares the language: it wins whatever the country.
      {"en-GB", AppLocale::en},
      {"en-US", AppLocale::en},
      {"en-TW", AppLocale::en},
      {"en-Latn-US", AppLocale::en},
      // Several share the language: the country decides, else the first in order.
      {"zh-HK", AppLocale::zhCn},
      {"zh-MO", AppLocale::zhCn},
      {"zh", AppLocale::zhCn},
      {"zh-Hant", AppLocale::zhCn},
      {"zh-Hant-TW", AppLocale::zhTw},
      {"zh-Hans-CN", AppLocale::zhCn},
      {"zh-TW-variant1", AppLocale::zhTw},
      // No locale has the language: the country decides, else the base.
      {"fr", AppLocale::zhCn},
      {"ja-JP", AppLocale::zhCn},
      {"fr-TW", AppLocale::zhTw},
      {"mn-Mong-CN", AppLocale::zhCn},
      {"de-US", AppLocale::zhCn},
      // Text that is not a tag.
      {"", AppLocale::zhCn},
      {"   ", AppLocale::zhCn},
      {"C", AppLocale::zhCn},
      {"-TW", AppLocale::zhCn},
      {"zh--TW", AppLocale::zhCn},
      {"en-GB!", AppLocale::zhCn},
      {"english", AppLocale::zhCn},
      {"12-TW", AppLocale::zhCn},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolveLocaleTag(QString::fromUtf8(c.tag)), c.expected) << "tag " << c.tag;
  }
}

TEST(LocaleResolution, TagsOfSupportedLocalesRoundTrip) {
  for (AppLocale locale : kSupportedLocales) {
    EXPECT_EQ(resolveLocaleTag(languageTag(locale)), locale) << languageTag(locale).toStdString();
  }
  EXPECT_EQ(languageTag(AppLocale::zhCn), "zh-CN");
  EXPECT_EQ(languageTag(AppLocale::en), "en");
  EXPECT_EQ(languageTag(AppLocale::zhTw), "zh-TW");
}

TEST(LocaleResolution, ParsesTagParts) {
  const auto tag = parseLanguageTag(u"zh_hant_tw");
  ASSERT_TRUE(tag.has_value());
  EXPECT_EQ(tag->language, "zh");
  EXPECT_EQ(tag->script, "Hant");
  EXPECT_EQ(tag->country, "TW");

  const auto numeric = parseLanguageTag(u"es-419");
  ASSERT_TRUE(numeric.has_value());
  EXPECT_EQ(numeric->country, "419");
  EXPECT_TRUE(numeric->script.isEmpty());
}

TEST(LocaleResolution, FirstPreferredLanguageDecides) {
  EXPECT_EQ(resolvePreferredLanguages({"zh-TW", "en"}), AppLocale::zhTw);
  EXPECT_EQ(resolvePreferredLanguages({"fr-FR", "zh-TW"}), AppLocale::zhCn);
  EXPECT_EQ(resolvePreferredLanguages({}), AppLocale::zhCn);
}

}  // namespace
}  // namespace velmora::i18n
