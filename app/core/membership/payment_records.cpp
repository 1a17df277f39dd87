/*
 * Filters payment channels, decides whether a payment link may be opened, and stores pending
 * orders as one JSON array per account. save() and remove() read the whole array through
 * records(), change it in memory and pass it to write(), so two changes to the same key must not
 * overlap. Standard exceptions from the store are logged here and not passed on, so callers cannot
 * tell a failed read from an empty list.
 */
#include "core/membership/payment_records.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QStringList>
#include <algorithm>

#include "core/storage/preferences.h"

Q_LOGGING_CATEGORY(lcPaymentRecords, "velmora.payment.records")

namespace velmora {

std::vector<PaymentChannel> paymentChannelsFrom(const Json& data) {
  std::vector<PaymentChannel> out;
  for (const Json& e : asList(data)) {
    PaymentChannel c{text(e, "id"), asInt(member(e, "type")), text(e, "name")};
    if ((c.type == 1 || c.type == 2) && !c.id.isEmpty()) out.push_back(std::move(c));
  }
  return out;
}

std::optional<QUrl> paymentLink(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  const QUrl url(trimmed);
  if (!url.isValid()) return std::nullopt;
  const QString scheme = url.scheme().toLower();
  // Validity alone is not enough: "shop/pay" parses as a valid relative URL and is stopped here.
  if (scheme.isEmpty()) return std::nullopt;
  static const QStringList refused = {QStringLiteral("javascript"), QStringLiteral("data"),
                                      QStringLiteral("file"), QStringLiteral("content"),
                                      QStringLiteral("about")};
  if (refused.contains(scheme)) return std::nullopt;
  const bool web = scheme == QLatin1String("http") || scheme == QLatin1String("https");
  if (web && url.host().isEmpty()) return std::nullopt;
  return url;
}

// With namespace "app", the account id "a/b" gives "app.a%2Fb.payments".
QString PendingPayments::key(const QString& accountId) const {
  // The id as a URI component, so that no account id can reach another key.
  const QByteArray encoded = QUrl::toPercentEncoding(accountId, QByteArrayLiteral("!*'()"));
  return namespace_ + QLatin1Char('.') + QString::fromLatin1(encoded) + QStringLiteral(".payments");
}

std::vector<Json> PendingPayments::records(const QString& accountId) const {
  std::optional<QString> stored;
  try {
    stored = prefs_->getString(key(accountId));
  } catch (const std::exception& e) {
    qCWarning(lcPaymentRecords) << "reading pending orders failed:" << e.what();
  }
  if (!stored) return {};
  // With exceptions switched off, broken text yields a discarded value, which fails the array test
  // below.
  const Json parsed = Json::parse(stored->toStdString(), nullptr, false);
  if (!parsed.is_array()) return {};
  return asList(parsed);
}

void PendingPayments::save(const QString& accountId, const Json& record) {
  const QString id = text(record, "id");
  auto all = records(accountId);
  std::erase_if(all, [&](const Json& r) { return text(r, "id") == id; });
  all.push_back(record);
  write(accountId, all);
}

void PendingPayments::remove(const QString& accountId, const QString& id) {
  auto all = records(accountId);
  std::erase_if(all, [&](const Json& r) { return text(r, "id") == id; });
  // Removing the last order stores "[]" and keeps the key; it reads back as no orders.
  write(accountId, all);
}

void PendingPayments::write(const QString& accountId, const std::vector<Json>& records) {
  Json array = Json::array();
  for (const auto& r : records) array.push_back(r);
  // dump() belongs inside the try as well, since it throws on text that is not valid UTF-8.
  try {
    // Replaced whole: a damaged value is overwritten rather than patched.
    prefs_->setString(key(accountId), fromStd(array.dump()));
  } catch (const std::exception& e) {
    qCWarning(lcPaymentRecords) << "writing pending orders failed:" << e.what();
  }
}

}  // namespace velmora
