#pragma once

// What the payment flow reads and keeps: payment channels, the check of a payment link before
// it goes to the operating system, and the account's pending orders in the preference store.

#include <QtCore/QString>
#include <QtCore/QUrl>
#include <memory>
#include <optional>
#include <vector>

#include "core/util/json_readers.h"

namespace velmora {

class Preferences;

struct PaymentChannel {
  QString id;  // sent as "pay_channel_target_id"
  qint64 type = 0;
  QString name;
  bool operator==(const PaymentChannel&) const = default;
};

// The channels of "/api/pay_channels" the client offers: types 1 and 2 with an id, in the
// service's order.
std::vector<PaymentChannel> paymentChannelsFrom(const Json& data);

// The link to open, or none when it must not be opened: no scheme, a scheme that runs or reads
// something locally (javascript, data, file, content, about), or a web link without a host.
// A payment application's own scheme needs no host.
std::optional<QUrl> paymentLink(const QString& text);

// Orders whose payment is still to be confirmed, per account, as a JSON array of objects under
// "<namespace>.<account id>.payments". Damaged storage reads as no orders.
class PendingPayments {
 public:
  PendingPayments(std::shared_ptr<Preferences> prefs, QString storageNamespace)
      : prefs_(std::move(prefs)), namespace_(std::move(storageNamespace)) {}

  QString key(const QString& accountId) const;
  std::vector<Json> records(const QString& accountId) const;
  // Replaces every record with the same "id" by this one, at the end.
  void save(const QString& accountId, const Json& record);
  // Drops every record with that "id".
  void remove(const QString& accountId, const QString& id);

 private:
  void write(const QString& accountId, const std::vector<Json>& records);

  std::shared_ptr<Preferences> prefs_;
  QString namespace_;
};

}  // namespace velmora
