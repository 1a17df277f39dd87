// Which pages may use the page bridge, and which addresses an activity page accepts at all.
#include <gtest/gtest.h>

#include "core/web/bridge_policy.h"

namespace velmora {
namespace {

// One API origin uses the default port and the other names port 8443, so the cases can tell a
// match on the host from a match on host and port. The direct host is a bare name without scheme
// or port.
AppConfig config() {
  AppConfig c;
  c.apiOrigins = {QStringLiteral("https://api.velmora.test"),
                  QStringLiteral("https://api2.velmora.test:8443")};
  c.directHosts = {QStringLiteral("www.velmora.test")};
  return c;
}

// The host is asked from the code under test, so these addresses follow it if it changes.
QString asset(const QString& path) {
  return QStringLiteral("https://") + assetStorageHost() + path;
}

struct Case {
  const char* name;
  QString url;
  bool allowInvitePages;
  bool trusted;
};

TEST(BridgePolicy, TrustsOnlyTheServiceOwnPagesOnTheSecurePort) {
  // The api2 redirect is refused although its host is configured: without a port the address means
  // 443, while that origin is on 8443. Dot segments are resolved before the prefix is compared, so
  // h5/x/../invite/a.html counts as h5/invite/a.html and is accepted, while h5/invite/../../x
  // becomes /velmora/x and is refused. An encoded dot under the prefix is refused outright.
  const Case cases[] = {
      {"direct host", QStringLiteral("https://www.velmora.test/activity/1"), false, true},
      {"direct host, any case", QStringLiteral("https://WWW.Velmora.test/a"), false, true},
      {"direct host over http", QStringLiteral("http://www.velmora.test/a"), false, false},
      {"direct host, other port", QStringLiteral("https://www.velmora.test:8443/a"), false, false},
      {"direct host, user info", QStringLiteral("https://u:p@www.velmora.test/a"), false, false},
      {"unknown host", QStringLiteral("https://evil.test/a"), false, false},
      {"host that merely ends like one", QStringLiteral("https://xwww.velmora.test/a"), false,
       false},
      {"invite redirect on an api origin",
       QStringLiteral("https://api.velmora.test/api/redirect/activity/invite"), false, true},
      {"invite redirect, explicit 443",
       QStringLiteral("https://api.velmora.test:443/api/redirect/activity/invite"), false, true},
      {"invite redirect on an origin with another port",
       QStringLiteral("https://api2.velmora.test/api/redirect/activity/invite"), false, false},
      {"invite redirect elsewhere", QStringLiteral("https://evil.test/api/redirect/activity/invite"),
       false, false},
      {"other path on an api origin", QStringLiteral("https://api.velmora.test/api/other"), false,
       false},
      {"invite page on the asset host", asset(QStringLiteral("/velmora/h5/invite/index.html")),
       true, true},
      {"invite page without permission", asset(QStringLiteral("/velmora/h5/invite/index.html")),
       false, false},
      {"asset host outside the invite pages", asset(QStringLiteral("/velmora/h5/other.html")), true,
       false},
      {"encoded character under the prefix", asset(QStringLiteral("/velmora/h5/invite/%2e%2e/x")),
       true, false},
      {"dot segments leaving the prefix", asset(QStringLiteral("/velmora/h5/invite/../../x")), true,
       false},
      {"dot segments staying inside", asset(QStringLiteral("/velmora/h5/x/../invite/a.html")), true,
       true},
  };
  for (const auto& c : cases) {
    // The last constructor argument is the port that counts as the secure one; the flag before it
    // only matters for invite pages on the asset host.
    EXPECT_EQ(BridgePolicy(config(), c.allowInvitePages, 443).trusted(QUrl(c.url)), c.trusted)
        << c.name;
  }
}

TEST(BridgePolicy, TheSecurePortIsTheConfiguredOne) {
  const QUrl dev(QStringLiteral("https://www.velmora.test:8443/a"));
  EXPECT_TRUE(BridgePolicy(config(), false, 8443).trusted(dev));
  // Without a port an https address means 443, which no longer matches once 8443 is configured.
  EXPECT_FALSE(BridgePolicy(config(), false, 8443)
                   .trusted(QUrl(QStringLiteral("https://www.velmora.test/a"))));
}

TEST(ActivityAddress, NeedsHttpsWithAnAuthority) {
  const std::pair<const char*, bool> cases[] = {
      {"https://www.velmora.test/a", true},
      {"http://www.velmora.test/a", false},
      {"https:///path-only", false},
      {"https:relative", false},
      {"", false},
      {"javascript:alert(1)", false},
  };
  for (const auto& [url, ok] : cases) {
    // Strict parsing keeps QUrl from repairing a malformed address before the check sees it.
    EXPECT_EQ(activityUriConfigured(QUrl(QString::fromLatin1(url), QUrl::StrictMode)), ok) << url;
  }
}

}  // namespace
}  // namespace velmora
