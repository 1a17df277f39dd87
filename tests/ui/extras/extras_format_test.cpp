// The signed support link, the invitation link and how orders read.
#include <gtest/gtest.h>

#include <QtCore/QCryptographicHash>
#include <QtCore/QTimeZone>
#include <QtCore/QUrlQuery>

#include "core/extras/business_records.h"
#include "core/models/api_failure.h"
#include "core/web/bridge_policy.h"
#include "features/extras/extras_format.h"

namespace velmora {
namespace {

// Runs f and returns the ApiFailure it throws. If f returns normally the result has code 0 and an
// empty key, which matches none of the failures expected below, so a missing throw fails the test.
// Exceptions of other types pass through.
ApiFailure failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const ApiFailure& e) {
    return e;
  }
  return {0, QString()};
}

TEST(CustomerServiceLink, SignsTheAccountAndTime) {
  const QString secret = QStringLiteral("0123456789abcdef");
  // The base address carries a path, a query and a fragment on purpose: only its scheme and host
  // may survive in the link.
  const QUrl link = customerServiceUri(QStringLiteral("en-GB"),
                                       QStringLiteral("https://api.example.test/base?x=1#frag"),
                                       QStringLiteral("100042"), secret, 1765670400);
  EXPECT_EQ(link.toString(QUrl::RemoveQuery | QUrl::RemoveFragment),
            QStringLiteral("https://api.example.test/api/redirect/customer-service"));
  EXPECT_NE(link.fragment(), QStringLiteral("frag"));
  const QUrlQuery query(link);
  const auto items = query.queryItems();
  // Exactly four items also proves that x=1 was dropped, and the assertion protects the indexing
  // below.
  ASSERT_EQ(items.size(), 4);
  EXPECT_EQ(items[0], qMakePair(QStringLiteral("uid"), QStringLiteral("100042")));
  EXPECT_EQ(items[1], qMakePair(QStringLiteral("ts"), QStringLiteral("1765670400")));
  // The signature is the hex MD5 of uid, time and secret joined without separators, here 100042,
  // then 1765670400, then the secret.
  const QByteArray expected =
      QCryptographicHash::hash("1000421765670400" + secret.toUtf8(), QCryptographicHash::Md5)
          .toHex();
  EXPECT_EQ(items[2], qMakePair(QStringLiteral("sign"), QString::fromLatin1(expected)));
  EXPECT_EQ(items[3], qMakePair(QStringLiteral("lang"), QStringLiteral("en")));

  struct Case {
    const char* tag;
    const char* lang;
  };
  // The region is dropped and case is ignored, so EN gives en and zh-TW gives zh. An empty tag
  // falls back to zh.
  for (const Case& c :
       {Case{"EN", "en"}, Case{"zh-TW", "zh"}, Case{"zh-CN", "zh"}, Case{"", "zh"}}) {
    const QUrl l =
        customerServiceUri(QString::fromLatin1(c.tag), QStringLiteral("https://api.example.test"),
                           QStringLiteral("7"), secret, 1);
    EXPECT_EQ(QUrlQuery(l).queryItemValue(QStringLiteral("lang")), QLatin1String(c.lang)) << c.tag;
  }
}

TEST(CustomerServiceLink, FailsClosed) {
  const QString secret = QStringLiteral("0123456789abcdef");
  struct Case {
    std::optional<QString> origin;
    const char* uid;
  };
  // The rows are a missing origin, plain http, user info in the address, no scheme, and an empty
  // uid with a good origin. They share one failure, so no unsigned or half-built link comes back.
  const Case cases[] = {
      {std::nullopt, "7"},
      {QStringLiteral("http://api.example.test"), "7"},
      {QStringLiteral("https://user@api.example.test"), "7"},
      {QStringLiteral("api.example.test"), "7"},
      {QStringLiteral("https://api.example.test"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin.value_or(QStringLiteral("<none>")).toStdString());
    const ApiFailure f = failureOf([&] {
      customerServiceUri(QStringLiteral("en"), c.origin, QString::fromLatin1(c.uid), secret, 1);
    });
    EXPECT_EQ(f.code, -4);
    EXPECT_EQ(f.key, QStringLiteral("linkNotConfigured"));
  }
}

TEST(InviteLink, NeedsASecureOriginOnTheSecurePort) {
  AppConfig config;
  config.appKey = QStringLiteral("app-key-1");
  // The last argument is the port the origin has to use; an https address that names none counts
  // as 443.
  const QUrl link = inviteActivityUrl(config, QStringLiteral("https://api.example.test"),
                                      QStringLiteral("en"), 443);
  EXPECT_EQ(link.toString(),
            QStringLiteral(
                "https://api.example.test/api/redirect/activity/invite?app_key=app-key-1&lang=en"));
  // The language rule differs from the support link's: en gives en, but en-GB gives zh here.
  EXPECT_EQ(QUrlQuery(inviteActivityUrl(config, QStringLiteral("https://api.example.test"),
                                        QStringLiteral("en-GB"), 443))
                .queryItemValue(QStringLiteral("lang")),
            QStringLiteral("zh"));

  struct Case {
    std::optional<QString> origin;
    int code;
    const char* key;
  };
  // Having no origin reads as a network problem with code -1, while an origin that is present but
  // unsuitable gives 403. The third row fails on its port alone, 8443 against the required 443.
  const Case cases[] = {
      {std::nullopt, -1, "networkUnavailable"},
      {QStringLiteral("http://api.example.test"), 403, "untrustedPage"},
      {QStringLiteral("https://api.example.test:8443"), 403, "untrustedPage"},
      {QStringLiteral("https://a:b@api.example.test"), 403, "untrustedPage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin.value_or(QStringLiteral("<none>")).toStdString());
    const ApiFailure f =
        failureOf([&] { inviteActivityUrl(config, c.origin, QStringLiteral("en"), 443); });
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.key, QLatin1String(c.key));
  }
}

// With this build's own settings, the link made from each of the service's origins passes the
// activity page's bridge check: the object-storage host must not shadow the service's host.
TEST(InviteLink, TrustedByThisBuild) {
  // Reads the build's real settings instead of made-up ones, so the outcome depends on how the
  // build was configured.
  const AppConfig config = AppConfig::fromEnvironment();
  if (config.apiOrigins.isEmpty()) GTEST_SKIP() << "this build names no service origin";
  for (const QString& origin : config.apiOrigins) {
    SCOPED_TRACE(origin.toStdString());
    // Leaves out the port argument, so the function's default applies, unlike in the test above.
    const QUrl link = inviteActivityUrl(config, origin, QStringLiteral("en"));
    EXPECT_TRUE(BridgePolicy(config, true).trusted(link)) << link.toString().toStdString();
  }
}

TEST(OrderText, StatusAndTime) {
  struct StatusCase {
    Json value;
    const char* key;
  };
  // A number and its text form count alike, so "1" is read as 1. A number outside the known range,
  // a word and null end up as orderUnknown instead of failing.
  const StatusCase statuses[] = {{0, "statusPending"},     {"1", "statusPaid"},
                                 {2, "statusCanceled"},    {3, "orderUnknown"},
                                 {"paid", "orderUnknown"}, {nullptr, "orderUnknown"}};
  for (const auto& c : statuses) {
    EXPECT_EQ(orderStatusKey(orderStatus(c.value)), QLatin1String(c.key)) << c.value.dump();
  }

  const QDateTime instant = QDateTime(QDate(2025, 3, 7), QTime(9, 5), QTimeZone::utc());
  // The expected texts come from businessTimeText() itself, so the table checks how values are
  // parsed, whatever layout or time zone the text uses.
  const QString local = businessTimeText(instant);
  const QString epoch = businessTimeText(QDateTime::fromMSecsSinceEpoch(0, QTimeZone::utc()));
  struct TimeCase {
    Json value;
    QString shown;
  };
  // Seconds and milliseconds are told apart by size: 1741338300 and 1741338300000 are the same
  // instant, 09:05 UTC on 7 March 2025. Digits in a string and ISO text reach it too. Text that is
  // no time is shown unchanged, while blank text and null become a dash.
  const TimeCase times[] = {
      {instant.toSecsSinceEpoch(), local},
      {instant.toMSecsSinceEpoch(), local},
      {QString::number(instant.toSecsSinceEpoch()).toStdString(), local},
      {"2025-03-07T09:05:00Z", local},
      {0, epoch},  // unlike other times, 0 is the epoch here
      {"0", epoch},
      {"soon", QStringLiteral("soon")},
      {"  ", QStringLiteral("—")},
      {nullptr, QStringLiteral("—")},
  };
  for (const auto& c : times) {
    EXPECT_EQ(orderTime(c.value), c.shown) << c.value.dump();
  }
}

}  // namespace
}  // namespace velmora
