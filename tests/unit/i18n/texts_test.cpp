// Checks of the shipped text tables themselves.

#include "i18n/translations.h"

#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

namespace velmora::i18n {
namespace {

// Walks the shipped translation tables and holds them against each other and against a few fixed
// wordings. The tests load a table with Translations::of() and take its keys from the one group
// kUiGroup, so adding a key there brings it under the checks without touching the tests. Failures
// are reported with EXPECT inside the loops, so one run lists the offending keys of a table
// together. The key comparison is the base for the rest, since the later tests take their keys
// from one language and look them up in another.
std::string show(const QString& s) { return s.toStdString(); }

// A missing key gives a visible marker instead of an empty optional, so a comparison fails with a
// readable value. The marker holds no placeholder and no Chinese character, so the script test
// lets it pass; the key comparison is what reports the gap.
QString text(AppLocale locale, const QString& key) {
  return Translations::of(locale).text(kUiGroup, key).value_or(QStringLiteral("<missing>"));
}

TEST(TextTables, AllLanguagesDefineTheSameKeysWithRealTexts) {
  const QStringList base = Translations::of(kBaseLocale).keys(kUiGroup);
  // Stops here on an empty base: tables that all failed to load would compare equal and the loops
  // below would check nothing.
  ASSERT_FALSE(base.isEmpty()) << "the base table did not load";
  for (AppLocale locale : kSupportedLocales) {
    const Translations& table = Translations::of(locale);
    // Compared as lists, so the order in which keys() returns the keys counts too.
    EXPECT_EQ(table.keys(kUiGroup), base) << show(languageTag(locale));
    for (const QString& key : table.keys(kUiGroup)) {
      const QString value = *table.text(kUiGroup, key);
      EXPECT_FALSE(value.trimmed().isEmpty()) << show(languageTag(locale)) << " " << show(key);
      EXPECT_EQ(value, value.trimmed()) << show(languageTag(locale)) << " " << show(key);
    }
  }
}

// Latin words may appear in the Chinese tables only as names: brands, protocols, systems.
TEST(TextTables, ChineseTablesHoldNoEnglish) {
  const QSet<QString> names{"Velmora", "Orvik",      "orvik", "VPN",   "IP",     "IPv4",
                            "IPv6",    "DNS",        "TCP",   "Wi-Fi", "SDK",    "ID",
                            "iOS",     "Cloudflare", "CA",    "TLS",   "Windows"};
  // Texts that are nothing but such a name.
  const QSet<QString> nameOnly{"checkDns"};
  // A hyphen joins two parts into one word, so "Wi-Fi" is looked up whole, while "TCP/IP" would
  // give "TCP" and "IP". Letters inside a placeholder count as well: "{name}" would be reported
  // for "name".
  const QRegularExpression latinWord(QStringLiteral("[A-Za-z][A-Za-z0-9]*(?:-[A-Za-z0-9]+)*"));
  const QRegularExpression han(QStringLiteral("\\p{Han}"));
  for (AppLocale locale : {AppLocale::zhCn, AppLocale::zhTw}) {
    const Translations& table = Translations::of(locale);
    for (const QString& key : table.keys(kUiGroup)) {
      const QString value = *table.text(kUiGroup, key);
      // The exemption covers only the need for a Chinese character; the Latin words of such a text
      // must still be in the list of names.
      if (!nameOnly.contains(key)) {
        EXPECT_TRUE(value.contains(han)) << show(languageTag(locale)) << " " << show(key);
      }
      for (auto it = latinWord.globalMatch(value); it.hasNext();) {
        const QString word = it.next().captured();
        EXPECT_TRUE(names.contains(word))
            << show(languageTag(locale)) << " " << show(key) << ": " << show(word);
      }
    }
  }
}

// Catches a swapped or mechanically converted table: characters that exist in only one script.
TEST(TextTables, EachChineseTableUsesItsOwnScript) {
  // The two strings pair up by position, 这 with 這 and 设 with 設. They are a sample of characters,
  // so add new ones to both.
  const QString simplifiedOnly =
      QStringLiteral("这设账连网数户录择请认过时载线关开务动为发选码确员应页显试号邮复级态体");
  const QString traditionalOnly =
      QStringLiteral("這設帳連網數戶錄擇請認過時載線關開務動為發選碼確員應頁顯試號郵複級態體");
  for (const QString& key : Translations::of(AppLocale::zhCn).keys(kUiGroup)) {
    for (QChar c : text(AppLocale::zhCn, key)) {
      EXPECT_FALSE(traditionalOnly.contains(c))
          << "zh-CN " << show(key) << ": " << show(QString(c));
    }
    for (QChar c : text(AppLocale::zhTw, key)) {
      EXPECT_FALSE(simplifiedOnly.contains(c)) << "zh-TW " << show(key) << ": " << show(QString(c));
    }
  }
}

TEST(TextTables, PlaceholdersAgreeAcrossLanguages) {
  // A match keeps the whole marker, so "%1" and "%L1" count as different, and "{{name}}" is found
  // as one piece by the last alternative.
  const QRegularExpression placeholder(
      QStringLiteral(R"(\{[^{}]*\}|%L?\d+|%[a-z]|\$\{[^}]*\}|\{\{[^}]*\}\})"));
  auto placeholders = [&](const QString& value) {
    QStringList found;
    for (auto it = placeholder.globalMatch(value); it.hasNext();) found << it.next().captured();
    // Languages may order their markers differently: "%2 / %1" and "%1 / %2" both become %1, %2.
    // Repeats stay in the list, so the number of uses must agree too.
    found.sort();
    return found;
  };
  for (const QString& key : Translations::of(kBaseLocale).keys(kUiGroup)) {
    const QStringList base = placeholders(text(kBaseLocale, key));
    for (AppLocale locale : {AppLocale::en, AppLocale::zhTw}) {
      EXPECT_EQ(placeholders(text(locale, key)), base)
          << show(languageTag(locale)) << " " << show(key);
    }
  }
}

// Pins exact wording, so changing one of these texts in a table means changing its row. The
// "connect" row also shows why script alone is not enough: converting 连接 character by character
// would give 連接, but 連線 is expected.
TEST(TextTables, KeepsTheGivenTexts) {
  struct Row {
    const char* key;
    const char* en;
    const char* zhTw;
    const char* zhCn;
  };
  const Row rows[] = {
      {"connect", "Connect", "連線", "连接"},
      {"lines", "Locations", "線路", "线路"},
      {"membership", "Membership", "會員", "会员"},
      {"account", "Account", "我的", "我的"},
      {"connected", "Connected", "已連線", "已连接"},
      {"disconnected", "Not connected", "未連線", "未连接"},
      {"connectionFailed", "Connection failed", "連線失敗", "连接失败"},
      {"retry", "Try again", "重試", "重试"},
      {"sessionExpired", "Your session expired. Please sign in again.", "登入已過期，請重新登入",
       "登录已过期，请重新登录"},
  };
  for (const Row& row : rows) {
    const QString key = QString::fromUtf8(row.key);
    EXPECT_EQ(text(AppLocale::en, key), QString::fromUtf8(row.en)) << row.key;
    EXPECT_EQ(text(AppLocale::zhTw, key), QString::fromUtf8(row.zhTw)) << row.key;
    EXPECT_EQ(text(AppLocale::zhCn, key), QString::fromUtf8(row.zhCn)) << row.key;
  }
}

}  // namespace
}  // namespace velmora::i18n
