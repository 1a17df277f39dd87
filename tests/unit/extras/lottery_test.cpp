// The prize draw's controller against a scripted repository, and its entry in the graph.

#include <gtest/gtest.h>

#include "core/lottery_providers.h"
#include "extras_fixture.h"

namespace velmora {
namespace {

using testing::ExtrasFixture;
using testing::finish;
using testing::pumpUntil;
using testing::spawn;

// Answers as told; a held request waits until the test releases it (first in, first out).
class ScriptedLottery final : public LotteryRepository {
 public:
  // The base gets a null argument; info, records and claim are overridden below and answer without
  // it.
  ScriptedLottery() : LotteryRepository(nullptr) {}

  QCoro::Task<LotteryInfo> info() override {
    // Counted before the gate, so a held request counts as made. The failure and the answer are
    // looked up after it, so a test can still change them while the request waits.
    ++infoCalls;
    co_await gate(QStringLiteral("info"));
    if (infoFailure) throw *infoFailure;
    co_return nextInfo;
  }
  QCoro::Task<LotteryRecords> records(qint64 page) override {
    pagesAsked.push_back(page);
    co_await gate(QStringLiteral("records"));
    // Looked up by the page asked for, but the answer carries its own page number, which a test
    // can set differently. A page without a script gives an empty default.
    LotteryRecords answer = pageAnswers.count(page) ? pageAnswers[page] : LotteryRecords{};
    co_return answer;
  }
  QCoro::Task<LotteryResult> claim() override {
    ++claims;
    co_await gate(QStringLiteral("claim"));
    if (claimFailure) throw *claimFailure;
    co_return claimResult;
  }

  void release(const QString& name) {
    auto& waiting = gates[name];
    // A fatal assertion leaves only this function, not the test that called it.
    ASSERT_FALSE(waiting.empty()) << name.toStdString();
    auto g = waiting.front();
    // Taken out of the queue before it is completed, so code resumed by the completion finds the
    // queue without it.
    waiting.erase(waiting.begin());
    g.complete(true);
  }

  LotteryInfo nextInfo;
  std::optional<ApiFailure> infoFailure;
  std::map<qint64, LotteryRecords> pageAnswers;
  LotteryResult claimResult{true, 720};
  std::optional<ApiFailure> claimFailure;
  // Names of the requests to hold: info, records or claim. Removing a name lets later requests
  // pass but does not free those already waiting.
  std::set<QString> held;
  int infoCalls = 0;
  int claims = 0;
  std::vector<qint64> pagesAsked;

 private:
  QCoro::Task<void> gate(QString name) {
    if (!held.count(name)) co_return;
    Completer<bool> g;
    // The queue gets a copy and the coroutine waits on the local one. Both share one completion,
    // so completing the copy wakes the waiter.
    gates[name].push_back(g);
    co_await g.wait();
  }
  std::map<QString, std::vector<Completer<bool>>> gates;
};

LotteryInfo cycleInfo(const char* start, bool canClaim = true) {
  LotteryInfo i;
  // The same activity in every cycle. Only the start and end differ between "monday" and "next
  // monday", so a lock that opens for the second one depends on the cycle and not on the activity.
  i.activityId = 7;
  i.activityName = QStringLiteral("Weekly draw");
  i.canClaim = canClaim;
  i.cycleStart = QString::fromLatin1(start);
  i.cycleEnd = QStringLiteral("end of ") + i.cycleStart;
  return i;
}

LotteryRecord record(std::optional<qint64> id) {
  LotteryRecord r;
  r.id = id;
  r.title = QStringLiteral("Won 720 minutes");
  return r;
}

// Here page is the number the answer claims, independent of the key it is stored under in
// pageAnswers.
LotteryRecords pageOf(qint64 page, std::vector<std::optional<qint64>> ids, bool hasMore) {
  LotteryRecords p;
  p.page = page;
  p.hasMore = hasMore;
  for (auto id : ids) p.list.push_back(record(id));
  return p;
}

std::vector<std::optional<qint64>> idsOf(const std::vector<LotteryRecord>& records) {
  std::vector<std::optional<qint64>> out;
  for (const auto& r : records) out.push_back(r.id);
  return out;
}

struct ControllerFixture {
  ControllerFixture() {
    repo->nextInfo = cycleInfo("monday");
    repo->pageAnswers[1] = pageOf(1, {1, 2}, false);
  }
  const LotteryState& state() const { return controller->state(); }

  std::shared_ptr<ScriptedLottery> repo = std::make_shared<ScriptedLottery>();
  int accountRefreshes = 0;
  // Built from repo, so it has to be declared after it. The hook captures this, so a copied or
  // moved fixture would count into the wrong object.
  std::shared_ptr<LotteryController> controller =
      std::make_shared<LotteryController>(repo, [this]() -> QCoro::Task<void> {
        ++accountRefreshes;
        co_return;
      });
};

TEST(LotteryController, OneEntryPerCycleUntilANewCycleBegins) {
  ControllerFixture f;
  finish(f.controller->refresh());
  ASSERT_TRUE(f.state().info);
  EXPECT_EQ(f.accountRefreshes, 0);  // not locked: the account is left alone

  f.repo->held.insert(QStringLiteral("claim"));
  // Left waiting at the gate, so the state between press and answer can be seen: submitting and
  // locked are set before the service has replied.
  auto entry = spawn(f.controller->claim());
  EXPECT_TRUE(f.state().submitting);
  EXPECT_TRUE(f.state().locked);
  finish(f.controller->claim());  // the second press
  // Cleared so that later claims pass freely; the one already waiting still needs the release
  // below.
  f.repo->held.clear();
  f.repo->release(QStringLiteral("claim"));
  ASSERT_TRUE(pumpUntil([&] { return entry->done; }));
  EXPECT_EQ(f.repo->claims, 1);
  EXPECT_FALSE(f.state().submitting);
  EXPECT_TRUE(f.state().locked);
  EXPECT_EQ(f.state().result, (LotteryResult{true, 720}));
  EXPECT_EQ(f.repo->infoCalls, 2);   // the entry refreshed the page
  EXPECT_EQ(f.accountRefreshes, 1);  // and, locked, the account

  // The service still offers the cycle: this client does not enter it again.
  finish(f.controller->claim());
  EXPECT_EQ(f.repo->claims, 1);
  // The same cycle comes back with canClaim still true, and neither the lock nor the result may
  // go.
  finish(f.controller->refresh());
  EXPECT_TRUE(f.state().locked);
  EXPECT_TRUE(f.state().result);

  f.repo->nextInfo = cycleInfo("next monday");
  finish(f.controller->refresh());
  EXPECT_FALSE(f.state().locked);
  EXPECT_FALSE(f.state().result);
  EXPECT_FALSE(f.controller->claimCycle());
  finish(f.controller->claim());
  EXPECT_EQ(f.repo->claims, 2);
}

TEST(LotteryController, ALostEntryStaysLockedAndARefusedOneDoesNot) {
  ControllerFixture f;
  finish(f.controller->refresh());
  // Without an answer the entry may or may not have counted, so the controller locks as if it had
  // and marks the state uncertain.
  f.repo->claimFailure = failures::networkUnavailable();  // timed out: maybe entered
  finish(f.controller->claim());
  EXPECT_TRUE(f.state().locked);
  EXPECT_TRUE(f.state().uncertain);
  EXPECT_FALSE(f.state().result);
  EXPECT_EQ(f.repo->infoCalls, 2);  // the records were refreshed to show what happened

  f.repo->claimFailure.reset();
  // The repository would accept an entry now, but the lock stops it before a request is made.
  finish(f.controller->claim());
  EXPECT_EQ(f.repo->claims, 1);

  // A refresh that fails while locked says the entry went out; the lock stays.
  f.repo->infoFailure = failures::networkUnavailable();
  finish(f.controller->refresh());
  EXPECT_TRUE(f.state().refreshFailed);
  EXPECT_EQ(f.state().error, QStringLiteral("networkUnavailable"));
  f.repo->infoFailure.reset();
  finish(f.controller->refresh());  // same cycle
  EXPECT_TRUE(f.state().locked);
  EXPECT_TRUE(f.state().uncertain);
  EXPECT_FALSE(f.state().refreshFailed);

  f.repo->nextInfo = cycleInfo("next monday");
  finish(f.controller->refresh());
  EXPECT_FALSE(f.state().locked);
  EXPECT_FALSE(f.state().uncertain);

  // A definite refusal (below 500) unlocks at once and shows the service's reason.
  f.repo->claimFailure = ApiFailure(409, QStringLiteral("you have already entered this draw"));
  // Earlier refreshes already raised the counter, so the check after the refusal compares with
  // this value: a refused entry does not reload the page.
  const int infoCalls = f.repo->infoCalls;
  finish(f.controller->claim());
  EXPECT_FALSE(f.state().locked);
  EXPECT_FALSE(f.state().uncertain);
  EXPECT_EQ(f.state().error, QStringLiteral("you have already entered this draw"));
  EXPECT_EQ(f.repo->infoCalls, infoCalls);

  // Unlocked, a failed refresh is an ordinary error.
  f.repo->infoFailure = failures::networkUnavailable();
  finish(f.controller->refresh());
  EXPECT_FALSE(f.state().refreshFailed);
  EXPECT_TRUE(f.state().error);
}

TEST(LotteryController, PagesMustMatchTheRequestAndShowEachRecordOnce) {
  ControllerFixture f;
  f.repo->pageAnswers[1] = pageOf(1, {1, 2, 3}, true);
  f.repo->pageAnswers[2] = pageOf(3, {4}, true);  // a page-3 answer to the page-2 request
  finish(f.controller->refresh());
  ASSERT_EQ(f.state().page, 1);
  finish(f.controller->loadMore());
  EXPECT_EQ(f.repo->pagesAsked.back(), 2);
  EXPECT_EQ(f.state().error, QStringLiteral("responseDecodeError"));
  // The refused answer changes neither the page nor the records, and loadingMore is cleared, so
  // the same page can be asked for again.
  EXPECT_EQ(f.state().page, 1);
  EXPECT_EQ(idsOf(f.state().records), (std::vector<std::optional<qint64>>{1, 2, 3}));
  EXPECT_FALSE(f.state().loadingMore);

  // Record 3 is already shown and 4 comes twice, so together they add one row. Records without an
  // id cannot be told apart and both stay: 3 + 1 + 2 makes six.
  f.repo->pageAnswers[2] = pageOf(2, {3, 4, 4, std::nullopt, std::nullopt}, false);
  finish(f.controller->loadMore());
  EXPECT_FALSE(f.state().error);
  EXPECT_EQ(f.state().page, 2);
  EXPECT_FALSE(f.state().hasMore);
  EXPECT_EQ(idsOf(f.state().records),
            (std::vector<std::optional<qint64>>{1, 2, 3, 4, std::nullopt, std::nullopt}));
  const auto asked = f.repo->pagesAsked.size();
  finish(f.controller->loadMore());  // nothing more to load
  EXPECT_EQ(f.repo->pagesAsked.size(), asked);

  // The first page must be page 1.
  f.repo->pageAnswers[1] = pageOf(2, {9}, false);
  finish(f.controller->refresh());
  EXPECT_EQ(f.state().error, QStringLiteral("responseDecodeError"));
  EXPECT_EQ(f.state().records.size(), 6u);
}

TEST(LotteryController, ARefreshDuringAPageLoadDiscardsThatPage) {
  ControllerFixture f;
  f.repo->pageAnswers[1] = pageOf(1, {1}, true);
  f.repo->pageAnswers[2] = pageOf(2, {2}, false);
  finish(f.controller->refresh());
  // Set after the first refresh, so only the two requests below are held. They queue in the order
  // they are started, page 2 first.
  f.repo->held.insert(QStringLiteral("records"));
  auto more = spawn(f.controller->loadMore());
  auto again = spawn(f.controller->refresh());
  f.repo->release(QStringLiteral("records"));  // page 2, now stale
  f.repo->release(QStringLiteral("records"));  // the refresh's page 1
  ASSERT_TRUE(pumpUntil([&] { return more->done && again->done; }));
  EXPECT_EQ(idsOf(f.state().records), (std::vector<std::optional<qint64>>{1}));
  EXPECT_EQ(f.state().page, 1);
  // The stale page said there was no more. True shows that neither its flag nor its record was
  // taken over.
  EXPECT_TRUE(f.state().hasMore);
  EXPECT_FALSE(f.state().loading);
}

TEST(LotteryEntry, EverySessionStartsUnlockedAndRefreshesOnItsOwn) {
  ExtrasFixture f;
  auto repo = std::make_shared<ScriptedLottery>();
  repo->nextInfo = cycleInfo("monday");
  repo->pageAnswers[1] = pageOf(1, {1}, false);
  // Set before the entry is first listened to, so its controller is built on the scripted
  // repository.
  f.graph.overrideValue(lotteryRepositoryProvider, std::shared_ptr<LotteryRepository>(repo));
  f.watching.push_back(f.graph.listen(lotteryProvider, [](const LotteryState&) {}));
  // Gives a load started by mistake time to show up in the counter.
  testing::pumpFor(30);
  EXPECT_EQ(repo->infoCalls, 0);  // nobody signed in: nothing to load

  f.signIn("u-1");
  ASSERT_TRUE(pumpUntil([&] { return f.graph.read(lotteryProvider).info.has_value(); }));
  auto first = f.graph.controller(lotteryProvider);
  finish(first->claim());
  EXPECT_TRUE(f.graph.read(lotteryProvider).locked);
  // Locked, the refresh after the entry read the account of this session.
  EXPECT_EQ(f.api->count(QStringLiteral("/api/get_userinfo")), 1);

  f.signOut();
  // The same account as before, so the new controller and its open lock come from the new session
  // and not from a different id.
  f.signIn("u-1");
  auto fresh = f.graph.controller(lotteryProvider);
  EXPECT_NE(fresh, first);
  EXPECT_FALSE(fresh->state().locked);
  EXPECT_FALSE(fresh->state().result);
  ASSERT_TRUE(pumpUntil([&] { return fresh->state().info.has_value(); }));
  finish(fresh->claim());
  EXPECT_EQ(repo->claims, 2);

  // The old controller's hook no longer touches the account.
  const int reads = f.api->count(QStringLiteral("/api/get_userinfo"));
  // This controller is still locked, so its refresh would normally read the account as well. Its
  // session is over, so the number of account reads must not change.
  finish(first->refresh());
  EXPECT_EQ(f.api->count(QStringLiteral("/api/get_userinfo")), reads);
}

}  // namespace
}  // namespace velmora
