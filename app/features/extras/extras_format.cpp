/*
 * Builds the support and invitation links and turns raw order fields into display values. The link
 * builders throw an ApiFailure instead of returning an unusable address, so callers need a try
 * block. Both resolve an absolute path against the origin, which replaces any path the origin
 * itself carries. Order times and statuses do not fail on odd input but fall back to a plain text
 * or to unknown.
 */
#include "features/extras/extras_format.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QRegularExpression>
#include <QtCore/QTimeZone>
#include <QtCore/QUrlQuery>

#include "core/app_providers.h"
#include "core/extras/business_records.h"
#include "core/extras_providers.h"
#include "core/models/api_failure.h"
#include "core/session_providers.h"

namespace velmora {

namespace {
ApiFailure linkNotConfigured() { return {-4, QStringLiteral("linkNotConfigured")}; }
}  // namespace

QUrl customerServiceUri(const QString& localeTag, const std::optional<QString>& origin,
                        const QString& uid, const QString& apiSecret, qint64 nowSeconds) {
  if (!origin) throw linkNotConfigured();
  QUrl uri = QUrl(*origin).resolved(QUrl(QStringLiteral("/api/redirect/customer-service")));
  // Checked on the resolved address, so an origin without scheme or host is refused here too.
  if (uri.scheme() != QLatin1String("https") || uri.authority().isEmpty() ||
      !uri.userInfo().isEmpty() || uid.isEmpty()) {
    throw linkNotConfigured();
  }
  const QString ts = QString::number(nowSeconds);
  // The order is part of the signature: uid 42 at 1700000000 hashes "421700000000" followed by the
  // secret. The same ts text must go into the query, while the secret appears only inside the
  // hash.
  const QByteArray signed_ = uid.toUtf8() + ts.toUtf8() + apiSecret.toUtf8();
  const QString sign =
      QString::fromLatin1(QCryptographicHash::hash(signed_, QCryptographicHash::Md5).toHex());
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("uid"), uid);
  query.addQueryItem(QStringLiteral("ts"), ts);
  query.addQueryItem(QStringLiteral("sign"), sign);
  // A prefix match: "en-US" gives en, and "fr" gives zh like any other language.
  query.addQueryItem(QStringLiteral("lang"), localeTag.toLower().startsWith(QLatin1String("en"))
                                                 ? QStringLiteral("en")
                                                 : QStringLiteral("zh"));
  uri.setQuery(query);
  // A null string removes the fragment entirely; an empty non-null one would leave a "#" behind.
  uri.setFragment(QString());
  return uri;
}

QUrl inviteActivityUrl(const AppConfig& config, const std::optional<QString>& origin,
                       const QString& languageTag, int securePort) {
  if (!origin) throw failures::networkUnavailable();
  const QUrl base(*origin);
  // port(443) yields 443 when the origin names no port, so an origin with and one without ":443"
  // both match a securePort of 443, while ":8443" does not.
  if (base.scheme() != QLatin1String("https") || !base.userInfo().isEmpty() ||
      base.port(443) != securePort) {
    throw ApiFailure{403, QStringLiteral("untrustedPage")};
  }
  QUrl uri = base.resolved(QUrl(QStringLiteral("/api/redirect/activity/invite")));
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("app_key"), config.appKey);
  query.addQueryItem(QStringLiteral("lang"), languageTag == QLatin1String("en")
                                                 ? QStringLiteral("en")
                                                 : QStringLiteral("zh"));
  uri.setQuery(query);
  return uri;
}

const Async<std::optional<QString>> inviteOriginProvider(
    "inviteOriginProvider",
    [](Ref& ref) -> QCoro::Task<std::optional<QString>> {
      ref.watch(sessionEpochProvider);
      auto api = ref.watch(apiProvider);
      // The client is passed as a parameter because parameters are copied into the coroutine
      // frame, whereas captures would die with this temporary lambda. Both watches above run
      // before the first suspension.
      return [](std::shared_ptr<ApiClient> api) -> QCoro::Task<std::optional<QString>> {
        auto starting = api->initialize();
        co_await std::move(starting);
        co_return api->activeOrigin();
      }(std::move(api));
    },
    true);

QString orderTime(const Json& value) {
  const QString text = writtenAsText(value).trimmed();
  if (text.isEmpty() || value.is_null()) return QStringLiteral("—");
  QDateTime instant;
  if (const std::optional<qint64> n = integer(value)) {
    // 1700000000 is taken as seconds and becomes 1700000000000, while 1700000000000 is kept as
    // milliseconds. The bound also keeps the multiplication far from overflow.
    const qint64 ms = (*n > -100000000000LL && *n < 100000000000LL) ? *n * 1000 : *n;
    instant = QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc());
  } else {
    // Qt reads an ISO text without an offset as local time and one ending in Z as UTC.
    instant = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!instant.isValid()) instant = QDateTime::fromString(text, Qt::ISODate);
  }
  if (!instant.isValid()) return text;
  return businessTimeText(instant);
}

OrderStatus orderStatus(const Json& value) {
  const std::optional<qint64> n = integer(value);
  // A missing or non-integer status is unknown, and so is a number outside 0 to 2, such as 3.
  if (!n) return OrderStatus::unknown;
  switch (*n) {
    case 0:
      return OrderStatus::pending;
    case 1:
      return OrderStatus::paid;
    case 2:
      return OrderStatus::canceled;
    default:
      return OrderStatus::unknown;
  }
}

QString orderStatusKey(OrderStatus status) {
  switch (status) {
    case OrderStatus::pending:
      return QStringLiteral("statusPending");
    case OrderStatus::paid:
      return QStringLiteral("statusPaid");
    case OrderStatus::canceled:
      return QStringLiteral("statusCanceled");
    case OrderStatus::unknown:
      break;
  }
  return QStringLiteral("orderUnknown");
}

}  // namespace velmora
