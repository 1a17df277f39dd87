#pragma once

// The typed front of the service: every feature calls the service through this and never builds
// a path itself.

#include <QtCore/QString>
#include <memory>
#include <optional>
#include <vector>

#include "core/membership/membership_catalog.h"
#include "core/membership/payment_records.h"
#include "core/models/account.h"
#include "core/models/line.h"
#include "core/network/api_client.h"

namespace velmora {

class BusinessRepository {
 public:
  explicit BusinessRepository(std::shared_ptr<ApiClient> api) : api_(std::move(api)) {}

  const std::shared_ptr<ApiClient>& api() const { return api_; }

  // GET of "/api/" + name; the decoded data.
  QCoro::Task<Json> fetch(QString name);
  // The method on "/api/" + name with an optional JSON body and query.
  QCoro::Task<Json> action(QString name, std::optional<Json> data = std::nullopt,
                           QString method = QString::fromLatin1("POST"), Query query = {});
  QCoro::Task<ApiResult> actionResult(QString name, std::optional<Json> data = std::nullopt,
                                      QString method = QString::fromLatin1("POST"),
                                      Query query = {});

  QCoro::Task<Account> account();
  QCoro::Task<std::vector<Line>> lines();
  // The node objects of a line, or of the service's automatic choice when line is none.
  QCoro::Task<std::vector<Json>> nodes(std::optional<Line> line);
  // The raw catalogue answer ("/api/vip_types"); the catalogue records read it.
  QCoro::Task<Json> membershipCatalog();
  // The offers of a freshly fetched catalogue.
  QCoro::Task<std::vector<Offer>> offers();
  // The payment channels the client offers ("/api/pay_channels", types 1 and 2).
  QCoro::Task<std::vector<PaymentChannel>> paymentChannels();

  // Lists whose every entry is an object, and objects; anything else is responseDecodeError.
  QCoro::Task<std::vector<Json>> feedbackHistory();
  QCoro::Task<void> sendFeedback(int type, QString content);
  QCoro::Task<std::vector<Json>> bulletins();
  QCoro::Task<qint64> unreadCount();
  QCoro::Task<void> readBulletin(qint64 id);
  QCoro::Task<std::vector<Json>> devices();
  QCoro::Task<QString> deviceRule();
  // device: an element of devices(); its "id" must be set and "is_self" must not be.
  QCoro::Task<void> revokeDevice(Json device);
  QCoro::Task<Json> contacts();
  QCoro::Task<Json> welfareStatus();
  // The claim answer; fails with trialUnavailable when nothing was granted.
  QCoro::Task<Json> claimWelfare();
  QCoro::Task<Json> checkInStatus();
  // The envelope's message of the check-in answer.
  QCoro::Task<QString> checkIn();

  static constexpr int kFeedbackMaxLength = 2000;

 private:
  std::shared_ptr<ApiClient> api_;
};

// Answer shapes shared by the extras records.
std::vector<Json> businessList(const Json& data);
Json businessObject(const Json& data);
// true for true, 1, "1", "true"; false for false, 0, "0", "false"; none otherwise.
std::optional<bool> welfareBoolean(const Json& value);

}  // namespace velmora
