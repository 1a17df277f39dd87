/*
 * Checks how raw build settings become an AppConfig and which of them are reported as missing or
 * malformed. Most tests start from a complete set of settings, spoil one or two fields and compare
 * the names that missingConfiguration() returns. Faulty values are collected in that list, so a
 * caller can show them together; an unknown environment is different and makes fromSettings()
 * throw. The last test covers the storage namespace, which keeps the data of different
 * environments and app keys apart.
 */
#include <gtest/gtest.h>

#include "core/config/app_config.h"

using velmora::AppConfig;
using velmora::BuildSettings;

namespace {
// Settings that pass every check. The secret is exactly 16 bytes long, and the backend profile and
// platform are left at their defaults.
BuildSettings complete() {
  BuildSettings s;
  s.appEnv = "prod";
  s.apiDomains = "https://api.example.test";
  s.appKey = "abcdefghijklmnop";
  s.apiSecret = "0123456789abcdef";
  return s;
}
}  // namespace

TEST(AppConfig, ListSettingsAreSplitTrimmedAndKeepOrder) {
  auto s = complete();
  // Splits into four pieces, three of them blank; the blank ones are dropped, not reported as bad
  // origins.
  s.apiDomains = " , https://b.example.test ,, ";
  s.directHosts = "z.test, a.test,z.test";
  const auto c = AppConfig::fromSettings(s);
  EXPECT_EQ(c.apiOrigins, QStringList{"https://b.example.test"});
  // Duplicates stay, and the order is that of the setting, not the alphabet.
  EXPECT_EQ(c.directHosts, (QStringList{"z.test", "a.test", "z.test"}));
  EXPECT_TRUE(c.missingConfiguration().isEmpty());
}

TEST(AppConfig, OriginCheck) {
  struct Case {
    const char* origin;
    bool valid;
  } cases[] = {
      {"https://api.example.test", true},
      {"https://api.example.test/", true},
      {"https://127.0.0.1:8443", true},
      {"https://api.example.test/v1", false},
      {"https://api.example.test?x=1", false},
      {"https://api.example.test/#frag", false},
      {"https://user@api.example.test", false},
      {"https://user:pw@api.example.test", false},
      {"HTTPS://u@api.example.test", false},
      {"https://api.example.test:0", false},
      {"https://api.example.test:65536", false},
      {"http://api.example.test", false},
      {"https:// api.example.test", false},
      {"https://", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(velmora::isValidHttpsOrigin(c.origin), c.valid) << c.origin;
    auto s = complete();
    // The tested origin is placed behind a good one, so a single bad entry is enough to have the
    // whole list reported. A trailing slash passes, while a path, query, fragment or user part
    // does not, and the ports 0 and 65536 lie just outside the valid range.
    s.apiDomains = QString("https://ok.example.test,") + c.origin;
    EXPECT_EQ(AppConfig::fromSettings(s).missingConfiguration().contains("API_DOMAINS"), !c.valid)
        << c.origin;
  }
}

TEST(AppConfig, MissingConfigurationListsNamesInOrder) {
  BuildSettings empty;
  // A profile may not begin with a hyphen. The environment is left unset here and does not throw,
  // so its default is an accepted one.
  empty.backendProfile = "-bad";
  EXPECT_EQ(AppConfig::fromSettings(empty).missingConfiguration(),
            (QStringList{"BACKEND_PROFILE", "LINUX_APP_KEY", "API_SECRET (16 UTF-8 bytes)",
                         "API_DOMAINS"}));

  // A profile of 48 characters passes and one of 49 does not. Sixteen spaces have the right length
  // as a secret but are still refused.
  struct Case {
    QString profile;
    QString secret;
    QStringList missing;
  } cases[] = {
      {QString(48, 'a'), "0123456789abcdef", {}},
      {QString(49, 'a'), "0123456789abcdef", {"BACKEND_PROFILE"}},
      {"_x", "0123456789abcdef", {"BACKEND_PROFILE"}},
      {"Upper", "0123456789abcdef", {"BACKEND_PROFILE"}},
      {"ok\n", "0123456789abcdef", {"BACKEND_PROFILE"}},
      // 16 characters, one of them two bytes long: 17 bytes.
      {"velmora-production",
       QString::fromUtf8("0123456789abcd\xc3\xa9x"),
       {"API_SECRET (16 UTF-8 bytes)"}},
      {"velmora-production", "                ", {"API_SECRET (16 UTF-8 bytes)"}},
  };
  for (const auto& c : cases) {
    auto s = complete();
    s.backendProfile = c.profile;
    s.apiSecret = c.secret;
    EXPECT_EQ(AppConfig::fromSettings(s).missingConfiguration(), c.missing)
        << c.profile.toStdString();
  }
}

TEST(AppConfig, PlatformNamesTheAppKeySetting) {
  auto s = complete();
  // A key of blanks counts as missing, and the platform name supplies the prefix of the setting
  // that is reported.
  s.appKey = "  ";
  s.platformName = "windows";
  EXPECT_EQ(AppConfig::fromSettings(s).missingConfiguration(), QStringList{"WINDOWS_APP_KEY"});
}

TEST(AppConfig, EnvironmentAndNamespace) {
  auto s = complete();
  s.appEnv = "staging";
  // The inner try checks the message and throws again, because EXPECT_THROW sees only the type and
  // needs the exception to leave the block.
  EXPECT_THROW(
      {
        try {
          AppConfig::fromSettings(s);
        } catch (const velmora::ConfigFormatError& e) {
          EXPECT_STREQ(e.what(), "APP_ENV must be dev or prod");
          throw;
        }
      },
      velmora::ConfigFormatError);

  auto a = complete();
  auto b = complete();
  b.appKey = "ponmlkjihgfedcba";
  // Built from environment, app key and backend profile, in that order; the profile here is the
  // default.
  EXPECT_EQ(AppConfig::fromSettings(a).storageNamespace(),
            "velmora.prod.abcdefghijklmnop.velmora-production");
  EXPECT_NE(AppConfig::fromSettings(a).storageNamespace(),
            AppConfig::fromSettings(b).storageNamespace());
  a.appEnv = "dev";
  // The version is not part of the namespace, so data stored before an update is still found after
  // it.
  EXPECT_EQ(AppConfig::fromSettings(a, "2.3.4").storageNamespace(),
            "velmora.dev.abcdefghijklmnop.velmora-production");
  EXPECT_EQ(AppConfig::fromSettings(a, "2.3.4").appVersion, "2.3.4");
}
