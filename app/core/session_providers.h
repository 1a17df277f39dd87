#pragma once

// Graph entries of the service client and the session.

#include <QtCore/QString>
#include <functional>
#include <memory>

#include "core/network/api_client.h"
#include "core/network/business_repository.h"
#include "core/session/session_controller.h"
#include "core/storage/token_store.h"
#include "core/util/graph.h"

namespace velmora {

// The session token's store: the storage namespace followed by ".token".
extern const Value<std::shared_ptr<TokenStore>> tokenStoreProvider;
// Whether the tunnel engine currently sends traffic through its local proxy; asked each time
// the service client builds a transport. The tunnel supplies it (linkSessionTunnel).
extern const Value<std::function<bool()>> usesLocalProxyProvider;
// The interface language tag sent with every request; the locale layer replaces it.
extern const Value<std::function<QString()>> languageTagProvider;
// What the session asks of the connection controller; the tunnel supplies it (linkSessionTunnel).
extern const Value<SessionTunnelHooks> sessionTunnelHooksProvider;
// The attribution step: yields an installation id or none (none at once on desktop).
extern const Value<std::function<QCoro::Task<std::optional<QString>>()>> attributionProvider;

extern const Value<std::shared_ptr<ApiClient>> apiProvider;
extern const Value<std::shared_ptr<BusinessRepository>> repositoryProvider;
extern const Controller<SessionController> sessionProvider;
// Data of one service read ("order_list", "home_notice", ...), null while signed out.
extern const AsyncFamily<Json, QString> resourceProvider;
// Reports the device once a day per account and version while the root watches it.
extern const Async<bool> deviceRegistrationProvider;

// The operating system's version text sent as the user agent and in the device name.
QString operatingSystemVersion();

// The tunnel is built above the session, so it hands its answers for usesLocalProxyProvider and
// sessionTunnelHooksProvider down through here when it is linked in. Without it the session
// sees no tunnel: no local proxy and nothing to disconnect. Answers true, for use as a static
// initialiser in the tunnel's own code.
struct SessionTunnelLink {
  std::function<bool(Graph&)> usesLocalProxy;
  std::function<SessionTunnelHooks(Graph&)> hooks;
};
bool linkSessionTunnel(SessionTunnelLink link);

}  // namespace velmora
