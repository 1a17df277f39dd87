// The extras' writes through BusinessActions and the session-bound reads, against a scripted
// service and a session the test signs in and out.

#include <gtest/gtest.h>

#include <stdexcept>

#include "extras_fixture.h"

namespace velmora {
namespace {

using testing::ExtrasFixture;
using testing::failureOf;
using testing::finish;
using testing::pumpUntil;
using testing::ScriptedApi;
using testing::spawn;
using Phase = BusinessActionPhase;

// Drives the writes of BusinessActions and the provider reads against ScriptedApi, which records
// each request before it holds or answers it, so a request count also shows what was not sent. A
// test scripts its answers by path, then runs a coroutine to its end with finish or ran, or leaves
// it suspended at a held path with spawn to look at the state in between. The state of an action
// sits under a key from actionKeys. signIn and signOut both raise the session epoch, which the
// tests use to check that state and late answers do not cross from one session to the next.
const QString kCommit = QStringLiteral("/api/feedback_commit");
const QString kClaim = QStringLiteral("/api/free_member_claim");
const QString kClaimStatus = QStringLiteral("/api/free_member_claim_status");
const QString kUser = QStringLiteral("/api/get_userinfo");

// Folds a thrown error and a plain false into one false, and reads the value only when there is no
// error. A false result therefore does not tell why; the tests look at the phase and message for
// that.
bool ran(QCoro::Task<bool> task) {
  auto o = finish(std::move(task));
  return !o->error && *o->value;
}

TEST(BusinessActions, ChecksRefuseBeforeAnyRequest) {
  ExtrasFixture f;
  f.signIn("u-1");
  auto actions = f.actions();
  // Exactly 2000 characters. Adding "b" below makes 2001, which is refused, while the next test
  // sends 2000 and succeeds, so the two tests pin both sides of the limit.
  const QString longest(2000, QChar(u'a'));
  AccountDevice self;
  self.id = QStringLiteral("4");
  // The id is filled in, so the refusal of this device has to come from the isSelf flag and not
  // from a missing id.
  self.isSelf = true;
  AccountDevice blank;
  blank.id = QString();
  struct Case {
    const char* name;
    // Wrapped in a function so that the coroutine is created when the loop reaches the case, not
    // while the table is being built.
    std::function<QCoro::Task<bool>()> call;
    QString key;
  };
  const std::vector<Case> cases = {
      {"feedback of 2001 characters", [&] { return actions->sendFeedback(1, longest + "b"); },
       actionKeys::feedback()},
      {"blank feedback", [&] { return actions->sendFeedback(1, " \n\t "); },
       actionKeys::feedback()},
      {"feedback type 5", [&] { return actions->sendFeedback(5, "slow"); }, actionKeys::feedback()},
      {"announcement 0", [&] { return actions->readBulletin(0); }, actionKeys::notice(0)},
      {"this device", [&] { return actions->revokeDevice(self); }, actionKeys::device("4")},
      {"device without id", [&] { return actions->revokeDevice(blank); }, actionKeys::device("")},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ran(c.call())) << c.name;
    const auto state = actions->status(c.key);
    EXPECT_EQ(state->phase, Phase::failed) << c.name;
    EXPECT_EQ(state->message, QStringLiteral("invalidRequest")) << c.name;
  }
  // Nothing is scripted in this test either, so a request that slipped through would end in
  // networkUnavailable instead of invalidRequest.
  EXPECT_TRUE(f.api->calls.empty());
}

TEST(BusinessActions, FeedbackIsSentOnceTrimmedAndClearsTheDraft) {
  ExtrasFixture f;
  f.signIn("u-1");
  f.api->answer(kCommit, nullptr);
  f.api->answer(QStringLiteral("/api/feedback_list"), Json::array());
  // Keeps the write pending, which makes the submitting phase visible and lets the second press
  // arrive in the middle of it.
  f.api->held.insert(kCommit);
  auto actions = f.actions();
  f.graph.set(feedbackDraftProvider, FeedbackDraft{4, QStringLiteral("draft")});

  // With the two spaces and the newline added below, the text is 2003 characters long. It is
  // accepted, so trimming comes before the length check. Each é takes two bytes in UTF-8, so the
  // limit counts characters and not the 4000 bytes.
  const QString longest(2000, QChar(u'é'));
  auto first = spawn(actions->sendFeedback(4, "  " + longest + "\n"));
  EXPECT_EQ(f.phase(actionKeys::feedback()), Phase::submitting);
  // The second press while the first is submitting sends nothing.
  EXPECT_FALSE(ran(actions->sendFeedback(4, "again")));
  EXPECT_EQ(f.api->count(kCommit), 1);

  ASSERT_TRUE(f.api->releaseOne(kCommit));
  // Releasing the gate only lets the request go on; the event loop has to run until the write and
  // the reloads behind it are finished.
  ASSERT_TRUE(pumpUntil([&] { return first->done; }));
  EXPECT_TRUE(*first->value);
  EXPECT_EQ(f.phase(actionKeys::feedback()), Phase::confirmed);
  const auto sent = f.api->callsTo(kCommit);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(*sent[0].body,
            (Json{{"type", 4}, {"content", longest.toStdString()}, {"img_url", ""}}));
  EXPECT_EQ(f.api->count(QStringLiteral("/api/feedback_list")), 1);  // the history reloaded
  // The draft held other text than what was sent: a confirmed write empties it without comparing
  // the two.
  EXPECT_EQ(f.graph.read(feedbackDraftProvider), FeedbackDraft{});

  // Confirmed refuses another run until the form resets it.
  EXPECT_FALSE(ran(actions->sendFeedback(1, "more")));
  actions->reset(actionKeys::feedback());
  EXPECT_EQ(f.phase(actionKeys::feedback()), Phase::idle);
  // The reset removes the entry from the map, and a key without an entry reads as idle.
  EXPECT_FALSE(actions->state().count(actionKeys::feedback()));
}

TEST(BusinessActions, SubmitFailuresBecomeTheMessage) {
  ExtrasFixture f;
  f.signIn("u-1");
  auto actions = f.actions();
  struct Case {
    const char* name;
    ScriptedApi::Answer answer;
    QString message;
  };
  // Parses while the table is built and keeps a copy in the lambda, so the answer does not depend
  // on the lifetime of the string.
  auto data = [](const char* json) {
    return [j = Json::parse(json)](const ScriptedApi::Call&) { return j; };
  };
  // The generic parameter keeps the static type of the failure, so an ApiFailure and a
  // std::runtime_error are thrown as themselves. The explicit Json return type is needed because a
  // body that only throws would be deduced as void.
  auto failing = [](auto failure) {
    return [failure](const ScriptedApi::Call&) -> Json { throw failure; };
  };
  // An answer that never came is reported as uncertain, since the write may have gone through. A
  // refusal shows the service's own words, and an exception of an unrelated type falls back to
  // requestFailed.
  const std::vector<Case> cases = {
      {"answer lost", failing(failures::networkUnavailable()), "operationUncertain"},
      {"service refusal", failing(ApiFailure(2009, QStringLiteral("Guests cannot do this"))),
       "Guests cannot do this"},
      {"not granted", data(R"({"claimed":false})"), "trialUnavailable"},
      {"no flag", data(R"({"duration_minutes":5})"), "responseDecodeError"},
      {"not an object", data("[]"), "responseDecodeError"},
      {"something else", failing(std::runtime_error("boom")), "requestFailed"},
  };
  for (const auto& c : cases) {
    // All cases share the welfare key, so this also relies on a failed action being allowed to run
    // again and replace its message.
    f.api->answers[kClaim] = c.answer;
    EXPECT_FALSE(ran(actions->claimWelfare())) << c.name;
    EXPECT_EQ(f.phase(actionKeys::welfare()), Phase::failed) << c.name;
    EXPECT_EQ(actions->status(actionKeys::welfare())->message, c.message) << c.name;
  }
  // A failed write reloads nothing.
  EXPECT_EQ(f.api->count(kClaimStatus), 0);
  EXPECT_EQ(f.api->count(kUser), 0);
}

TEST(BusinessActions, AFailedReloadStaysUntilRetried) {
  ExtrasFixture f;
  f.signIn("u-1");
  const QString read = QStringLiteral("/api/bulletin_read");
  const QString unread = QStringLiteral("/api/bulletin_unread_count");
  f.api->answer(read, nullptr);
  f.api->fail(unread, failures::networkUnavailable());
  auto actions = f.actions();
  const QString key = actionKeys::notice(3);

  // The result tells whether the write went through, so it is true although the action ends in
  // refreshFailed.
  EXPECT_TRUE(ran(actions->readBulletin(3)));  // written; only the reload failed
  auto state = actions->status(key);
  EXPECT_EQ(state->phase, Phase::refreshFailed);
  EXPECT_EQ(state->message, QStringLiteral("submittedRefreshFailed"));
  EXPECT_EQ(*f.api->callsTo(read)[0].body, (Json{{"bulletin_ids", Json::array({3})}}));

  // Neither another press nor a reset sends it again.
  EXPECT_FALSE(ran(actions->readBulletin(3)));
  actions->reset(key);
  EXPECT_EQ(f.phase(key), Phase::refreshFailed);
  EXPECT_EQ(f.api->count(read), 1);

  f.api->answer(unread, Json{{"unread_count", 1}});
  // Repeats the reload alone: the unread count is asked a second time while the write stays at one
  // request.
  finish(actions->retryRefresh(key));
  EXPECT_EQ(f.phase(key), Phase::confirmed);
  EXPECT_EQ(f.api->count(read), 1);
  EXPECT_EQ(f.api->count(unread), 2);
  // retryRefresh does nothing outside refreshFailed.
  finish(actions->retryRefresh(key));
  EXPECT_EQ(f.api->count(unread), 2);
}

TEST(BusinessActions, SignOutWhileAClaimReloadsPublishesNothing) {
  ExtrasFixture f;
  f.signIn("u-1");
  f.api->answer(kClaim, Json{{"claimed", true}, {"duration_minutes", 1440}});
  f.api->answer(kClaimStatus, Json{{"can_claim", false}});
  // The fixture already scripts an answer for this path; holding it stops the claim in its reload,
  // after the write was answered.
  f.api->held.insert(kUser);
  auto actions = f.actions();

  auto claim = spawn(actions->claimWelfare());
  ASSERT_TRUE(pumpUntil([&] { return f.api->waiting(kUser) == 1; }));
  EXPECT_EQ(f.phase(actionKeys::welfare()), Phase::refreshing);
  // The result is stored before the reload has finished. get_if gives null for another
  // alternative, which the assertion catches before the dereference.
  const auto* result = std::get_if<WelfareResult>(&actions->status(actionKeys::welfare())->result);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->durationMinutes, 1440);

  f.signOut();
  EXPECT_TRUE(actions->state().empty());
  int published = 0;
  // Subscribed after the sign-out so that emptying the map is not counted, only what the old claim
  // would publish.
  auto counting = actions->subscribe([&](const BusinessActionMap&) { ++published; });
  f.api->releaseOne(kUser);
  ASSERT_TRUE(pumpUntil([&] { return claim->done; }));
  // The service granted the claim, yet it reports false because its session ended before the
  // reload did.
  EXPECT_FALSE(*claim->value);
  EXPECT_EQ(published, 0);
  f.signIn("u-2");
  EXPECT_TRUE(actions->state().empty());
  // With nobody signed in nothing starts.
  f.signOut();
  EXPECT_FALSE(ran(actions->claimWelfare()));
  EXPECT_EQ(f.api->count(kClaim), 1);
  EXPECT_TRUE(actions->state().empty());
}

TEST(BusinessActions, TheWelfareReloadReturnsConfirmedActionsToIdle) {
  ExtrasFixture f;
  f.signIn("u-1");
  const QString bonus = QStringLiteral("/api/checkin_bonus");
  f.api->answer(bonus, nullptr);
  f.api->messages[bonus] = QStringLiteral("Checked in: +60 minutes");
  f.api->answer(QStringLiteral("/api/checkin_status"), Json{{"status", 0}, {"enabled", 1}});
  // The flag is the number 1 here and a boolean in the test above; both are read as granted.
  f.api->answer(kClaim, Json{{"claimed", 1}});
  f.api->answer(kClaimStatus, Json{{"can_claim", 0}});
  auto actions = f.actions();

  EXPECT_TRUE(ran(actions->checkIn()));
  const auto checkedIn = actions->status(actionKeys::checkIn());
  EXPECT_EQ(checkedIn->phase, Phase::confirmed);
  // The data of this answer is null, so the text can only come from the message that accompanies
  // it.
  EXPECT_EQ(std::get<CheckInResult>(checkedIn->result).message, "Checked in: +60 minutes");
  EXPECT_EQ(f.api->callsTo(bonus)[0].method, "GET");
  EXPECT_TRUE(ran(actions->claimWelfare()));
  EXPECT_EQ(f.api->callsTo(kClaim)[0].body, Json::object());
  EXPECT_EQ(f.api->count(kUser), 2);  // each write refreshed the account

  // A failed reload leaves both as they were.
  f.api->fail(kClaimStatus, failures::networkUnavailable());
  EXPECT_TRUE(finish(actions->refreshWelfare())->error);
  EXPECT_EQ(f.phase(actionKeys::checkIn()), Phase::confirmed);

  f.api->answer(kClaimStatus, Json{{"can_claim", 0}});
  EXPECT_FALSE(finish(actions->refreshWelfare())->error);
  // A successful reload returns the check-in to idle at once, but the claim only when can_claim is
  // 1 again, as the last step shows.
  EXPECT_EQ(f.phase(actionKeys::checkIn()), Phase::idle);
  EXPECT_EQ(f.phase(actionKeys::welfare()), Phase::confirmed);  // still nothing to claim

  f.api->answer(kClaimStatus, Json{{"can_claim", 1}});
  EXPECT_FALSE(finish(actions->refreshWelfare())->error);
  EXPECT_EQ(f.phase(actionKeys::welfare()), Phase::idle);
}

TEST(ExtrasEntries, ReadsFailWholeOrWithoutAnAccount) {
  ExtrasFixture f;
  const QString devices = QStringLiteral("/api/device_list");
  // The second element is a number. The whole list has to fail rather than show the one device
  // that can be read.
  f.api->answer(devices, Json::parse(R"([{"id":"1","device_name":"Laptop"},5])"));
  auto signedOut = f.settled(devicesProvider);
  ASSERT_TRUE(signedOut.hasError());
  EXPECT_EQ(failureOf(signedOut.error), failures::sessionExpired());
  EXPECT_EQ(f.api->count(devices), 0);

  f.signIn("u-1");
  auto mixed = f.settled(devicesProvider);
  ASSERT_TRUE(mixed.hasError());
  EXPECT_EQ(failureOf(mixed.error), failures::responseDecodeError());

  f.api->answer(devices, Json::parse(R"([{"id":"1","device_name":"Laptop","is_self":1}])"));
  // The sign-in above made the entry read again by itself. Within one session a changed answer is
  // picked up only after an explicit refresh.
  f.graph.refresh(devicesProvider);
  auto fine = f.settled(devicesProvider);
  ASSERT_TRUE(fine.hasData());
  ASSERT_EQ(fine.data->size(), 1u);
  EXPECT_TRUE((*fine.data)[0].isSelf);

  f.api->answer(QStringLiteral("/api/bulletin_unread_count"), Json{{"unread_count", -1}});
  auto negative = f.settled(unreadProvider);
  ASSERT_TRUE(negative.hasError());
  EXPECT_EQ(failureOf(negative.error), failures::responseDecodeError());
}

TEST(ExtrasEntries, AnAnswerForAnEarlierAccountIsNeverShown) {
  ExtrasFixture f;
  const QString list = QStringLiteral("/api/bulletin_list");
  int answered = 0;
  f.api->answers[list] = [&](const ScriptedApi::Call&) {
    // Runs after the gate, so the number follows the order of release and not the moment the
    // request was made.
    ++answered;
    return Json::array({Json{{"id", answered}, {"title", answered == 1 ? "for u-1" : "for u-2"}}});
  };
  f.api->held.insert(list);
  f.signIn("u-1");
  f.watching.push_back(f.graph.listen(bulletinsProvider, [](const auto&) {}));
  ASSERT_EQ(f.api->waiting(list), 1);
  f.signIn("u-2");  // a new epoch, then the new account: each starts a read
  const int pending = f.api->waiting(list);
  ASSERT_GE(pending, 2);

  // u-1's answer (and any other stale one) arrives after the change.
  for (int i = 1; i < pending; ++i) f.api->releaseOne(list);
  testing::pumpFor(50);
  // The newest request is still held. With three pending, two were released above and neither may
  // end the loading state.
  EXPECT_TRUE(f.graph.read(bulletinsProvider).isLoading());
  f.api->releaseOne(list);
  auto shown = f.settled(bulletinsProvider);
  ASSERT_TRUE(shown.hasData());
  ASSERT_EQ(shown.data->size(), 1u);
  EXPECT_EQ((*shown.data)[0].title, "for u-2");
}

TEST(ExtrasEntries, TheDraftStartsOverWithEverySession) {
  ExtrasFixture f;
  f.signIn("u-1");
  const FeedbackDraft typed{3, QStringLiteral("The Tokyo line drops")};
  f.graph.set(feedbackDraftProvider, typed);
  EXPECT_EQ(f.graph.read(feedbackDraftProvider), typed);
  // Nothing clears the draft directly; the change of session alone has to do it.
  f.signOut();
  EXPECT_EQ(f.graph.read(feedbackDraftProvider), FeedbackDraft{});
}

}  // namespace
}  // namespace velmora
