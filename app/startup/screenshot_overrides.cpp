/*
 * Prepares the graph and the session for drawing a single screen. The function from
 * screenshotOverrides must run on the graph before the session is first used, as it swaps in an
 * in-memory token store and, for public routes, a session that is already signed out.
 * startScreenshotSession comes later: it reports public routes as ready at once, and for others
 * signs in as a guest before opening the route. Both steps rely on screenshotRouteIsPublic, so
 * they agree on which kind of session a route gets.
 */
#include "startup/screenshot_overrides.h"

#include <QtCore/QLoggingCategory>
#include <memory>

#include "core/app_providers.h"
#include "core/config/app_config.h"
#include "core/models/api_failure.h"
#include "core/session/session_controller.h"
#include "core/session_providers.h"
#include "core/storage/preferences.h"
#include "core/storage/token_store.h"
#include "screen/router.h"

namespace velmora {

namespace {

Q_LOGGING_CATEGORY(lcShot, "velmora.screenshot")

// A signed-out session that never contacts anyone.
class SignedOutSession final : public SessionController {
 public:
  explicit SignedOutSession(SessionDeps d) : SessionController(std::move(d)) {
    // Data holding an empty account means signed out and settled, so no initialize call is needed
    // to reach that state.
    setState(SessionState::ofData(std::optional<Account>()));
  }
};

}  // namespace

// Paths are compared exactly or by prefix: "/auth/login" and "/legal/a" are public, while
// "/auth/bind", "/auth/change" and a bare "/legal" are not.
bool screenshotRouteIsPublic(const QString& route) {
  return route == QLatin1String("/welcome") || route == QLatin1String("/startup") ||
         route == QLatin1String("/terms") || route == QLatin1String("/privacy") ||
         route.startsWith(QLatin1String("/legal/")) ||
         (route.startsWith(QLatin1String("/auth/")) && route != QLatin1String("/auth/bind") &&
          route != QLatin1String("/auth/change"));
}

std::function<void(Graph&)> screenshotOverrides(const QString& route) {
  return [route](Graph& graph) {
    // Shared by the graph and the signed-out session below, so both see the same tokens.
    auto tokens = std::make_shared<MemoryTokenStore>();
    graph.overrideValue(tokenStoreProvider, std::static_pointer_cast<TokenStore>(tokens));
    // "/startup" is left out because completing the intro would change the very screen being
    // drawn.
    if (route != QLatin1String("/startup")) graph.set(launchIntroCompleteProvider, true);
    if (!screenshotRouteIsPublic(route)) {
      // The guest has agreed already; the real session signs in when the window is up.
      const QString ns = graph.read(configProvider).storageNamespace();
      // The key starts with the configuration's namespace, so configProvider must be set before
      // this runs.
      graph.read(preferencesProvider)->setBool(ns + QStringLiteral(".consent.v1"), true);
      return;
    }
    SessionDeps d;
    d.api = graph.read(apiProvider);
    d.repository = graph.read(repositoryProvider);
    d.tokens = tokens;
    d.prefs = std::make_shared<MemoryPreferences>();
    d.storageNamespace = QStringLiteral("screenshot");
    // A fixed epoch and an empty bump keep this session apart from the graph's own epoch.
    d.epoch = [] { return 0; };
    d.bumpEpoch = [] {};
    graph.overrideValue(sessionProvider, std::static_pointer_cast<SessionController>(
                                             std::make_shared<SignedOutSession>(std::move(d))));
  };
}

void startScreenshotSession(Graph& graph, const QString& route, std::function<void(bool)> done) {
  if (screenshotRouteIsPublic(route)) {
    // Runs done before this function returns, so the caller must be ready for it by then.
    done(true);
    return;
  }
  // route and done are taken by value and live in the coroutine across its awaits; graph stays a
  // reference and must outlive the sign-in.
  [](Graph& graph, QString route, std::function<void(bool)> done) -> QCoro::Task<> {
    bool ok = true;
    try {
      auto session = graph.controller(sessionProvider);
      co_await session->initialize();
      co_await session->authenticate(QStringLiteral("yk_login"), Json::object());
    } catch (const ApiFailure& f) {
      // ApiFailure is caught first because it carries a key to log; other exceptions get the plain
      // message.
      qCWarning(lcShot) << "guest sign-in failed:" << f.key;
      ok = false;
    } catch (...) {
      qCWarning(lcShot) << "guest sign-in failed";
      ok = false;
    }
    // Reached after success and failure alike, and before done, so the route is already set when
    // the caller hears the result.
    graph.read(routerProvider)->replace(route);
    done(ok);
  }(graph, route, std::move(done));
}

}  // namespace velmora
