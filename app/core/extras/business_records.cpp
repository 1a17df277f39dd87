/*
 * Turns JSON answers into plain records for display. Each fromJson looks its members up by key and
 * hands them to small readers, so the rules for odd input sit in those readers and not in the
 * records. Display times go through businessTime, which falls back to a dash or the original text,
 * while the welfare readers return none for a value they cannot use. Both time paths end in
 * businessTimeText, so they share one format. No state is kept between calls.
 */
#include "core/extras/business_records.h"

#include <cstdlib>

namespace velmora {

namespace {

QString twoDigits(int n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); }

// Numbers below this are seconds: 100000000000 s is the year 5138, while the same count in
// milliseconds is only 1973.
constexpr qint64 kMillisecondsFrom = 100000000000LL;
// Also keeps the later multiplication by 1000 in range: the largest result is 8.64e15, far below
// the qint64 limit of about 9.22e18.
constexpr qint64 kLatestExpirySeconds = 8640000000000LL;

}  // namespace

// An invalid instant gives an empty string, which both callers test for. Month, day, hour and
// minute are padded to two digits, so 5 March, 7:04 ends in "-03-05 07:04".
QString businessTimeText(const QDateTime& instant) {
  const QDateTime local = instant.toLocalTime();
  if (!local.isValid()) return {};
  const QDate d = local.date();
  const QTime t = local.time();
  return QString::number(d.year()) + QLatin1Char('-') + twoDigits(d.month()) + QLatin1Char('-') +
         twoDigits(d.day()) + QLatin1Char(' ') + twoDigits(t.hour()) + QLatin1Char(':') +
         twoDigits(t.minute());
}

QString businessTime(const Json& value) {
  const QString trimmed = value.is_null() ? QString() : writtenAsText(value).trimmed();
  if (trimmed.isEmpty() || trimmed == QLatin1String("0")) return QStringLiteral("—");
  QDateTime instant;
  // The size of the number picks the unit: 1700000000 is below the limit and is multiplied by
  // 1000, while 1700000000000 is taken as milliseconds already. Both give the same instant.
  if (const auto n = integer(value)) {
    const qint64 magnitude = *n < 0 ? -*n : *n;
    if (magnitude < kMillisecondsFrom) {
      instant = QDateTime::fromMSecsSinceEpoch(*n * 1000, Qt::UTC);
    } else {
      instant = QDateTime::fromMSecsSinceEpoch(*n, Qt::UTC);
    }
  } else {
    // Text that is not an integer is tried as ISO 8601, and if that fails the reader sees the
    // trimmed text itself rather than a dash.
    instant = QDateTime::fromString(trimmed, Qt::ISODateWithMs);
    if (!instant.isValid()) return trimmed;
  }
  const QString shown = instant.isValid() ? businessTimeText(instant) : QString();
  return shown.isEmpty() ? trimmed : shown;
}

// Zero is kept as a real duration; only a negative or non-integer value becomes none.
std::optional<qint64> welfareMinutes(const Json& value) {
  const auto n = integer(value);
  if (!n || *n < 0) return std::nullopt;
  return n;
}

// Accepts seconds only, unlike businessTime: 1700000000000 is still below the upper bound and
// would be read as a far future date, not as milliseconds.
std::optional<QString> welfareExpiry(const Json& value) {
  const auto n = integer(value);
  if (!n || *n < 1 || *n > kLatestExpirySeconds) return std::nullopt;
  const QString shown = businessTimeText(QDateTime::fromMSecsSinceEpoch(*n * 1000, Qt::UTC));
  if (shown.isEmpty()) return std::nullopt;
  return shown;
}

Bulletin Bulletin::fromJson(const Json& map) {
  Bulletin b;
  b.id = integer(member(map, "id"));
  b.title = field(map, "title");
  b.content = field(map, "content");
  b.publishTime = businessTime(member(map, "publish_time"));
  return b;
}

AccountDevice AccountDevice::fromJson(const Json& map) {
  AccountDevice d;
  d.id = field(map, "id");
  d.deviceName = field(map, "device_name");
  d.platform = field(map, "platform");
  d.lastSeen = businessTime(member(map, "last_seen_at"));
  d.isSelf = asBool(member(map, "is_self"));
  return d;
}

FeedbackRecord FeedbackRecord::fromJson(const Json& map) {
  FeedbackRecord f;
  f.type = integer(member(map, "type"));
  f.content = field(map, "content");
  f.reply = field(map, "reply");
  f.createdAt = businessTime(member(map, "created_at"));
  f.repliedAt = businessTime(member(map, "replied_at"));
  return f;
}

SupportContacts SupportContacts::fromJson(const Json& map) {
  SupportContacts c;
  c.customerEmail = field(map, "customer_email");
  c.companyEmail = field(map, "company_email");
  c.officialAddress = field(map, "official_address");
  return c;
}

WelfareStatus WelfareStatus::fromJson(const Json& map) {
  WelfareStatus w;
  // The optional keeps an unusable answer apart from a clear false.
  w.canClaim = welfareBoolean(member(map, "can_claim"));
  w.durationMinutes = welfareMinutes(member(map, "duration_minutes"));
  return w;
}

WelfareResult WelfareResult::fromJson(const Json& map) {
  WelfareResult w;
  w.claimed = welfareBoolean(member(map, "claimed"));
  w.durationMinutes = welfareMinutes(member(map, "duration_minutes"));
  w.expireAt = welfareExpiry(member(map, "expire_at"));
  return w;
}

CheckInStatus CheckInStatus::fromJson(const Json& map) {
  CheckInStatus c;
  // A status that is not an integer compares unequal to 1, so check-in stays closed unless the
  // service says 1.
  c.canCheckIn = integer(member(map, "status")) == 1;
  // true, 1 or "1" only: asBool reads exactly these as true.
  c.enabled = asBool(member(map, "enabled"));
  return c;
}

}  // namespace velmora
