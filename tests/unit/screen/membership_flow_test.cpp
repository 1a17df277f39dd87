// The screen side of membership gating: refusals for lack of membership open one prompt that leads
// to the membership screen with the right level; other failures show an error.
#include <gtest/gtest.h>

#include <QtCore/QStringList>

#include "core/app_providers.h"
#include "core/vpn/connection_providers.h"
#include "screen/membership_flow.h"
#include "test_support.h"

namespace velmora {
namespace {

using testing::spawn;

// Stands in for the guarded action. The exception is thrown inside the coroutine, so it surfaces
// where the task is awaited rather than at the call; a null pointer makes the action succeed.
QCoro::Task<void> failWith(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
  co_return;
}

// Runs performConnectionAction against a fake screen that records prompts, errors and routes. A
// prompt stays open until a test completes its entry in answers, which lets tests look at the
// state while the action is suspended.
class GatingTest : public ::testing::Test {
 protected:
  ConnectionActionContext context() {
    ConnectionActionContext c;
    c.mounted = [this] { return mounted; };
    c.visible = [this] { return visible; };
    c.askMembership = [this](QString title, QString text) -> QCoro::Task<bool> {
      asked << title + QLatin1Char('|') + text;
      auto answer = std::make_shared<Completer<bool>>();
      answers.push_back(answer);
      // The completer is passed as a parameter because parameters are copied into the coroutine
      // frame; a capture would live in the temporary lambda and be gone before the coroutine
      // resumes.
      return [](std::shared_ptr<Completer<bool>> a) -> QCoro::Task<bool> {
        auto waiting = a->wait();
        co_return co_await waiting;
      }(answer);
    };
    c.dismissPrompt = [this] {
      ++dismissed;
      // Needs a prompt to have been opened before, since back() on an empty vector is undefined.
      // Completing with false lets the suspended action finish as if the user had declined.
      answers.back()->complete(false);
    };
    c.showError = [this](QString key) { errors << key; };
    c.navigate = [this](QString route) { routes << route; };
    return c;
  }

  std::shared_ptr<testing::Pending> run(const ApiFailure& f) {
    // The failure is copied into the lambda, as the caller's temporary may be gone while the
    // action is still suspended.
    return spawn(performConnectionAction(context(), graph,
                                         [f] { return failWith(std::make_exception_ptr(f)); }));
  }

  bool gateOpen() { return graph.read(membershipPromptOpenProvider); }
  std::optional<MembershipEntry> entry() { return graph.read(membershipEntryProvider); }

  Graph graph;
  bool mounted = true;
  bool visible = true;
  QStringList asked, errors, routes;
  std::vector<std::shared_ptr<Completer<bool>>> answers;
  int dismissed = 0;
};

TEST_F(GatingTest, RefusalOpensOnePromptAndViewMembershipPreselectsTheLevel) {
  auto first = run(ApiFailure(40043, QStringLiteral("Premium lines need a plan")));
  EXPECT_TRUE(gateOpen());
  EXPECT_EQ(asked, QStringList{QStringLiteral("connectionAccessTitle|Premium lines need a plan")});

  // The first prompt is still unanswered here, so this refusal ends at once with neither a prompt
  // nor an error.
  auto second = run(ApiFailure(40042, QStringLiteral("again")));
  ASSERT_TRUE(second->done);
  EXPECT_EQ(asked.size(), 1) << "one prompt at a time";
  EXPECT_TRUE(errors.isEmpty());

  // Completing the answer resumes the action within this call, so the results can be checked
  // without running the event loop.
  answers[0]->complete(true);
  ASSERT_TRUE(first->done);
  EXPECT_FALSE(first->error);
  ASSERT_TRUE(entry());
  // Refusal code 40043 preselects level 400.
  EXPECT_EQ(entry()->level, 400);
  EXPECT_EQ(routes, QStringList{QStringLiteral("/membership")});
  EXPECT_FALSE(gateOpen());
}

TEST_F(GatingTest, CancelledPromptLeavesTheEntryAlone) {
  auto task = run(ApiFailure(40041, QStringLiteral("x")));
  answers[0]->complete(false);
  ASSERT_TRUE(task->done);
  EXPECT_FALSE(entry());
  EXPECT_TRUE(routes.isEmpty());
  EXPECT_FALSE(gateOpen());
}

TEST_F(GatingTest, SessionChangeRemovesThePromptAndResetsTheEntry) {
  // Starts with an entry in place, so that its absence at the end proves the reset and not merely
  // that nothing was set.
  graph.controller(membershipEntryProvider)->set(MembershipEntry{100});
  auto task = run(ApiFailure(40044, QStringLiteral("x")));
  // The epoch change calls dismissPrompt, which answers false and so lets the waiting action
  // finish without navigating.
  graph.set(sessionEpochProvider, 1);
  EXPECT_EQ(dismissed, 1);
  ASSERT_TRUE(task->done);
  EXPECT_FALSE(entry()) << "rebuilt for the new session";
  EXPECT_TRUE(routes.isEmpty());
  EXPECT_FALSE(gateOpen());
}

TEST_F(GatingTest, OtherFailuresShowTheirKeyOnlyOnAVisibleScreen) {
  run(ApiFailure(-10, QStringLiteral("noNodes")));
  spawn(performConnectionAction(
      context(), graph, [] { return failWith(std::make_exception_ptr(std::runtime_error("x"))); }));
  // An ApiFailure shows its own text as the key; any other exception, like the runtime_error here,
  // falls back to requestFailed.
  EXPECT_EQ(errors, (QStringList{QStringLiteral("noNodes"), QStringLiteral("requestFailed")}));

  visible = false;
  run(ApiFailure(-10, QStringLiteral("noNodes")));
  // A hidden screen suppresses the membership prompt as well as errors. Below, an unmounted screen
  // stays silent even though visible is true again.
  run(ApiFailure(40043, QStringLiteral("x")));
  visible = true;
  mounted = false;
  run(ApiFailure(-10, QStringLiteral("noNodes")));
  EXPECT_EQ(errors.size(), 2);
  EXPECT_TRUE(asked.isEmpty());

  mounted = true;
  auto ok = spawn(performConnectionAction(context(), graph, [] { return failWith(nullptr); }));
  EXPECT_TRUE(ok->done);
  EXPECT_EQ(errors.size(), 2);
}

}  // namespace
}  // namespace velmora
