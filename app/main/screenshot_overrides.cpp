/*
 * Builds a function that replaces the graph's session with one whose state is set once from the
 * route. Private routes get a guest account with consent recorded, public ones no account. The
 * session still takes its API and repository from the graph, so those two providers must be
 * readable when the function runs.
 */
#include "main/screenshot_overrides.h"

#include <memory>

#include "core/app_providers.h"
#include "core/session/session_controller.h"
#include "core/session_providers.h"
#include "core/storage/preferences.h"
#include "core/storage/token_store.h"

namespace velmora {

namespace {

// A session that never contacts anyone and keeps the state it was given.
class FixedSession final : public SessionController {
 public:
  FixedSession(SessionDeps d, std::optional<Account> account) : SessionController(std::move(d)) {
    setState(SessionState::ofData(std::move(account)));
  }
};

}  // namespace

// Below "/auth/" only the exact paths "/auth/bind" and "/auth/change" need a session.
bool screenshotRouteIsPublic(const QString& route) {
  return route == QLatin1String("/welcome") || route == QLatin1String("/startup") ||
         route == QLatin1String("/terms") || route == QLatin1String("/privacy") ||
         route.startsWith(QLatin1String("/legal/")) ||
         (route.startsWith(QLatin1String("/auth/")) && route != QLatin1String("/auth/bind") &&
          route != QLatin1String("/auth/change"));
}

std::function<void(Graph&)> screenshotOverrides(const QString& route) {
  // The route is captured by value because the function runs after this call has returned.
  return [route](Graph& graph) {
    std::optional<Account> account;
    if (!screenshotRouteIsPublic(route)) {
      Account guest;
      guest.id = QStringLiteral("guest-screenshot");
      guest.isGuest = true;
      account = guest;
    }
    // A refresh from the shell still reaches the configured service; nothing signs in or out.
    SessionDeps d;
    d.api = graph.read(apiProvider);
    d.repository = graph.read(repositoryProvider);
    // Each run makes its own token and preference stores instead of reading any from the graph.
    d.tokens = std::make_shared<MemoryTokenStore>();
    d.prefs = std::make_shared<MemoryPreferences>();
    // The consent flag is stored under this prefix, as "screenshot.consent.v1".
    d.storageNamespace = QStringLiteral("screenshot");
    // A signed-in account has agreed already.
    if (account) d.prefs->setBool(d.storageNamespace + QStringLiteral(".consent.v1"), true);
    // The epoch stays 0 and bumping it does nothing, so this session never sees its epoch move.
    d.epoch = [] { return 0; };
    d.bumpEpoch = [] {};
    // Moves d and account away, so it must follow the consent check.
    std::shared_ptr<SessionController> session =
        std::make_shared<FixedSession>(std::move(d), std::move(account));
    graph.overrideValue(sessionProvider, std::move(session));
    if (route != QLatin1String("/startup")) graph.set(launchIntroCompleteProvider, true);
  };
}

}  // namespace velmora
