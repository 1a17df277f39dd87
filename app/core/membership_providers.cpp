/*
 * Wires the membership catalogue and the payment flow into the state graph. A new epoch or account
 * rebuilds the catalogue through watched entries, and the offers follow the catalogue's state. The
 * gateway is built from values that are read, not watched, and from callbacks that query the graph
 * when called, so a session change reaches it through a listener instead of a rebuild.
 */
#include "core/membership_providers.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QTimer>

#include "core/app_providers.h"
#include "core/config/app_config.h"
#include "core/network/business_repository.h"
#include "core/session_providers.h"

Q_LOGGING_CATEGORY(lcMembership, "velmora.membership")

namespace velmora {

namespace {

// Both the session data and the account inside it can be absent, and either case reads as no
// account.
std::optional<Account> accountOf(const SessionState& session) {
  if (session.data && session.data->has_value()) return **session.data;
  return std::nullopt;
}

// The session's account alone, so that the catalogue does not load again while the session
// merely reloads the same account.
const Value<std::optional<Account>> catalogueAccountProvider(
    "catalogueAccountProvider", [](Ref& ref) { return accountOf(ref.watch(sessionProvider)); });

// Takes plain values, so all watching is done before the coroutine starts and ref is not needed
// after a suspension.
QCoro::Task<MembershipCatalog> loadCatalogue(bool signedIn,
                                             std::shared_ptr<BusinessRepository> repository) {
  if (!signedIn) co_return MembershipCatalog::empty();
  const Json data = co_await repository->membershipCatalog();
  co_return MembershipCatalog::fromApi(data);
}

QCoro::Task<std::vector<Offer>> offersOf(MembershipCatalog catalog) { co_return catalog.offers(); }

QCoro::Task<std::vector<Offer>> failWith(std::exception_ptr error) {
  std::rethrow_exception(error);
  // Never reached, but it makes this function a coroutine: the exception then travels inside the
  // task instead of escaping into the provider's build.
  co_return {};
}

// Ends once this build is replaced; its result is dropped then.
QCoro::Task<std::vector<Offer>> untilReplaced(Completer<bool> replaced) {
  co_await replaced.wait();
  co_return {};
}

QCoro::Task<void> refreshSession(std::shared_ptr<SessionController> session) {
  co_await session->refresh();
}

}  // namespace

const Async<MembershipCatalog> membershipCatalogProvider(
    "membershipCatalogProvider", [](Ref& ref) -> QCoro::Task<MembershipCatalog> {
      // The value is unused; watching it reloads the catalogue when the epoch changes but the
      // account stays the same.
      ref.watch(sessionEpochProvider);
      const bool signedIn = ref.watch(catalogueAccountProvider).has_value();
      return loadCatalogue(signedIn, ref.watch(repositoryProvider));
    });

const Async<std::vector<Offer>> offersProvider(
    "offersProvider", [](Ref& ref) -> QCoro::Task<std::vector<Offer>> {
      const auto catalog = ref.watch(membershipCatalogProvider);
      // Data is tested before the error, so a catalogue that holds both still yields its offers.
      if (catalog.hasData()) return offersOf(*catalog.data);
      if (catalog.hasError()) return failWith(catalog.error);
      // Still loading: the catalogue's answer rebuilds this entry. The waiting build is let go
      // on a later turn of the event loop, never inside the graph's own update.
      Completer<bool> replaced;
      // Without this completion, untilReplaced() would stay suspended after its build is gone.
      ref.onDispose([replaced]() mutable {
        QTimer::singleShot(0, [replaced]() mutable { replaced.complete(true); });
      });
      return untilReplaced(replaced);
    });

const Value<PaymentLauncher> paymentLauncherProvider("paymentLauncherProvider", [](Ref&) {
  return PaymentLauncher([](QUrl) -> QCoro::Task<bool> {
    qCWarning(lcMembership) << "no payment launcher installed: the link was not opened";
    co_return false;
  });
});

const Controller<MobilePaymentGateway> paymentProvider("paymentProvider", [](Ref& ref) {
  Graph& g = ref.graph();
  PaymentGatewayDeps d;
  // The callbacks hold the graph by reference, so it must outlive every call the gateway makes.
  // Reading on each call picks up the entry's present value.
  d.repository = [&g] { return g.read(repositoryProvider); };
  d.prefs = ref.read(preferencesProvider);
  d.storageNamespace = ref.read(configProvider).storageNamespace();
  d.clock = ref.read(clockProvider);
  d.epoch = [&g] { return g.read(sessionEpochProvider); };
  d.account = [&g] { return accountOf(g.read(sessionProvider)); };
  d.launcher = [&g] { return g.read(paymentLauncherProvider); };
  d.invalidateOrders = [&g] {
    const auto& orders = resourceProvider(QStringLiteral("order_list"));
    // An orders entry that does not exist yet is left alone, so a payment does not create it.
    if (g.exists(orders)) g.refresh(orders);
  };
  // The coroutine takes the controller's shared_ptr as a parameter, which keeps it alive until the
  // refresh ends.
  d.refreshAccount = [&g] { return refreshSession(g.controller(sessionProvider)); };
  auto gateway = std::make_shared<MobilePaymentGateway>(std::move(d));
  auto onEpoch = std::make_shared<Subscription>(
      g.listen(sessionEpochProvider, [weak = std::weak_ptr<MobilePaymentGateway>(gateway)](int) {
        if (auto gw = weak.lock()) gw->sessionChanged();
      }));
  // The listener holds the gateway weakly, while this closure holds it strongly. Cancelling first
  // means no epoch change is delivered to a disposed gateway.
  ref.onDispose([gateway, onEpoch] {
    onEpoch->cancel();
    gateway->dispose();
  });
  return gateway;
});

}  // namespace velmora
