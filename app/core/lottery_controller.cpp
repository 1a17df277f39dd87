/*
 * Loads the draw cycle with the first page of rewards, appends further pages and sends the entry.
 * Each coroutine remembers a weak pointer and a generation, and after a wait it touches the
 * controller only if it still exists and the generation is unchanged. refresh() and claim() start
 * a new generation, which discards a page still being fetched; loadMore() runs within the current
 * one. claim() locks the page before sending, and a clear refusal or a refresh that shows another
 * cycle unlocks it.
 */
#include "core/lottery_controller.h"

#include <set>

#include "core/models/api_failure.h"

namespace velmora {

namespace {

// An exception_ptr can only be inspected by rethrowing it. Anything other than an ApiFailure falls
// through to the general key.
QString keyOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ApiFailure& f) {
    return f.key;
  } catch (...) {
  }
  return QStringLiteral("requestFailed");
}

// Whether the service answered the entry with a refusal, so it certainly did not count.
bool definiteRefusal(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ApiFailure& f) {
    // A 409 counts as a refusal and unlocks the page; a 500, a negative code or another exception
    // type leaves the entry uncertain and locked.
    return f.code >= 0 && f.code <= 499;
  } catch (...) {
  }
  return false;
}

}  // namespace

// An unset field keeps its old value. info and result are doubly optional: the outer level says
// whether to change them, the inner one may set them to none.
LotteryState LotteryState::copy(const Change& c) const {
  LotteryState s = *this;
  if (c.info) s.info = *c.info;
  if (c.records) s.records = *c.records;
  if (c.page) s.page = *c.page;
  if (c.hasMore) s.hasMore = *c.hasMore;
  if (c.loading) s.loading = *c.loading;
  if (c.loadingMore) s.loadingMore = *c.loadingMore;
  if (c.submitting) s.submitting = *c.submitting;
  if (c.refreshFailed) s.refreshFailed = *c.refreshFailed;
  if (c.uncertain) s.uncertain = *c.uncertain;
  if (c.locked) s.locked = *c.locked;
  if (c.result) s.result = *c.result;
  if (c.clearResult) s.result.reset();
  // Assigned unconditionally, so each publish without an error clears the previous one.
  s.error = c.error;
  return s;
}

LotteryController::LotteryController(std::shared_ptr<LotteryRepository> repository,
                                     OnLocked onLocked)
    : repository_(std::move(repository)), onLocked_(std::move(onLocked)) {}

QCoro::Task<void> LotteryController::refresh() {
  // A refresh during an entry would start a new generation, and claim() would then discard its own
  // answer.
  if (state().loading || state().submitting) co_return;
  const int generation = ++generation_;
  const std::weak_ptr<LotteryController> weak = weak_from_this();
  {
    LotteryState::Change c;
    c.loading = true;
    // A loadMore() overtaken by this generation returns without clearing its flag, so it is
    // cleared here.
    c.loadingMore = false;
    publish(c);
  }
  // Copied into the coroutine because the controller may be gone after any wait below.
  auto repository = repository_;
  auto onLocked = onLocked_;
  std::exception_ptr failure;
  try {
    LotteryInfo info = co_await repository->info();
    if (auto self = weak.lock(); !self || !self->current(generation)) co_return;
    LotteryRecords first = co_await repository->records(1);
    auto self = weak.lock();
    if (!self || !self->current(generation)) co_return;
    // An answer without a page number fails too, since an empty optional does not equal 1.
    if (first.page != 1) throw failures::responseDecodeError();
    if (self->state().locked) {
      // Dropped so that this wait does not keep the controller alive; it has to be locked and
      // checked again afterwards.
      self.reset();
      // A reward of this cycle shows in the account before the page says so.
      if (onLocked) co_await onLocked();
      self = weak.lock();
      if (!self || !self->current(generation)) co_return;
    }
    // Taken before info is moved into the change. With claimCycle_ "7:A:B", an answer of "7:B:C"
    // unlocks the page, while "7:A:B" or an answer that names no cycle keeps it locked.
    const auto cycle = info.cycle();
    const bool newCycle =
        self->state().locked && self->claimCycle_ && cycle && *cycle != *self->claimCycle_;
    LotteryState::Change c;
    c.info = std::optional<LotteryInfo>(std::move(info));
    c.records = std::move(first.list);
    c.page = 1;
    c.hasMore = first.hasMore == true;
    c.loading = false;
    c.refreshFailed = false;
    if (newCycle) {
      c.locked = false;
      c.uncertain = false;
      c.clearResult = true;
      self->claimCycle_.reset();
    }
    self->publish(c);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  auto self = weak.lock();
  if (!self || !self->current(generation)) co_return;
  // info and records are left alone, so data loaded earlier stays in the state beside the error.
  LotteryState::Change c;
  c.loading = false;
  c.refreshFailed = self->state().locked;
  c.error = keyOf(failure);
  self->publish(c);
}

QCoro::Task<void> LotteryController::loadMore() {
  const LotteryState& now = state();
  if (!now.hasMore || now.loading || now.loadingMore || now.submitting) co_return;
  const int generation = generation_;
  // Copied because now refers to the live state, which the publish below replaces.
  const qint64 page = now.page;
  const std::weak_ptr<LotteryController> weak = weak_from_this();
  {
    LotteryState::Change c;
    c.loadingMore = true;
    publish(c);
  }
  auto repository = repository_;
  std::exception_ptr failure;
  try {
    LotteryRecords next = co_await repository->records(page + 1);
    auto self = weak.lock();
    if (!self || !self->current(generation)) co_return;
    // An answer for another page would put records in the wrong place or twice.
    if (next.page != page + 1) throw failures::responseDecodeError();
    std::vector<LotteryRecord> merged = self->state().records;
    // Guards against a record repeated across pages: ids 1, 2 followed by 2, 3 give 1, 2, 3.
    // Records without an id cannot be compared and are always appended.
    std::set<qint64> seen;
    for (const auto& r : merged) {
      if (r.id) seen.insert(*r.id);
    }
    for (auto& r : next.list) {
      if (r.id && !seen.insert(*r.id).second) continue;
      merged.push_back(std::move(r));
    }
    LotteryState::Change c;
    c.records = std::move(merged);
    c.page = page + 1;
    c.hasMore = next.hasMore == true;
    c.loadingMore = false;
    self->publish(c);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  auto self = weak.lock();
  if (!self || !self->current(generation)) co_return;
  LotteryState::Change c;
  // page and hasMore stay as they were, so the next call asks for the same page again.
  c.loadingMore = false;
  c.error = keyOf(failure);
  self->publish(c);
}

QCoro::Task<void> LotteryController::claim() {
  const LotteryState& now = state();
  if (!now.info || now.info->canClaim != true || now.loading || now.submitting || now.locked) {
    co_return;
  }
  const int generation = ++generation_;
  // Remembered before sending, because refresh() needs it to recognise a new cycle.
  claimCycle_ = now.info->cycle();
  const std::weak_ptr<LotteryController> weak = weak_from_this();
  {
    LotteryState::Change c;
    c.submitting = true;
    c.loadingMore = false;
    c.locked = true;
    publish(c);
  }
  auto repository = repository_;
  std::exception_ptr failure;
  try {
    LotteryResult result = co_await repository->claim();
    auto self = weak.lock();
    if (!self || !self->current(generation)) co_return;
    LotteryState::Change c;
    c.submitting = false;
    c.result = std::optional<LotteryResult>(result);
    c.uncertain = false;
    self->publish(c);
  } catch (...) {
    // Only stored here: C++ does not allow co_await inside a handler, and the uncertain path still
    // has to await a refresh.
    failure = std::current_exception();
  }
  auto self = weak.lock();
  if (!self || !self->current(generation)) co_return;
  if (failure) {
    const bool uncertain = !definiteRefusal(failure);
    LotteryState::Change c;
    c.submitting = false;
    c.locked = uncertain;
    c.uncertain = uncertain;
    c.error = uncertain ? QStringLiteral("operationUncertain") : keyOf(failure);
    self->publish(c);
    if (!uncertain) co_return;
  }
  // Entered, or perhaps entered: show what the service has now. Still locked either way.
  auto reload = self->refresh();
  // QCoro tasks start at once, so refresh() has already taken its own weak pointer. Releasing self
  // keeps the wait from prolonging the controller's life.
  self.reset();
  co_await std::move(reload);
}

}  // namespace velmora
