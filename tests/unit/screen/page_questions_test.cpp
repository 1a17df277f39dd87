// A screen's questions: whatever ends them (an answer, a withdrawal, the screen going), the action
// waiting on a question resumes, and answers it once.
#include <gtest/gtest.h>

#include <QtTest/QSignalSpy>
#include <optional>

#include "screen/page_questions.h"

namespace velmora {
namespace {

// Stores the answer once the question ends; until then the result stays empty, which tells a
// waiting action from one answered false. The result is held by reference and must outlive the
// task.
QCoro::Task<void> record(QCoro::Task<bool> question, std::optional<bool>& result) {
  result = co_await std::move(question);
}

TEST(PageQuestions, EveryWayAQuestionEndsResumesItsAction) {
  auto questions = std::make_unique<PageQuestions>();
  QSignalSpy asked(questions.get(), &PageQuestions::asked);
  QSignalSpy withdrawn(questions.get(), &PageQuestions::withdrawn);

  std::optional<bool> answered, pulled, orphaned;
  auto a = record(questions->ask("confirm", "lines", "switchLine"), answered);
  // Read right after each ask, because the next question replaces the last id.
  const int first = questions->lastId();
  auto b = record(questions->ask("membership", "connectionAccessTitle", "text"), pulled);
  const int second = questions->lastId();
  auto c = record(questions->ask("confirm", "routingMode", "text"), orphaned);
  ASSERT_EQ(asked.count(), 3);
  EXPECT_EQ(asked.at(1).at(1).toString(), "membership");
  EXPECT_NE(first, second);

  questions->answer(first, true);
  questions->answer(first, false);  // a second answer changes nothing
  EXPECT_EQ(answered, true);

  // Withdrawing counts as a refusal for the waiting action and also emits withdrawn, so a view can
  // close the prompt.
  questions->withdraw(second);
  EXPECT_EQ(pulled, false);
  EXPECT_EQ(withdrawn.count(), 1);
  questions->withdraw(second);  // already ended: no second withdrawal
  EXPECT_EQ(withdrawn.count(), 1);

  EXPECT_FALSE(orphaned.has_value());
  // Destroying the questions answers the one still open with false, so its action does not stay
  // suspended.
  questions.reset();
  EXPECT_EQ(orphaned, false);
}

TEST(PageQuestions, MembershipPromptFollowsTheQuestionsAndOutlivesThem) {
  auto questions = std::make_unique<PageQuestions>();
  ConnectionActionContext context;
  // The context keeps working after the questions object is destroyed, so its callbacks must
  // notice that the object is gone.
  bindMembershipPrompt(context, questions.get());
  QSignalSpy asked(questions.get(), &PageQuestions::asked);
  QSignalSpy withdrawn(questions.get(), &PageQuestions::withdrawn);

  std::optional<bool> result;
  auto run = record(context.askMembership("connectionAccessTitle", "refused"), result);
  ASSERT_EQ(asked.count(), 1);
  EXPECT_EQ(asked.at(0).at(3).toString(), "refused");
  // Takes no id: it withdraws the question that askMembership opened above.
  context.dismissPrompt();
  EXPECT_EQ(withdrawn.count(), 1);
  EXPECT_EQ(result, false);

  questions.reset();
  std::optional<bool> late;
  // With no screen left to ask, the answer is false at once and the action does not hang.
  auto after = record(context.askMembership("connectionAccessTitle", "refused"), late);
  EXPECT_EQ(late, false);
  context.dismissPrompt();  // nothing left to withdraw
}

}  // namespace
}  // namespace velmora
