/*
 * Defines the graph entries that read the account extras and the controller that performs actions
 * on them. A read entry calls the repository through businessQuery, which guards against a changed
 * session, and listOf or objectOf turns the raw JSON into records where needed. The actions
 * controller gets its access to the graph as a set of hooks, so it can reload or reset these same
 * entries after its work. Those hooks look values up when called instead of watching them, so a
 * session change does not rebuild the controller but reaches it through a listener.
 */
#include "core/extras_providers.h"

namespace velmora {

namespace {

template <class Record>
QCoro::Task<std::vector<Record>> listOf(QCoro::Task<std::vector<Json>> read) {
  // The task parameter lives in the coroutine frame, so the pending read stays owned while this
  // waits. A failure of the read passes through to the entry.
  const std::vector<Json> list = co_await std::move(read);
  co_return recordsOf<Record>(list);
}

template <class Record>
QCoro::Task<Record> objectOf(QCoro::Task<Json> read) {
  const Json data = co_await std::move(read);
  co_return Record::fromJson(data);
}

using Repo = std::shared_ptr<BusinessRepository>;

}  // namespace

// Gives none both while the session has no data and when its data holds no account. Reducing the
// session to the id lets dependants ignore changes to other account details.
const Value<std::optional<QString>> sessionAccountIdProvider(
    "sessionAccountIdProvider", [](Ref& ref) -> std::optional<QString> {
      const SessionState session = ref.watch(sessionProvider);
      if (!session.data || !session.data->has_value()) return std::nullopt;
      return (*session.data)->id;
    });

const Async<std::vector<Bulletin>> bulletinsProvider(
    "bulletinsProvider",
    businessQuery<std::vector<Bulletin>>([](Repo r) { return listOf<Bulletin>(r->bulletins()); }),
    true);

const Async<qint64> unreadProvider("unreadProvider",
                                   businessQuery<qint64>([](Repo r) { return r->unreadCount(); }),
                                   true);

const Async<std::vector<AccountDevice>> devicesProvider(
    "devicesProvider", businessQuery<std::vector<AccountDevice>>([](Repo r) {
      return listOf<AccountDevice>(r->devices());
    }),
    true);

const Async<QString> deviceRuleProvider("deviceRuleProvider", businessQuery<QString>([](Repo r) {
                                          return r->deviceRule();
                                        }),
                                        true);

const Async<std::vector<FeedbackRecord>> feedbackHistoryProvider(
    "feedbackHistoryProvider", businessQuery<std::vector<FeedbackRecord>>([](Repo r) {
      return listOf<FeedbackRecord>(r->feedbackHistory());
    }),
    true);

const Async<SupportContacts> supportContactsProvider(
    "supportContactsProvider",
    businessQuery<SupportContacts>([](Repo r) { return objectOf<SupportContacts>(r->contacts()); }),
    true);

const Async<WelfareStatus> welfareProvider("welfareProvider",
                                           businessQuery<WelfareStatus>([](Repo r) {
                                             return objectOf<WelfareStatus>(r->welfareStatus());
                                           }),
                                           true);

const Async<CheckInStatus> checkInStatusProvider("checkInStatusProvider",
                                                 businessQuery<CheckInStatus>([](Repo r) {
                                                   return objectOf<CheckInStatus>(
                                                       r->checkInStatus());
                                                 }),
                                                 true);

const Mutable<FeedbackDraft> feedbackDraftProvider("feedbackDraftProvider", [](Ref& ref) {
  // The value is not used; watching it is what makes the draft rebuild to its default when the
  // epoch changes.
  ref.watch(sessionEpochProvider);
  return FeedbackDraft{};
});

const Controller<BusinessActions> businessActionsProvider("businessActionsProvider", [](Ref& ref) {
  Graph& g = ref.graph();
  // The controller can outlive this build (work still running): every hook checks.
  const std::weak_ptr<int> alive = ref.token();
  BusinessActionsDeps d;
  // After disposal the graph reference may no longer be usable, so the token is tested before it
  // is touched and -1 stands in for the epoch.
  d.sessionEpoch = [&g, alive] { return alive.expired() ? -1 : g.read(sessionEpochProvider); };
  d.signedIn = [&g, alive] {
    return !alive.expired() && g.read(sessionAccountIdProvider).has_value();
  };
  // Hooks that must deliver something throw sessionChanged once the token has expired, while those
  // that only reset or invalidate quietly do nothing.
  d.repository = [&g, alive]() -> std::shared_ptr<BusinessRepository> {
    if (alive.expired()) throw failures::sessionChanged();
    return g.read(repositoryProvider);
  };
  // Builds one reload hook per entry. The entry is captured by reference, which holds because the
  // entries passed in are namespace-level constants that outlive the controller.
  auto reload = [&g, alive](const auto& entry) {
    return [&g, alive, &entry]() -> QCoro::Task<void> {
      if (alive.expired()) throw failures::sessionChanged();
      co_await reloadEntry(g, entry);
    };
  };
  d.reloadUnread = reload(unreadProvider);
  d.reloadDevices = reload(devicesProvider);
  d.reloadFeedbackHistory = reload(feedbackHistoryProvider);
  // Written out separately because this hook hands the fresh status back to its caller, whereas
  // the hooks made by reload drop the value.
  d.reloadWelfare = [&g, alive]() -> QCoro::Task<WelfareStatus> {
    if (alive.expired()) throw failures::sessionChanged();
    WelfareStatus status = co_await reloadEntry(g, welfareProvider);
    co_return status;
  };
  // Only triggers a rebuild and does not wait for the new status, unlike the reload hooks.
  d.invalidateCheckInStatus = [&g, alive] {
    if (!alive.expired()) g.refresh(checkInStatusProvider);
  };
  d.refreshAccount = [&g, alive]() -> QCoro::Task<void> {
    if (alive.expired()) throw failures::sessionChanged();
    auto session = g.controller(sessionProvider);
    co_await session->refresh();
  };
  d.resetFeedbackDraft = [&g, alive] {
    if (!alive.expired()) g.set(feedbackDraftProvider, FeedbackDraft{});
  };
  auto actions = std::make_shared<BusinessActions>(std::move(d));
  // The listener holds the controller weakly, so the subscription alone cannot keep it alive after
  // its other owners let go.
  const std::weak_ptr<BusinessActions> weak = actions;
  auto listening = std::make_shared<Subscription>(g.listen(sessionEpochProvider, [weak](int) {
    if (auto a = weak.lock()) a->resetSession();
  }));
  // The dispose callback owns the subscription, which keeps the listener in place until this build
  // is discarded and then cancels it.
  ref.onDispose([listening] { listening->cancel(); });
  return actions;
});

}  // namespace velmora
