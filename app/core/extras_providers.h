#pragma once

// Graph entries of the account extras: the session-bound reads, the feedback draft and the
// controller every extras write goes through.

#include <QtCore/QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/app_providers.h"
#include "core/business_actions.h"
#include "core/extras/business_records.h"
#include "core/network/business_repository.h"
#include "core/session_providers.h"
#include "core/util/async.h"
#include "core/util/graph.h"

namespace velmora {

// The signed-in account's id, or none; changes only when the account does, not with every
// refresh of the account's details.
extern const Value<std::optional<QString>> sessionAccountIdProvider;

// A read bound to the session: recomputed at every sign-in, sign-out or change of account; fails
// with sessionExpired without an account, and with sessionChanged when the session changed (or
// the entry was discarded) before the answer came, so it never shows another account's data.
template <class T>
typename Async<T>::Factory businessQuery(
    std::function<QCoro::Task<T>(std::shared_ptr<BusinessRepository>)> read) {
  return [read](Ref& ref) -> QCoro::Task<T> {
    Graph& g = ref.graph();
    const std::weak_ptr<int> alive = ref.token();
    const int epoch = ref.watch(sessionEpochProvider);
    const bool signedIn = ref.watch(sessionAccountIdProvider).has_value();
    auto repository = ref.watch(repositoryProvider);
    return [](Graph& g, std::weak_ptr<int> alive, int epoch, bool signedIn,
              std::shared_ptr<BusinessRepository> repository,
              std::function<QCoro::Task<T>(std::shared_ptr<BusinessRepository>)> read)
               -> QCoro::Task<T> {
      if (!signedIn) throw failures::sessionExpired();
      auto reading = read(repository);
      T value = co_await std::move(reading);
      if (alive.expired() || g.read(sessionEpochProvider) != epoch) {
        throw failures::sessionChanged();
      }
      co_return value;
    }(g, alive, epoch, signedIn, std::move(repository), read);
  };
}

// Builds the entry again and finishes with its new value (or fails with its failure). An entry
// nobody watched is created for the time of the wait.
template <class T>
QCoro::Task<T> reloadEntry(Graph& g, const Async<T>& entry) {
  Completer<T> done;
  auto settle = [](Completer<T> d, const AsyncValue<T>& v) {  // copies share the result
    if (v.isLoading()) return;
    if (v.hasError()) {
      d.fail(v.error);
    } else {
      d.complete(*v.data);
    }
  };
  const bool existed = g.exists(entry);
  Subscription watching =
      g.listen(entry, [done, settle](const AsyncValue<T>& v) { settle(done, v); });
  if (existed) g.refresh(entry);
  settle(done, g.read(entry));
  T value = co_await done.wait();
  co_return value;
}

extern const Async<std::vector<Bulletin>> bulletinsProvider;
// The number of unread announcements, 0 or more.
extern const Async<qint64> unreadProvider;
extern const Async<std::vector<AccountDevice>> devicesProvider;
extern const Async<QString> deviceRuleProvider;
extern const Async<std::vector<FeedbackRecord>> feedbackHistoryProvider;
extern const Async<SupportContacts> supportContactsProvider;
extern const Async<WelfareStatus> welfareProvider;
extern const Async<CheckInStatus> checkInStatusProvider;

// The feedback form's draft; back to the default draft at every sign-in or sign-out.
extern const Mutable<FeedbackDraft> feedbackDraftProvider;

// Created once with an empty state; forgets everything at every change of the session epoch.
extern const Controller<BusinessActions> businessActionsProvider;

}  // namespace velmora
