/*
 * Formats membership data for display: prices, styled price runs, the line describing a
 * membership, the summary key and the two lines of an offer name. The functions keep no state
 * beyond their compiled patterns. yuanPrice() produces the form that membershipPriceSpan() can
 * split, so a raw price should pass through the first before the second.
 */
#include "core/membership/membership_text.h"

#include <QtCore/QDate>
#include <QtCore/QDateTime>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

namespace velmora {

namespace {
constexpr double kDefaultPriceSize = 24;
// Inclusive limit in seconds. Even multiplied by 1000 for milliseconds it fits easily in 64 bits.
constexpr qint64 kLatestExpirySeconds = 8'640'000'000'000;
}  // namespace

QString yuanPrice(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return QStringLiteral("—");
  static const QRegularExpression sign(QStringLiteral("^[¥￥]\\s*"));
  static const QRegularExpression amount(QStringLiteral("^-?[0-9][0-9,]*(\\.[0-9]+)?$"));
  // Only this copy loses its sign. "￥ 1,280" becomes "¥1,280", while "¥ abc" is no amount and
  // comes back with its sign still on.
  QString rest = trimmed;
  rest.remove(sign);
  if (amount.match(rest).hasMatch()) return QStringLiteral("¥") + rest;
  return trimmed;
}

QString yuanPrice(const Json& value) {
  // Handled first because a null written as text would read "null" instead of giving the dash.
  if (value.is_null()) return yuanPrice(QString());
  return yuanPrice(writtenAsText(value));
}

PriceSpan membershipPriceSpan(const QString& text, const PriceStyle& style) {
  PriceSpan span;
  span.style = style;
  span.style.tabularFigures = true;
  static const QRegularExpression price(QStringLiteral("^(¥)(-?[0-9,]+)(\\.[0-9]+)?$"));
  const auto m = price.match(text);
  if (!m.hasMatch()) {
    span.pieces.push_back(PricePiece{text, {}, {}, {}, 1.0});
    return span;
  }
  // At the default size of 24, "¥1,280.50" gets a sign of 12, an integer part that inherits its
  // size and decimals of 17.28. "¥30" has no third capture and gives two pieces.
  const double base = style.fontSize.value_or(kDefaultPriceSize);
  span.pieces.push_back(PricePiece{m.captured(1), base / 2, 500, 0.8, 0.8});
  span.pieces.push_back(PricePiece{m.captured(2), {}, {}, {}, 1.0});
  if (m.hasCaptured(3)) span.pieces.push_back(PricePiece{m.captured(3), base * 0.72, 600, {}, 1.0});
  return span;
}

QString membershipDetails(const Json& entry, const std::vector<Offer>& offers, bool includeName,
                          const Translate& tr) {
  QString name = field(entry, "vip_level");
  if (name.isEmpty()) {
    if (const auto group = integer(member(entry, "vip_group"))) {
      for (const auto& o : offers) {
        // The first offer of the group decides, even if its group name is blank; the tier is then
        // left out.
        if (o.groupId == *group) {
          name = o.groupName.trimmed();
          break;
        }
      }
    }
  }

  std::optional<QString> expiry;
  const Json& phrased = member(entry, "expire_at_text");
  // The order matters: the forever flag beats a served phrase, and a phrase beats the timestamp. A
  // timestamp outside the accepted range leaves the expiry out.
  if (asBool(member(entry, "is_forever"))) {
    expiry = tr(QStringLiteral("forever"));
  } else if (phrased.is_string() && !fromStd(phrased.get<std::string>()).trimmed().isEmpty()) {
    expiry = fromStd(phrased.get<std::string>()).trimmed();
  } else if (const auto seconds = integer(member(entry, "expire_at"));
             seconds && *seconds >= 1 && *seconds <= kLatestExpirySeconds) {
    // The date is in the device's local time zone, so one timestamp can show different days on
    // different devices: 1 is 1970-01-01 in UTC but 1969-12-31 in New York.
    const QDate d = QDateTime::fromSecsSinceEpoch(*seconds).date();
    expiry = QStringLiteral("%1-%2-%3")
                 .arg(d.year())
                 .arg(d.month(), 2, 10, QLatin1Char('0'))
                 .arg(d.day(), 2, 10, QLatin1Char('0'));
  }

  QStringList parts;
  if (includeName && !name.isEmpty()) parts << name;
  if (expiry) parts << tr(QStringLiteral("expires")) + QStringLiteral(": ") + *expiry;
  return parts.join(QStringLiteral(" · "));
}

QString membershipSummaryKey(const std::optional<Account>& account) {
  // Tested first so that an unknown status is not reported as having no membership. The last
  // return covers an account that has entries but no active membership.
  if (!account || !account->membershipStatusKnown()) return QStringLiteral("membership");
  if (account->hasMembership()) return QStringLiteral("activeMembership");
  if (account->memberships.empty()) return QStringLiteral("noMembership");
  return QStringLiteral("membership");
}

std::optional<std::pair<QString, QString>> splitOfferName(const QString& name) {
  // The shortest first part wins, so the first separator splits: "A·B·C" gives "B·C" as the main
  // line and "A" as the second.
  static const QRegularExpression separated(QStringLiteral("^(.+?)\\s*[·・•]\\s*(.+)$"));
  // The shortest first part also keeps the longer suffix whole: "黄金超级会员" gives "黄金" and "超级会员". A
  // bare "会员" has nothing before it and is not split.
  static const QRegularExpression suffixed(QStringLiteral("^(.+?)(超级会员|超級會員|会员|會員)$"));
  if (const auto m = separated.match(name.trimmed()); m.hasMatch()) {
    return std::pair(m.captured(2), m.captured(1));
  }
  if (const auto m = suffixed.match(name); m.hasMatch()) {
    return std::pair(m.captured(1), m.captured(2));
  }
  return std::nullopt;
}

}  // namespace velmora
