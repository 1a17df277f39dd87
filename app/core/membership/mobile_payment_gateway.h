#pragma once

// The payment flow's state holder. A purchase asks the service for an order, opens its payment
// link with the operating system and keeps the order as pending; resume() then asks the service
// about every pending order, in up to four rounds two seconds apart. A paid order refreshes the
// orders list and the account. Nothing is published for an account or session that is no
// longer current.

#include <QtCore/QString>
#include <QtCore/QUrl>
#include <functional>
#include <memory>
#include <optional>

#include "core/membership/membership_catalog.h"
#include "core/membership/payment_records.h"
#include "core/models/account.h"
#include "core/util/async.h"
#include "core/util/graph.h"

namespace velmora {

class BusinessRepository;
class Clock;
class Preferences;

struct PaymentViewState {
  bool busy = false;               // a purchase was accepted and is being started
  std::optional<QString> message;  // localisation key of the latest outcome
  bool operator==(const PaymentViewState&) const = default;
};

// Opens a link with the operating system's handler for its scheme; yields whether it did.
using PaymentLauncher = std::function<QCoro::Task<bool>(QUrl)>;

struct PaymentGatewayDeps {
  std::function<std::shared_ptr<BusinessRepository>()> repository;
  std::shared_ptr<Preferences> prefs;
  QString storageNamespace;
  std::shared_ptr<Clock> clock;
  std::function<int()> epoch;                         // the session epoch
  std::function<std::optional<Account>()> account;    // the session's account
  std::function<PaymentLauncher()> launcher;          // read when a link is opened
  std::function<void()> invalidateOrders;             // the orders page loads again
  std::function<QCoro::Task<void>()> refreshAccount;  // the session reads the account again
};

class MobilePaymentGateway : public StateNotifier<PaymentViewState>,
                             public std::enable_shared_from_this<MobilePaymentGateway> {
 public:
  static constexpr qint64 kRoundGapMs = 2000;
  static constexpr int kRounds = 4;

  explicit MobilePaymentGateway(PaymentGatewayDeps deps);

  // Fails with an ApiFailure before anything starts: 3 bindBeforePurchase (no account or a
  // guest), -20 productUnavailable or selectPayment; nothing is published then. Once started, a
  // failure is published under its key (purchaseFailed for one that is no ApiFailure) and
  // passed on, unless the session changed meanwhile. Does nothing while a purchase runs.
  QCoro::Task<void> purchase(Offer offer, QString channelId);
  // Checks the pending orders of the signed-in account; joins a check already running for this
  // session. Never fails.
  QCoro::Task<void> resume();
  // The session epoch changed: running checks retire and the state is cleared.
  void sessionChanged();
  // Stops every check; nothing is published afterwards.
  void dispose();

  // The signed-in account's orders still waiting for confirmation.
  std::vector<Json> pendingOrders() const;

 private:
  std::optional<Account> memberAccount() const;
  bool current(const QString& uid, int epoch) const;
  bool roundActive(const QString& uid, int epoch, int generation) const;
  void publish(bool busy, std::optional<QString> message);
  PendingPayments pending() const { return PendingPayments(deps_.prefs, deps_.storageNamespace); }

  Completer<bool> checkExternal(const QString& uid, int epoch, int generation, int round);
  QCoro::Task<void> checkExternalRound(QString uid, int epoch, int generation, int round);
  QCoro::Task<void> refreshEntitlements(QString uid, int epoch);
  void startRetry(const QString& uid, int epoch, int generation, int nextRound);
  void cancelRetry();

  PaymentGatewayDeps deps_;
  bool disposed_ = false;
  bool purchasing_ = false;
  int generation_ = 0;
  std::shared_ptr<bool> retryTimer_;  // the pending next round; true inside once cancelled
  std::optional<Completer<bool>> inFlight_;
  int inFlightEpoch_ = 0;
  int inFlightId_ = 0;
  int nextInFlightId_ = 0;
};

}  // namespace velmora
