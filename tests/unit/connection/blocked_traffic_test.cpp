// The blocked-traffic flag between the connection screen and the helper's guard.
#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "core/models/api_failure.h"
#include "core/util/async.h"
#include "core/vpn/tunnel_guard.h"
#include "test_support.h"

namespace velmora {
namespace {

using testing::drainEvents;
using testing::spawn;

// Each question waits until the test answers it, oldest first.
class ScriptedGuard final : public TunnelGuard {
 public:
  // The queued copy and the local one must share a single result, because answer() completes the
  // copy while this coroutine waits on the other.
  QCoro::Task<TunnelGuardState> guardState() override {
    Completer<TunnelGuardState> answer;
    questions.push_back(answer);
    co_return co_await answer.wait();
  }
  QCoro::Task<void> releaseBlock() override {
    // Counted before the throw, so a refused release is included in the number.
    ++releases;
    if (releaseFailure) throw *releaseFailure;
    co_return;
  }
  void answer(TunnelGuardState state) {
    ASSERT_FALSE(questions.empty());
    auto next = questions.front();
    // The question leaves the queue before it is completed, since completing it may resume code
    // that asks again.
    questions.pop_front();
    next.complete(state);
  }

  std::deque<Completer<TunnelGuardState>> questions;
  int releases = 0;
  std::optional<ApiFailure> releaseFailure;
};

struct BlockedTrafficTest : ::testing::Test {
  // Declared before the controller, whose initializer uses it; members are initialized in this
  // order.
  std::shared_ptr<ScriptedGuard> guard = std::make_shared<ScriptedGuard>();
  std::shared_ptr<BlockedTrafficController> blocked =
      std::make_shared<BlockedTrafficController>(guard);
};

TEST_F(BlockedTrafficTest, OnlyABlockedAnswerRaisesTheFlag) {
  for (auto state : {TunnelGuardState::unknown, TunnelGuardState::idle, TunnelGuardState::open,
                     TunnelGuardState::blocked}) {
    // The refresh runs up to its question at once, so the answer can be given on the next line
    // without turning the event loop.
    auto asking = spawn(blocked->refresh());
    guard->answer(state);
    ASSERT_TRUE(asking->done);
    EXPECT_EQ(blocked->state(), state == TunnelGuardState::blocked) << static_cast<int>(state);
  }
}

TEST_F(BlockedTrafficTest, ATunnelComingUpDropsTheFlagAndAnyAnswerInFlight) {
  blocked->tunnelPhaseChanged(TunnelPhase::disconnected);
  EXPECT_TRUE(guard->questions.empty()) << "the first phase told is only recorded";
  spawn(blocked->refresh());
  guard->answer(TunnelGuardState::blocked);
  ASSERT_TRUE(blocked->state());

  // Leaves a question open across the phase change, so its answer arrives after the flag has been
  // dropped.
  spawn(blocked->refresh());
  blocked->tunnelPhaseChanged(TunnelPhase::connecting);
  EXPECT_FALSE(blocked->state());
  guard->answer(TunnelGuardState::blocked);  // asked before the connect began
  EXPECT_FALSE(blocked->state());

  // Rates and delays repeat the phase; only the end of the tunnel asks again.
  blocked->tunnelPhaseChanged(TunnelPhase::connected);
  blocked->tunnelPhaseChanged(TunnelPhase::connected);
  EXPECT_TRUE(guard->questions.empty());
  // Leaving connected for an ended phase asks exactly one question, which the test then answers
  // itself.
  blocked->tunnelPhaseChanged(TunnelPhase::failed);
  ASSERT_EQ(guard->questions.size(), 1u);
  guard->answer(TunnelGuardState::blocked);
  EXPECT_TRUE(blocked->state()) << "a failed reconnect leaves the block in place";
  blocked->tunnelPhaseChanged(TunnelPhase::disconnected);
  EXPECT_TRUE(guard->questions.empty()) << "from one ended phase to another asks nothing";
}

TEST_F(BlockedTrafficTest, OnlyTheNewestQuestionIsAnswered) {
  spawn(blocked->refresh());
  spawn(blocked->refresh());
  // Answers go to the oldest question, so this one belongs to the refresh that has already been
  // replaced. In both rounds the flag ends up as the second answer says.
  guard->answer(TunnelGuardState::idle);  // the newer question is still open
  guard->answer(TunnelGuardState::blocked);
  EXPECT_TRUE(blocked->state());
  spawn(blocked->refresh());
  spawn(blocked->refresh());
  guard->answer(TunnelGuardState::blocked);
  guard->answer(TunnelGuardState::idle);
  EXPECT_FALSE(blocked->state());
}

TEST_F(BlockedTrafficTest, UnblockDropsTheFlagOnlyWhenTheGuardAgreed) {
  spawn(blocked->refresh());
  guard->answer(TunnelGuardState::blocked);

  guard->releaseFailure = ApiFailure(-1, QStringLiteral("requestFailed"));
  auto failing = spawn(blocked->unblock());
  drainEvents();
  ASSERT_TRUE(failing->done);
  // The guard's failure is passed on to the caller of unblock, and the flag stays up because the
  // traffic is still blocked.
  EXPECT_EQ(failing->failure(), ApiFailure(-1, QStringLiteral("requestFailed")));
  EXPECT_TRUE(blocked->state());

  guard->releaseFailure.reset();
  spawn(blocked->refresh());  // overtaken by the unblock below
  auto lifting = spawn(blocked->unblock());
  ASSERT_TRUE(lifting->done);
  EXPECT_FALSE(lifting->error);
  EXPECT_FALSE(blocked->state());
  // The late answer belongs to the refresh started before the release, so it must not raise the
  // flag again.
  guard->answer(TunnelGuardState::blocked);
  EXPECT_FALSE(blocked->state());
  // One refused release and one that succeeded.
  EXPECT_EQ(guard->releases, 2);
}

TEST(BlockedTrafficWithoutGuard, NothingIsEverBlocked) {
  // Without a guard both calls finish at once and without an error, so callers need no check of
  // their own for a missing guard.
  auto blocked = std::make_shared<BlockedTrafficController>(nullptr);
  auto asking = spawn(blocked->refresh());
  auto lifting = spawn(blocked->unblock());
  EXPECT_TRUE(asking->done && lifting->done);
  EXPECT_FALSE(lifting->error);
  EXPECT_FALSE(blocked->state());
}

}  // namespace
}  // namespace velmora
