/*
 * Reduces the session to an account and builds the VPN settings on top of it in steps. The session
 * yields an account id, the id yields a ConnectionPreferences object or null, and the two
 * controllers are built around that object, so a change of account replaces all three. The line
 * catalogue takes a path of its own: it watches the session directly and fetches through the
 * repository.
 */
#include "core/vpn/vpn_providers.h"

#include "core/app_providers.h"
#include "core/network/business_repository.h"
#include "core/session_providers.h"
#include "core/storage/preferences.h"

namespace velmora {

std::optional<Account> signedInAccount(const SessionState& session) {
  // Two layers are tested: whether the session holds data at all, then whether that data holds an
  // account. Hence the double dereference.
  if (session.data && session.data->has_value()) return **session.data;
  return std::nullopt;
}

const Value<std::optional<QString>> signedInAccountIdProvider(
    "signedInAccountIdProvider", [](Ref& ref) -> std::optional<QString> {
      const auto account = signedInAccount(ref.watch(sessionProvider));
      if (!account || account->id.isEmpty()) return std::nullopt;
      return account->id;
    });

const Value<std::shared_ptr<ConnectionPreferences>> connectionPreferencesProvider(
    "connectionPreferencesProvider", [](Ref& ref) -> std::shared_ptr<ConnectionPreferences> {
      const auto id = ref.watch(signedInAccountIdProvider);
      if (!id) return nullptr;
      return std::make_shared<ConnectionPreferences>(ref.watch(preferencesProvider),
                                                     ref.watch(configProvider).storageNamespace(),
                                                     *id, ref.read(clockProvider));
    });

const Controller<LineSelectionController> lineProvider("lineProvider", [](Ref& ref) {
  return std::make_shared<LineSelectionController>(ref.watch(connectionPreferencesProvider));
});

const Controller<RoutingModeController> globalModeProvider("globalModeProvider", [](Ref& ref) {
  return std::make_shared<RoutingModeController>(ref.watch(connectionPreferencesProvider));
});

const Async<std::vector<Line>> linesProvider(
    "linesProvider", [](Ref& ref) -> QCoro::Task<std::vector<Line>> {
      const bool signedIn = signedInAccount(ref.watch(sessionProvider)).has_value();
      // The repository is only needed (and only created) for a signed-in account.
      std::shared_ptr<BusinessRepository> repository;
      if (signedIn) repository = ref.watch(repositoryProvider);
      // The repository goes in as a parameter because a coroutine keeps its parameters in its own
      // frame. A capture would live in this temporary lambda and be gone once the task suspends.
      return [](std::shared_ptr<BusinessRepository> repo) -> QCoro::Task<std::vector<Line>> {
        if (!repo) co_return std::vector<Line>{};
        auto lines = co_await repo->lines();
        co_return lines;
      }(std::move(repository));
    });

}  // namespace velmora
