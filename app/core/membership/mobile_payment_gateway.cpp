/*
 * Runs payments as coroutines that can be overtaken while suspended, so the account id, session
 * epoch and generation are captured at the start and compared again before a result is published.
 * purchase() records the order, opens its link and then hands over to resume(), which starts a
 * check round; a round that leaves orders open arms a timer, and that timer starts the next round.
 * inFlight_ lets callers share a running round, while retryTimer_ and generation_ retire rounds
 * that a newer check, a session change or dispose() has overtaken. A shared_ptr must own the
 * gateway before purchase() or resume() runs, since both depend on shared_from_this().
 */
#include "core/membership/mobile_payment_gateway.h"

#include <QtCore/QLoggingCategory>

#include "core/models/api_failure.h"
#include "core/network/business_repository.h"
#include "core/util/clock.h"

Q_LOGGING_CATEGORY(lcPayment, "velmora.payment")

namespace velmora {

namespace {

ApiFailure refused(const char* key) { return {-20, QString::fromLatin1(key)}; }

// The type behind an exception_ptr can only be learnt by rethrowing it, so the catch clauses sort
// it here and nothing leaves this function.
QString failureKey(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ApiFailure& f) {
    return f.key;
  } catch (...) {
  }
  return QStringLiteral("purchaseFailed");
}

// Records of another kind stay stored but are neither asked about nor counted when a round decides
// whether another is due.
bool isExternal(const Json& record) { return text(record, "kind") == QLatin1String("external"); }

}  // namespace

MobilePaymentGateway::MobilePaymentGateway(PaymentGatewayDeps deps) : deps_(std::move(deps)) {}

std::optional<Account> MobilePaymentGateway::memberAccount() const {
  auto account = deps_.account ? deps_.account() : std::nullopt;
  if (!account || account->isGuest) return std::nullopt;
  return account;
}

bool MobilePaymentGateway::current(const QString& uid, int epoch) const {
  // disposed_ comes first, so a disposed gateway no longer calls the epoch and account callbacks
  // from here. Epoch and id must both match: the same account under a new epoch is not current.
  if (disposed_ || deps_.epoch() != epoch) return false;
  const auto account = memberAccount();
  return account && account->id == uid;
}

// The generation also separates checks within one session: a round started under generation 3
// stops once resume() has moved on to 4.
bool MobilePaymentGateway::roundActive(const QString& uid, int epoch, int generation) const {
  return current(uid, epoch) && generation_ == generation;
}

void MobilePaymentGateway::publish(bool busy, std::optional<QString> message) {
  if (disposed_) return;
  setState(PaymentViewState{busy, std::move(message)});
}

std::vector<Json> MobilePaymentGateway::pendingOrders() const {
  const auto account = memberAccount();
  if (!account) return {};
  return pending().records(account->id);
}

QCoro::Task<void> MobilePaymentGateway::purchase(Offer offer, QString channelId) {
  // busy is cleared as soon as the link has opened, but purchasing_ stays set until the check that
  // follows has ended, so both are needed to turn away a second purchase.
  if (state().busy || purchasing_) co_return;
  const auto account = memberAccount();
  if (!account) throw ApiFailure(3, QStringLiteral("bindBeforePurchase"));
  const QString uid = account->id;
  const int epoch = deps_.epoch();
  // These refusals are thrown before purchasing_ is set, so they leave no flag to clear.
  if (asInt(Json(toStd(offer.id))) < 1) throw refused("productUnavailable");
  if (channelId.trimmed().isEmpty()) throw refused("selectPayment");

  // Held to the end: the checks below tell a disposed controller apart, not a destroyed one.
  const auto self = shared_from_this();
  purchasing_ = true;
  publish(true, std::nullopt);
  std::exception_ptr failure;
  try {
    const auto repository = deps_.repository();
    Query query;
    query.emplace_back(QStringLiteral("vip_id"), offer.id);
    query.emplace_back(QStringLiteral("pay_channel_target_id"), channelId);
    const Json answer = co_await repository->action(QStringLiteral("pay_client"), std::nullopt,
                                                    QStringLiteral("GET"), std::move(query));
    const Json data = asMap(answer);
    const QString orderId = field(data, "order_id");
    const QString payUrl = field(data, "pay_url");
    if (orderId.isEmpty()) throw failures::responseDecodeError();
    if (disposed_) {
      purchasing_ = false;
      co_return;
    }
    Json record = Json::object();
    record["id"] = toStd(orderId);
    record["kind"] = "external";
    // Recorded under the uid that asked, before the session check and before the link opens, so a
    // change of account during the request still leaves the order for that account's next check.
    pending().save(uid, record);
    qCInfo(lcPayment) << "order" << orderId << "pending";
    if (!current(uid, epoch)) {
      purchasing_ = false;
      co_return;
    }
    // The order stays pending even when its link cannot be used: later checks still ask.
    const auto link = paymentLink(payUrl);
    if (!link) throw refused("paymentLinkInvalid");
    // An empty launcher leaves opened false and ends as cannotOpenLink, like a launcher that
    // reports failure.
    const PaymentLauncher launch = deps_.launcher ? deps_.launcher() : PaymentLauncher();
    bool opened = false;
    if (launch) opened = co_await launch(*link);
    if (!opened) throw refused("cannotOpenLink");
    if (current(uid, epoch)) {
      publish(false, QStringLiteral("paymentPending"));
      co_await resume();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  purchasing_ = false;
  if (!failure) co_return;
  // A failure that belongs to another account or session is nobody's to show.
  if (!current(uid, epoch)) co_return;
  publish(false, failureKey(failure));
  std::rethrow_exception(failure);
}

QCoro::Task<void> MobilePaymentGateway::resume() {
  if (disposed_) co_return;
  const auto account = memberAccount();
  if (!account) co_return;
  const int epoch = deps_.epoch();
  // Only a round of the same epoch is worth joining; one from an earlier epoch stops at its next
  // check and would tell this caller nothing.
  if (inFlight_ && inFlightEpoch_ == epoch) {
    // A copy is needed because the finishing round resets inFlight_ before it completes the
    // waiters.
    const Completer<bool> running = *inFlight_;
    co_await running.wait();
    co_return;
  }
  // The waiting timer and the old generation are both retired, so that two chains of rounds never
  // run side by side.
  cancelRetry();
  const int generation = ++generation_;
  const Completer<bool> done = checkExternal(account->id, epoch, generation, 1);
  // Waits for the first round only; later rounds run from the timer after this has returned.
  co_await done.wait();
}

Completer<bool> MobilePaymentGateway::checkExternal(const QString& uid, int epoch, int generation,
                                                    int round) {
  // Recorded before the round starts: a round that ends at once must not leave itself behind.
  Completer<bool> done;
  const int id = ++nextInFlightId_;
  inFlight_ = done;
  inFlightEpoch_ = epoch;
  inFlightId_ = id;
  // Everything is passed as a parameter, not captured: parameters are copied into the coroutine's
  // frame, while captures would die with the temporary lambda at the first suspension. self keeps
  // the gateway alive until the round ends.
  [](std::shared_ptr<MobilePaymentGateway> self, QString uid, int epoch, int generation, int round,
     Completer<bool> done, int id) -> QCoro::Task<> {
    try {
      co_await self->checkExternalRound(uid, epoch, generation, round);
    } catch (const std::exception& e) {
      qCWarning(lcPayment) << "order check failed:" << e.what();
    } catch (...) {
      qCWarning(lcPayment) << "order check failed";
    }
    // A round that finishes late must not clear the entry of a newer one, hence the comparison by
    // id. Completing done after a failure too keeps waiters from hanging.
    if (self->inFlightId_ == id) self->inFlight_.reset();
    done.complete(true);
  }(shared_from_this(), uid, epoch, generation, round, done, id);
  return done;
}

QCoro::Task<void> MobilePaymentGateway::checkExternalRound(QString uid, int epoch, int generation,
                                                           int round) {
  if (!roundActive(uid, epoch, generation)) co_return;
  std::vector<QString> ids;
  for (const Json& r : pending().records(uid)) {
    if (isExternal(r)) ids.push_back(text(r, "id"));
  }
  bool sawFailure = false;
  for (const QString& orderId : ids) {
    if (!roundActive(uid, epoch, generation)) co_return;
    std::optional<Json> answer;
    try {
      const auto repository = deps_.repository();
      Json body = Json::object();
      body["oid"] = toStd(orderId);
      answer = co_await repository->api()->request(QStringLiteral("/api/order_query"),
                                                   QStringLiteral("POST"), {}, std::move(body));
    } catch (...) {
      // A failed query says nothing about the payment, so the order stays pending and the
      // remaining orders are still asked about.
      answer.reset();
    }
    if (!answer) {
      if (roundActive(uid, epoch, generation)) {
        publish(false, QStringLiteral("verificationPending"));
        sawFailure = true;
      }
      continue;
    }
    // A paid answer that arrives after the round was retired is dropped with its record still
    // stored, so a later check can ask again.
    if (!roundActive(uid, epoch, generation)) co_return;
    if (integer(member(*answer, "status")) != 1) continue;
    pending().remove(uid, orderId);
    qCInfo(lcPayment) << "order" << orderId << "paid";
    co_await refreshEntitlements(uid, epoch);
    if (roundActive(uid, epoch, generation)) publish(false, QStringLiteral("purchaseSuccess"));
  }
  if (!roundActive(uid, epoch, generation)) co_return;
  // Read again instead of derived from ids, so an order saved while this round was suspended
  // counts as open too.
  const auto left = pending().records(uid);
  if (std::none_of(left.begin(), left.end(), isExternal)) co_return;
  // Rounds 1 to 3 arm another and round 4 gives the verdict, so the last one starts at least 3 x
  // 2000 = 6000 ms after the first. sawFailure covers the final round alone: a query that failed
  // in round 2 but was answered in round 4 ends as paymentNotConfirmed.
  if (round < kRounds) {
    startRetry(uid, epoch, generation, round + 1);
  } else {
    publish(false, sawFailure ? QStringLiteral("verificationPending")
                              : QStringLiteral("paymentNotConfirmed"));
  }
}

QCoro::Task<void> MobilePaymentGateway::refreshEntitlements(QString uid, int epoch) {
  // Tests current() and not roundActive(): a newer check in the same session does not make this
  // refresh pointless.
  if (!current(uid, epoch)) co_return;
  if (deps_.invalidateOrders) deps_.invalidateOrders();
  if (!deps_.refreshAccount) co_return;
  try {
    co_await deps_.refreshAccount();
  } catch (...) {
    // The next read of the account shows the membership; the payment itself went through.
    qCInfo(lcPayment) << "reading the account after a payment failed";
  }
}

void MobilePaymentGateway::startRetry(const QString& uid, int epoch, int generation,
                                      int nextRound) {
  cancelRetry();
  auto cancelled = std::make_shared<bool>(false);
  retryTimer_ = cancelled;
  // Weak: a timer nobody fires must not keep the controller.
  [](std::weak_ptr<MobilePaymentGateway> weak, std::shared_ptr<Clock> clock,
     std::shared_ptr<bool> cancelled, QString uid, int epoch, int generation,
     int round) -> QCoro::Task<> {
    // Cancelling does not cut the sleep short; the coroutine wakes as usual, sees the flag and
    // returns.
    co_await clock->sleep(kRoundGapMs);
    if (*cancelled) co_return;
    const auto self = weak.lock();
    if (!self) co_return;
    if (self->retryTimer_ == cancelled) self->retryTimer_.reset();
    if (!self->roundActive(uid, epoch, generation)) co_return;
    self->checkExternal(uid, epoch, generation, round);
  }(weak_from_this(), deps_.clock, cancelled, uid, epoch, generation, nextRound);
}

void MobilePaymentGateway::cancelRetry() {
  if (!retryTimer_) return;
  *retryTimer_ = true;
  retryTimer_.reset();
}

void MobilePaymentGateway::sessionChanged() {
  cancelRetry();
  ++generation_;
  // Clears busy even if a purchase is still suspended; purchasing_ keeps a second one out until
  // that one has ended.
  publish(false, std::nullopt);
}

void MobilePaymentGateway::dispose() {
  cancelRetry();
  ++generation_;
  disposed_ = true;
}

}  // namespace velmora
