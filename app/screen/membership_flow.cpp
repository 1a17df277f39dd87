/*
 * Runs one connection action and turns its exception into output for the screen. A failure is
 * dropped when the screen is gone or hidden or the session epoch has moved; a membership refusal
 * asks the user under a gate shared through the graph, and other failures show an error key. An
 * exception thrown while prompting still reaches the caller.
 */
#include "screen/membership_flow.h"

#include <exception>

#include "core/app_providers.h"
#include "core/models/api_failure.h"
#include "core/vpn/connection_providers.h"
#include "core/vpn/membership_gating.h"

namespace velmora {

QCoro::Task<void> performConnectionAction(ConnectionActionContext context, Graph& graph,
                                          std::function<QCoro::Task<void>()> action) {
  const int epoch = graph.read(sessionEpochProvider);
  // A handler may not contain co_await, so the failure is kept here and dealt with after the catch
  // block.
  std::exception_ptr failure;
  try {
    auto run = action();
    co_await std::move(run);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;

  // A screen that went away, or a session that changed, must not show the old failure.
  const auto sameScreen = [&context, &graph, epoch] {
    return (!context.mounted || context.mounted()) && graph.read(sessionEpochProvider) == epoch;
  };
  if (!sameScreen() || (context.visible && !context.visible())) co_return;

  std::optional<ApiFailure> api;
  try {
    std::rethrow_exception(failure);
  } catch (const ApiFailure& f) {
    api = f;
  } catch (...) {
  }

  if (api && isMembershipPermission(api->code)) {
    auto gate = graph.controller(membershipPromptOpenProvider);
    // A refused gate ends the call silently, without close(), because this call did not open it.
    if (!gate->tryOpen()) co_return;
    try {
      bool view = false;
      if (context.askMembership) {
        Subscription watch = graph.listen(sessionEpochProvider, [&context, epoch](int now) {
          if (now != epoch && context.dismissPrompt) context.dismissPrompt();
        });
        auto ask = context.askMembership(QString::fromLatin1(kConnectionAccessTitle), api->key);
        view = co_await std::move(ask);
        watch.cancel();
      }
      // Checked again because the session or screen may have changed while the user was deciding.
      if (view && sameScreen()) {
        graph.controller(membershipEntryProvider)
            ->set(MembershipEntry{membershipLevelFor(api->code)});
        if (context.navigate) context.navigate(QString::fromLatin1(kMembershipRoute));
      }
    } catch (...) {
      // Without this, an exception would leave the gate open after the prompt has ended.
      gate->close();
      throw;
    }
    gate->close();
    co_return;
  }

  if (context.showError) {
    context.showError(api ? api->key : failures::requestFailed().key);
  }
}

}  // namespace velmora
