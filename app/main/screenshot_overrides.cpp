#include "main/screenshot_overrides.h"

#include <memory>

#include "core/app_providers.h"
#include "core/session/session_controller.h"
#include "core/session_providers.h"
#include "core/storage/preferences.h"

namespace velmora {

namespace {

// A session that never contacts anyone and keeps the state it was given.
class FixedSession final : public SessionController {
 public:
  FixedSession(std::shared_ptr<Preferences> prefs, std::optional<Account> account)
      : SessionController(deps(std::move(prefs))) {
    setState(SessionState::ofData(std::move(account)));
  }

 private:
  static SessionDeps deps(std::shared_ptr<Preferences> prefs) {
    SessionDeps d;
    d.prefs = std::move(prefs);
    d.storageNamespace = QStringLiteral("screenshot");
    return d;
  }
};

}  // namespace

bool screenshotRouteIsPublic(const QString& route) {
  return route == QLatin1String("/welcome") || route == QLatin1String("/startup") ||
         route == QLatin1String("/terms") || route == QLatin1String("/privacy") ||
         route.startsWith(QLatin1String("/legal/")) ||
         (route.startsWith(QLatin1String("/auth/")) && route != QLatin1String("/auth/bind") &&
          route != QLatin1String("/auth/change"));
}

std::function<void(Graph&)> screenshotOverrides(const QString& route) {
  return [route](Graph& graph) {
    std::optional<Account> account;
    if (!screenshotRouteIsPublic(route)) {
      Account guest;
      guest.id = QStringLiteral("guest-screenshot");
      guest.isGuest = true;
      account = guest;
    }
    auto prefs = std::make_shared<MemoryPreferences>();
    graph.overrideValue(sessionProvider, std::make_shared<FixedSession>(prefs, std::move(account)));
    if (route != QLatin1String("/startup")) graph.set(launchIntroCompleteProvider, true);
  };
}

}  // namespace velmora
