#pragma once

// Graph entries of the membership catalogue and the payment flow.

#include <vector>

#include "core/membership/membership_catalog.h"
#include "core/membership/mobile_payment_gateway.h"
#include "core/util/graph.h"

namespace velmora {

// The catalogue of the signed-in account, loaded again when the session epoch or the account
// changes; the empty catalogue, without a request, while signed out. Fails with an ApiFailure.
// The membership screen refreshes it to load both entries again.
extern const Async<MembershipCatalog> membershipCatalogProvider;
// The catalogue's offers, group after group.
extern const Async<std::vector<Offer>> offersProvider;
// Opens payment links. The core cannot reach the desktop's URL handlers, so this one refuses
// every link; the screen layer replaces it at start-up.
extern const Value<PaymentLauncher> paymentLauncherProvider;
// The payment flow for the life of the application; it follows the session epoch itself.
extern const Controller<MobilePaymentGateway> paymentProvider;

}  // namespace velmora
