/*
 * Runs each account write as a coroutine that publishes its phase under a string key. The public
 * actions build a submit step and a refresh step; run() sends the first, registers the second and
 * lets refreshStep() publish whether the reload worked. Across an await, both hold only a weak
 * pointer to the controller and afterwards compare the session counter and epoch with the values
 * they were given or took at the start, so late work of an old session publishes nothing.
 * Published state objects are replaced, not edited, which lets refreshWelfare() detect a change by
 * comparing pointers.
 */
#include "core/business_actions.h"

#include "core/util/async.h"

namespace velmora {

namespace {

using Phase = BusinessActionPhase;

BusinessActionState stateOf(Phase phase, std::optional<QString> message = std::nullopt,
                            BusinessActionResult result = {}) {
  BusinessActionState s;
  s.phase = phase;
  s.message = std::move(message);
  s.result = std::move(result);
  return s;
}

// The message a failed write shows.
QString failureMessage(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ApiFailure& f) {
    // -1: the request may have reached the service; the outcome is unknown.
    if (f.code == -1) return QStringLiteral("operationUncertain");
    return f.key;
  } catch (...) {
  }
  return QStringLiteral("requestFailed");
}

struct Finished {
  std::exception_ptr error;
};

// Turns the end of a task into a value: an exception is stored in Finished instead of escaping.
// Without the catch, a failing task would leave done incomplete and bothOf() waiting forever.
QCoro::Task<void> settleInto(QCoro::Task<void> task, Completer<Finished> done) {
  Finished f;
  try {
    co_await std::move(task);
  } catch (...) {
    f.error = std::current_exception();
  }
  done.complete(f);
}

// Fits a task with a value to bothOf(), which takes only void tasks. The slot is written on
// success alone, so it stays empty after a failed read.
QCoro::Task<void> keepWelfare(QCoro::Task<WelfareStatus> task,
                              std::shared_ptr<std::optional<WelfareStatus>> into) {
  WelfareStatus status = co_await std::move(task);
  *into = std::move(status);
}

QCoro::Task<void> dropWelfare(QCoro::Task<WelfareStatus> task) { co_await std::move(task); }

// Submit steps: plain coroutines over copies, never over the controller.
QCoro::Task<BusinessActionResult> readBulletinStep(std::shared_ptr<BusinessRepository> repo,
                                                   qint64 id) {
  co_await repo->readBulletin(id);
  co_return BusinessActionResult();
}

QCoro::Task<BusinessActionResult> revokeDeviceStep(std::shared_ptr<BusinessRepository> repo,
                                                   AccountDevice device) {
  // The repository refuses an empty id and this device before sending.
  Json body = Json::object();
  body["id"] = device.id.toStdString();
  body["is_self"] = device.isSelf ? 1 : 0;
  co_await repo->revokeDevice(std::move(body));
  co_return BusinessActionResult();
}

QCoro::Task<BusinessActionResult> sendFeedbackStep(std::shared_ptr<BusinessRepository> repo,
                                                   int type, QString content) {
  co_await repo->sendFeedback(type, std::move(content));
  co_return BusinessActionResult();
}

QCoro::Task<BusinessActionResult> claimWelfareStep(std::shared_ptr<BusinessRepository> repo) {
  const Json data = co_await repo->claimWelfare();
  BusinessActionResult result(WelfareResult::fromJson(data));
  co_return result;
}

QCoro::Task<BusinessActionResult> checkInStep(std::shared_ptr<BusinessRepository> repo) {
  CheckInResult r;
  r.message = co_await repo->checkIn();
  BusinessActionResult result(std::move(r));
  co_return result;
}

}  // namespace

const BusinessActionStateRef& idleBusinessActionState() {
  // One shared object, so two reads of an absent key also compare equal as pointers.
  static const BusinessActionStateRef idle = std::make_shared<const BusinessActionState>();
  return idle;
}

QCoro::Task<void> bothOf(QCoro::Task<void> a, QCoro::Task<void> b) {
  Completer<Finished> doneA;
  Completer<Finished> doneB;
  // QCoro tasks start eagerly, so both are under way before the first wait. The second is awaited
  // even if the first failed, so nothing is still running when this returns. If both fail, the
  // error of a is thrown whichever came first in time, and that of b is dropped.
  settleInto(std::move(a), doneA);
  settleInto(std::move(b), doneB);
  const Finished first = co_await doneA.wait();
  const Finished second = co_await doneB.wait();
  if (first.error) std::rethrow_exception(first.error);
  if (second.error) std::rethrow_exception(second.error);
}

BusinessActions::BusinessActions(BusinessActionsDeps deps) : deps_(std::move(deps)) {}

BusinessActionStateRef BusinessActions::status(const QString& key) const {
  auto it = state().find(key);
  return it == state().end() ? idleBusinessActionState() : it->second;
}

// Both numbers must match: session_ moves with resetSession(), the epoch with the application.
// Work begun at session 0, epoch 4 is stale as soon as either moves on.
bool BusinessActions::current(int session, int epoch) const {
  return session_ == session && deps_.sessionEpoch() == epoch;
}

// Copies the map and creates a new state object, so references handed out earlier keep showing the
// old state.
void BusinessActions::set(const QString& key, BusinessActionState s) {
  BusinessActionMap next = state();
  next[key] = std::make_shared<const BusinessActionState>(std::move(s));
  setState(std::move(next));
}

QCoro::Task<bool> BusinessActions::run(QString key, Submit submit, Refresh refresh) {
  const Phase phase = status(key)->phase;
  // This check also serves as the lock for the key. Nothing is awaited between it and the
  // submitting phase set below, so a second call on the same thread finds the key taken and
  // returns false.
  if (phase != Phase::idle && phase != Phase::failed) co_return false;
  const int s = session_;
  const int e = deps_.sessionEpoch();
  if (!deps_.signedIn()) co_return false;
  const std::weak_ptr<BusinessActions> weak = weak_from_this();
  set(key, stateOf(Phase::submitting));

  BusinessActionResult result;
  std::exception_ptr failure;
  try {
    BusinessActionResult answered = co_await submit();
    result = std::move(answered);
  } catch (...) {
    failure = std::current_exception();
  }
  // The controller may have gone during the submit, hence the fresh lock. A failure from an old
  // session still returns false but is not published.
  auto self = weak.lock();
  if (failure) {
    if (self && self->current(s, e))
      self->set(key, stateOf(Phase::failed, failureMessage(failure)));
    co_return false;
  }
  if (!self || !self->current(s, e)) co_return false;
  // Registered before the reload starts, because refreshStep() looks it up by key, and kept
  // afterwards so that retryRefresh() can run it again.
  self->refreshers_[key] = std::move(refresh);
  self->set(key, stateOf(Phase::refreshing, std::nullopt, result));
  self.reset();  // the controller may be discarded while the reload runs
  auto reload = refreshStep(weak, key, s, e);
  co_await std::move(reload);
  self = weak.lock();
  // True even when the reload failed: the write itself went through, and the failed reload shows
  // only in the refreshFailed phase.
  const bool stillCurrent = self && self->current(s, e);
  co_return stillCurrent;
}

QCoro::Task<void> BusinessActions::refreshStep(std::weak_ptr<BusinessActions> weak, QString key,
                                               int session, int epoch) {
  auto self = weak.lock();
  if (!self) co_return;
  // The result and the step are copied out before the controller is released, so both stay valid
  // if it is destroyed while the reload runs.
  const BusinessActionResult result = self->status(key)->result;
  Refresh step;
  if (auto it = self->refreshers_.find(key); it != self->refreshers_.end()) step = it->second;
  self.reset();
  bool reloaded = true;
  // A key with no registered reload counts as reloaded and goes straight to confirmed.
  if (step) {
    try {
      co_await step();
    } catch (...) {
      reloaded = false;
    }
  }
  self = weak.lock();
  if (!self || !self->current(session, epoch)) co_return;
  if (reloaded) {
    self->set(key, stateOf(Phase::confirmed, std::nullopt, result));
  } else {
    self->set(key, stateOf(Phase::refreshFailed, QStringLiteral("submittedRefreshFailed"), result));
  }
}

void BusinessActions::reset(const QString& key) {
  const Phase phase = status(key)->phase;
  // A write that is running or whose reload failed must stay visible, so it is not sent again.
  if (phase == Phase::submitting || phase == Phase::refreshing || phase == Phase::refreshFailed) {
    return;
  }
  refreshers_.erase(key);
  // An absent key already reads as idle, so no new map is published for it.
  if (!state().count(key)) return;
  BusinessActionMap next = state();
  next.erase(key);
  setState(std::move(next));
}

QCoro::Task<void> BusinessActions::retryRefresh(QString key) {
  const BusinessActionStateRef now = status(key);
  if (now->phase != Phase::refreshFailed) co_return;
  set(key, stateOf(Phase::refreshing, std::nullopt, now->result));
  // Only the reload runs again; the write is not repeated, and its result is carried along for the
  // confirmed state. The session and epoch are those of now, since resetSession() would have
  // removed an older entry.
  auto reload = refreshStep(weak_from_this(), key, session_, deps_.sessionEpoch());
  co_await std::move(reload);
}

void BusinessActions::resetSession() {
  // Advanced before the empty map is published, so whatever reacts to that map already sees the
  // new session.
  ++session_;
  refreshers_.clear();
  setState(BusinessActionMap());
}

QCoro::Task<bool> BusinessActions::readBulletin(qint64 id) {
  // The steps capture copies of the repository and the reload function, not this, so they can
  // finish after the controller is gone. The other actions do the same.
  auto repo = deps_.repository();
  auto reload = deps_.reloadUnread;
  // Named first: GCC 12 destroys std::function temporaries of a co_await expression twice.
  Submit submit = [repo, id] { return readBulletinStep(repo, id); };
  Refresh refresh = [reload] { return reload(); };
  auto task = run(actionKeys::notice(id), std::move(submit), std::move(refresh));
  const bool ok = co_await std::move(task);
  co_return ok;
}

QCoro::Task<bool> BusinessActions::revokeDevice(AccountDevice device) {
  auto repo = deps_.repository();
  auto reload = deps_.reloadDevices;
  const QString key = actionKeys::device(device.id);
  Submit submit = [repo, device] { return revokeDeviceStep(repo, device); };
  Refresh refresh = [reload] { return reload(); };
  auto task = run(key, std::move(submit), std::move(refresh));
  const bool ok = co_await std::move(task);
  co_return ok;
}

QCoro::Task<bool> BusinessActions::sendFeedback(int type, QString content) {
  const std::weak_ptr<BusinessActions> weak = weak_from_this();
  const int epoch = deps_.sessionEpoch();
  auto repo = deps_.repository();
  auto reload = deps_.reloadFeedbackHistory;
  Submit submit = [repo, type, content] { return sendFeedbackStep(repo, type, content); };
  Refresh refresh = [reload] { return reload(); };
  auto task = run(actionKeys::feedback(), std::move(submit), std::move(refresh));
  const bool ok = co_await std::move(task);
  if (ok) {
    auto self = weak.lock();
    // Compared again because ok was settled before this coroutine resumed; a draft belonging to a
    // later session must stay.
    if (self && self->deps_.sessionEpoch() == epoch) self->deps_.resetFeedbackDraft();
  }
  co_return ok;
}

QCoro::Task<bool> BusinessActions::claimWelfare() {
  auto repo = deps_.repository();
  auto welfare = deps_.reloadWelfare;
  auto account = deps_.refreshAccount;
  Submit submit = [repo] { return claimWelfareStep(repo); };
  // A claim can change both the benefit and the account, so confirmed requires both reloads to
  // succeed.
  Refresh refresh = [welfare, account] { return bothOf(dropWelfare(welfare()), account()); };
  auto task = run(actionKeys::welfare(), std::move(submit), std::move(refresh));
  const bool ok = co_await std::move(task);
  co_return ok;
}

QCoro::Task<bool> BusinessActions::checkIn() {
  auto repo = deps_.repository();
  auto welfare = deps_.reloadWelfare;
  auto account = deps_.refreshAccount;
  auto invalidate = deps_.invalidateCheckInStatus;
  Submit submit = [repo] { return checkInStep(repo); };
  Refresh refresh = [welfare, account, invalidate] {
    // Nothing waits for this, so the confirmed phase does not depend on the check-in status having
    // arrived.
    invalidate();
    return bothOf(dropWelfare(welfare()), account());
  };
  auto task = run(actionKeys::checkIn(), std::move(submit), std::move(refresh));
  const bool ok = co_await std::move(task);
  co_return ok;
}

QCoro::Task<void> BusinessActions::refreshWelfare() {
  const int s = session_;
  const int e = deps_.sessionEpoch();
  // Taken before the reads start, to tell afterwards whether either action moved on meanwhile.
  const BusinessActionStateRef checkInBefore = status(actionKeys::checkIn());
  const BusinessActionStateRef welfareBefore = status(actionKeys::welfare());
  const std::weak_ptr<BusinessActions> weak = weak_from_this();
  const BusinessActionsDeps deps = deps_;

  // bothOf() returns no value, so the welfare status comes back through this shared slot.
  auto fresh = std::make_shared<std::optional<WelfareStatus>>();
  auto welfare = keepWelfare(deps.reloadWelfare(), fresh);
  deps.invalidateCheckInStatus();
  auto both = bothOf(std::move(welfare), deps.refreshAccount());
  co_await std::move(both);

  auto self = weak.lock();
  if (!self || !self->current(s, e)) co_return;
  // If another check-in was confirmed during the reads, its state is a new object, the pointers
  // differ and it stays. An untouched one is released after both reads succeed; the claim below
  // also needs canClaim.
  if (checkInBefore->phase == Phase::confirmed &&
      self->status(actionKeys::checkIn()) == checkInBefore) {
    self->reset(actionKeys::checkIn());
  }
  // The session is checked again because reset() above publishes a state, and whatever reacts to
  // it may have changed the session.
  if (self->current(s, e) && fresh->has_value() && (*fresh)->canClaim == true &&
      welfareBefore->phase == Phase::confirmed &&
      self->status(actionKeys::welfare()) == welfareBefore) {
    self->reset(actionKeys::welfare());
  }
}

QCoro::Task<void> BusinessActions::refreshBenefits() {
  // A failed read reaches the caller as an exception; no phase is published for it.
  auto account = deps_.refreshAccount;
  co_await account();
}

}  // namespace velmora
