#pragma once

// A signed-in guest that never changes, for screen tests of the signed-in tabs: no restore, no
// service round trip, the launch already finished.

#include <memory>

#include "core/app_providers.h"
#include "core/session/session_controller.h"
#include "core/session_providers.h"
#include "core/storage/preferences.h"
#include "core/storage/token_store.h"
#include "core/util/graph.h"

namespace velmora::testing {

class FixedSession final : public SessionController {
 public:
  FixedSession(SessionDeps d, Account account) : SessionController(std::move(d)) {
    setState(SessionState::ofData(std::optional<Account>(std::move(account))));
  }
};

// Call from ScreenHarness::Options::overrides, after apiProvider is replaced.
inline void signInFixedGuest(Graph& g, std::shared_ptr<Preferences> prefs,
                             const QString& storageNamespace) {
  SessionDeps d;
  d.api = g.read(apiProvider);
  d.repository = g.read(repositoryProvider);
  d.tokens = std::make_shared<MemoryTokenStore>();
  d.prefs = std::move(prefs);
  d.storageNamespace = storageNamespace;
  d.epoch = [] { return 0; };
  d.bumpEpoch = [] {};
  Account account;
  account.id = QStringLiteral("u-1");
  account.isGuest = true;
  g.overrideValue(sessionProvider, std::static_pointer_cast<SessionController>(
                                       std::make_shared<FixedSession>(d, account)));
  g.set(launchIntroCompleteProvider, true);
}

}  // namespace velmora::testing
