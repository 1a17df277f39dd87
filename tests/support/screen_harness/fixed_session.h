#pragma once

// A signed-in guest that never changes, for screen tests of the signed-in tabs: no restore, no
// service round trip, the launch already finished.

#include <functional>
#include <memory>

#include "core/app_providers.h"
#include "core/session/session_controller.h"
#include "core/session_providers.h"
#include "core/storage/preferences.h"
#include "core/storage/token_store.h"
#include "core/util/clock.h"
#include "core/util/graph.h"
#include "core/vpn/vpn_engine.h"
#include "core/vpn/vpn_providers.h"
#include "screen_harness.h"

namespace velmora::testing {

class FixedSession final : public SessionController {
 public:
  FixedSession(SessionDeps d, Account account) : SessionController(std::move(d)) {
    setState(SessionState::ofData(std::optional<Account>(std::move(account))));
  }
};

// Call from ScreenHarness::Options::overrides, after apiProvider is replaced.
inline void signInFixedAccount(Graph& g, std::shared_ptr<Preferences> prefs,
                               const QString& storageNamespace, Account account) {
  SessionDeps d;
  d.api = g.read(apiProvider);
  d.repository = g.read(repositoryProvider);
  d.tokens = std::make_shared<MemoryTokenStore>();
  d.prefs = std::move(prefs);
  d.storageNamespace = storageNamespace;
  d.epoch = [] { return 0; };
  d.bumpEpoch = [] {};
  g.overrideValue(sessionProvider, std::static_pointer_cast<SessionController>(
                                       std::make_shared<FixedSession>(d, account)));
  g.set(launchIntroCompleteProvider, true);
}

inline void signInFixedGuest(Graph& g, std::shared_ptr<Preferences> prefs,
                             const QString& storageNamespace) {
  Account account;
  account.id = QStringLiteral("u-1");
  account.isGuest = true;
  signInFixedAccount(g, std::move(prefs), storageNamespace, std::move(account));
}

// A signed-in tab screen: the service, clock and engine stand in for the real ones, the guest
// is fixed, and review shots may be taken in another language (VELMORA_SHOTS_LOCALE=zh-CN).
// `more` adds overrides of its own.
inline ScreenHarness::Options tabScreenOptions(QSize window, std::shared_ptr<ApiClient> service,
                                               std::shared_ptr<Clock> clock,
                                               std::shared_ptr<VpnEngine> engine,
                                               std::shared_ptr<Preferences> prefs,
                                               const QString& storageNamespace,
                                               std::function<void(Graph&)> more = {},
                                               std::optional<Account> account = std::nullopt) {
  ScreenHarness::Options options;
  options.window = window;
  if (qEnvironmentVariableIsSet("VELMORA_SHOTS_LOCALE")) {
    options.locale = qEnvironmentVariable("VELMORA_SHOTS_LOCALE");
  }
  options.preferences = prefs;
  options.overrides = [=](Graph& g) {
    g.overrideValue(apiProvider, service);
    g.overrideValue(clockProvider, clock);
    g.overrideValue(engineProvider, engine);
    if (more) more(g);
    if (account) {
      signInFixedAccount(g, prefs, storageNamespace, *account);
    } else {
      signInFixedGuest(g, prefs, storageNamespace);
    }
  };
  return options;
}

}  // namespace velmora::testing
