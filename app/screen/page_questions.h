#pragma once

// The questions a screen's actions put to the user. The page shows each one that asked()
// announces (kind "confirm": title and text are keys of a confirmation; kind "membership": the
// membership access prompt, its text shown as received) and answers through answer(). A
// question still open when it is withdrawn, or when this object goes, answers false, so the
// action waiting on it ends.

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <map>

#include "core/util/async.h"
#include "screen/membership_flow.h"

namespace velmora {

class PageQuestions : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("a screen's view model owns its questions")

 public:
  explicit PageQuestions(QObject* parent = nullptr) : QObject(parent) {}
  ~PageQuestions() override;

  // Starts at once (asked() is emitted before this returns); ends with the answer and touches
  // nothing of this object afterwards, which may be gone by then.
  QCoro::Task<bool> ask(QString kind, QString title, QString text);
  // The id of the question asked last.
  int lastId() const { return nextId_ - 1; }
  void withdraw(int id);

  Q_INVOKABLE void answer(int id, bool value);

 signals:
  void asked(int id, const QString& kind, const QString& title, const QString& text);
  void withdrawn(int id);

 private:
  std::map<int, Completer<bool>> open_;
  int nextId_ = 1;
};

// Points the membership prompt of an action context at the page: askMembership asks kind
// "membership", dismissPrompt withdraws that prompt. Both do nothing once questions is gone.
void bindMembershipPrompt(ConnectionActionContext& context, QPointer<PageQuestions> questions);

}  // namespace velmora
