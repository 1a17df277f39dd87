// The account tab's rows and badge rule, and the credential text chosen for the platform.
#include <gtest/gtest.h>

#include "features/account/account_view_models.h"
#include "i18n/translations.h"

namespace velmora {
namespace {

// Checks the rules behind the account tab without starting the app: the rows for each kind of
// account, the badge for an unread count, and the credential wording in the translation tables.
// keysOf() reduces rows to their keys, so that one list comparison covers both which rows there
// are and their order.
QStringList keysOf(const std::vector<AccountRow>& rows) {
  QStringList keys;
  for (const auto& r : rows) keys << r.key;
  return keys;
}

TEST(AccountRows, ChangePasswordOnlyForASignedInAccountThatIsNoGuest) {
  const QStringList common{"orders",  "devices",       "notices",    "feedback",
                           "support", "securityCheck", "quickStart", "settings"};
  Account guest;
  guest.id = "u-1";
  guest.isGuest = true;
  Account member;
  member.id = "u-2";
  member.email = "pal@velmora.test";
  EXPECT_EQ(keysOf(accountRows(std::nullopt)), common);
  EXPECT_EQ(keysOf(accountRows(guest)), common);
  EXPECT_EQ(keysOf(accountRows(member)), common + QStringList{"changePassword"});

  // Where each leads, and where the groups start.
  QMap<QString, QString> routes;
  QStringList groupStarts;
  // The first row must differ from this value to count as a start. A key is noted whenever the
  // group differs from the row before, so a group split in two would appear twice in the list.
  int group = -1;
  for (const auto& r : accountRows(member)) {
    routes[r.key] = r.route;
    if (r.group != group) groupStarts << r.key;
    group = r.group;
  }
  EXPECT_EQ(routes["orders"], "/business/orders");
  EXPECT_EQ(routes["notices"], "/business/notices");
  EXPECT_EQ(routes["quickStart"], "/business/quickStart");
  EXPECT_EQ(routes["securityCheck"], "/security-check");
  EXPECT_EQ(routes["settings"], "/settings");
  EXPECT_EQ(routes["changePassword"], "/auth/change");
  EXPECT_EQ(groupStarts, (QStringList{"orders", "feedback", "securityCheck"}));
}

TEST(AccountRows, TheBadgeShowsAKnownCountOfAtLeastOne) {
  struct Case {
    std::optional<qint64> unread;
    std::optional<qint64> badge;
  };
  // An unknown count, zero and a negative one all give no badge; from 1 upwards the count passes
  // through unchanged.
  const Case cases[] = {
      {std::nullopt, std::nullopt}, {0, std::nullopt}, {-1, std::nullopt}, {1, 1}, {42, 42}};
  for (const Case& c : cases) {
    // In the failure output -99 marks the unknown count, as no case uses that number.
    EXPECT_EQ(unreadBadge(c.unread), c.badge) << c.unread.value_or(-99);
  }
}

// The privacy center describes this desktop build: the credential store of the platform it runs
// on, and nothing of a phone.
TEST(PrivacyTexts, DescribeThisComputersStore) {
  using namespace i18n;
  const QString credential = *Translations::of(AppLocale::en).text(kUiGroup, credentialTextKey());
#ifdef Q_OS_WIN
  EXPECT_TRUE(credential.contains("Windows Credential Manager")) << credential.toStdString();
#else
  EXPECT_TRUE(credential.contains("Secret Service")) << credential.toStdString();
#endif
  for (AppLocale locale : kSupportedLocales) {
    const Translations& table = Translations::of(locale);
    for (const QString& key : table.keys(kUiGroup)) {
      if (!key.startsWith("privacy")) continue;
      const QString value = *table.text(kUiGroup, key);
      // The match is case-sensitive and also finds parts of words, so "phone" would catch
      // "smartphone" too. Only the privacy texts are held to this list.
      for (const char* word : {"iOS", "phone", "手机", "手機", "Keychain", "钥匙串", "鑰匙圈"}) {
        EXPECT_FALSE(value.contains(QString::fromUtf8(word)))
            << languageTag(locale).toStdString() << " " << key.toStdString();
      }
    }
  }
}

}  // namespace
}  // namespace velmora
