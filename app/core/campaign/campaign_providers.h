#pragma once

// Graph entries of the campaign card: what the service advertises, the campaigns closed in this
// session, and the card images.

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <set>

#include "core/campaign/campaign_entry.h"
#include "core/network/http_transport.h"
#include "core/util/graph.h"

namespace velmora {

// The advertised campaign; an empty entry while "float_ball" loads, fails or is empty.
extern const Value<CampaignEntry> campaignEntryProvider;

// Identities of the campaigns the user closed. Starts empty for every session and account and
// is never stored.
extern const Mutable<std::set<QString>> campaignDismissedProvider;

// How card images are fetched: a transport like the service client's (same trust store and
// proxy choice). Tests replace it.
extern const Value<TransportFactory> campaignImageTransportProvider;

// The bytes of one card image per address, shared by every card showing it. Fails for an
// address that is not a plain web address and for any answer but a 2xx with a body.
extern const AsyncFamily<QByteArray, QString> campaignImageProvider;

}  // namespace velmora
