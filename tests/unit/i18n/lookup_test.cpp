#include "i18n/tr.h"
#include "i18n/translations.h"

#include <QJsonObject>

#include <gtest/gtest.h>

namespace velmora::i18n {
namespace {

// A base table and a translation that lacks one of its keys.
class DottedLookup : public ::testing::Test {
 protected:
  Translations base{AppLocale::zhCn,
                    QJsonObject{{"ui", QJsonObject{{"connect", "连接"}, {"retry", "重试"}}}},
                    nullptr};
  Translations english{AppLocale::en, QJsonObject{{"ui", QJsonObject{{"connect", "Connect"}}}},
                       &base};
};

TEST_F(DottedLookup, FindsOwnTextsAndFallsBackToTheBase) {
  struct Case {
    const Translations* table;
    const char* key;
    std::optional<QString> expected;
  };
  const Case cases[] = {
      {&english, "ui.connect", QStringLiteral("Connect")},
      {&english, "ui.retry", QStringLiteral("重试")},  // missing in en: the base's text
      {&english, "ui.nothing", std::nullopt},
      {&base, "ui.connect", QStringLiteral("连接")},
      {&base, "ui.nothing", std::nullopt},  // the base has nothing to fall back to
      {&english, "connect", std::nullopt},  // not dotted
      {&english, "ui.", std::nullopt},
      {&english, ".connect", std::nullopt},
      {&english, "other.connect", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.table->lookup(QString::fromUtf8(c.key)), c.expected) << c.key;
  }
}

TEST_F(DottedLookup, GroupLookupDoesNotFallBack) {
  EXPECT_EQ(english.text(kUiGroup, u"connect"), QStringLiteral("Connect"));
  EXPECT_EQ(english.text(kUiGroup, u"retry"), std::nullopt);
}

// tr() over the shipped tables; the current locale is process-wide, so each case sets it.
TEST(Tr, GivesTheCurrentLocalesTextOrTheKeyItself) {
  struct Case {
    AppLocale locale;
    const char* key;
    const char* expected;
  };
  const Case cases[] = {
      {AppLocale::zhCn, "connect", "连接"},
      {AppLocale::en, "connect", "Connect"},
      {AppLocale::zhTw, "connect", "連線"},
      {AppLocale::en, "ui.retry", "Try again"},
      {AppLocale::zhTw, "ui.retry", "重試"},
      // Unknown keys and service messages come back as they are.
      {AppLocale::en, "noSuchKey", "noSuchKey"},
      {AppLocale::en, "ui.noSuchKey", "ui.noSuchKey"},
      {AppLocale::zhCn, "余额不足，请充值", "余额不足，请充值"},
      {AppLocale::en, "Quota reached. Try tomorrow.", "Quota reached. Try tomorrow."},
      {AppLocale::en, "", ""},
  };
  for (const Case& c : cases) {
    detail::setCurrentLocale(c.locale);
    EXPECT_EQ(velmora::tr(QString::fromUtf8(c.key)), QString::fromUtf8(c.expected))
        << languageTag(c.locale).toStdString() << " " << c.key;
    EXPECT_EQ(velmora::tr(nullptr, QString::fromUtf8(c.key)), QString::fromUtf8(c.expected));
  }
  detail::setCurrentLocale(kBaseLocale);
}

}  // namespace
}  // namespace velmora::i18n
