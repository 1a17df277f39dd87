/*
 * Keeps each open question as a completer under its id, which ask() awaits until answer(),
 * withdraw() or the destructor completes it.
 */
#include "screen/page_questions.h"

#include <memory>
#include <utility>

namespace velmora {

PageQuestions::~PageQuestions() {
  auto open = std::move(open_);
  open_.clear();
  for (auto& [id, answer] : open) answer.complete(false);
}

QCoro::Task<bool> PageQuestions::ask(QString kind, QString title, QString text) {
  const int id = nextId_++;
  Completer<bool> answer;
  // Registered before asked() is emitted, so a handler that answers at once finds the question.
  open_.emplace(id, answer);
  emit asked(id, kind, title, text);
  co_return co_await answer.wait();
}

void PageQuestions::answer(int id, bool value) {
  auto it = open_.find(id);
  if (it == open_.end()) return;
  auto answer = it->second;
  // Removed before completion, so a second answer to the same id is ignored.
  open_.erase(it);
  answer.complete(value);
}

void PageQuestions::withdraw(int id) {
  if (!open_.count(id)) return;
  emit withdrawn(id);
  answer(id, false);
}

void bindMembershipPrompt(ConnectionActionContext& context, QPointer<PageQuestions> questions) {
  // Ids start at 1, so 0 matches no question until a prompt has been asked.
  auto promptId = std::make_shared<int>(0);
  context.askMembership = [questions, promptId](QString title, QString text) {
    if (!questions) return []() -> QCoro::Task<bool> { co_return false; }();
    auto answer = questions->ask(QStringLiteral("membership"), std::move(title), std::move(text));
    *promptId = questions->lastId();
    return answer;
  };
  context.dismissPrompt = [questions, promptId] {
    if (questions) questions->withdraw(*promptId);
  };
}

}  // namespace velmora
