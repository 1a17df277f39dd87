/*
 * Gives the entry screens the session and launch state as properties and runs sign-in and restore
 * for them. Getters read the graph afresh each time, and subscriptions only signal that a value
 * should be read again. Each operation is returned to QML at once, while a coroutine awaits the
 * session controller and later settles it.
 */
#include "shell/entry_view_models.h"

#include <QtCore/QPointer>

#include "core/app_providers.h"
#include "core/session/session_controller.h"
#include "core/session_providers.h"
#include "screen/view_model_support.h"

namespace velmora {

EntryViewModel::EntryViewModel(QObject* parent) : QObject(parent) {}

EntryViewModel::~EntryViewModel() { *alive_ = false; }

// Called from getters because the graph can be reached only once the object lives in an attached
// engine. Until then attached_ stays false and the next read tries again.
void EntryViewModel::attach() const {
  if (attached_) return;
  Graph* g = graphOf(this);
  if (!g) return;
  attached_ = true;
  // Getters are const, but the change signals need a non-const object.
  auto* self = const_cast<EntryViewModel*>(this);
  // A build without configuration never restores: the session stays untouched.
  if (g->read(configProvider).missingConfiguration().isEmpty()) {
    sessionSub_ = g->listen(sessionProvider, [self](const auto&) { emit self->sessionChanged(); });
  }
  launchSub_ = g->listen(launchIntroCompleteProvider, [self](bool) { emit self->launchChanged(); });
}

QString EntryViewModel::sessionPhase() const {
  attach();
  Graph* g = graphOf(this);
  // Incomplete configuration reads as "loading", the phase the router also assumes in that case.
  if (!g || !g->read(configProvider).missingConfiguration().isEmpty()) {
    return QString::fromLatin1("loading");
  }
  const auto s = g->read(sessionProvider);
  if (s.hasError()) return QString::fromLatin1("error");
  if (s.isLoading()) return QString::fromLatin1("loading");
  return s.data && s.data->has_value() ? QString::fromLatin1("signedIn")
                                       : QString::fromLatin1("signedOut");
}

QString EntryViewModel::sessionErrorKey() const {
  Graph* g = graphOf(this);
  if (!g || !g->read(configProvider).missingConfiguration().isEmpty()) return {};
  const auto s = g->read(sessionProvider);
  return s.hasError() ? failureKey(s.error) : QString();
}

bool EntryViewModel::launchIntroComplete() const {
  attach();
  Graph* g = graphOf(this);
  return g && g->read(launchIntroCompleteProvider);
}

bool EntryViewModel::consented() const {
  Graph* g = graphOf(this);
  if (!g || !g->read(configProvider).missingConfiguration().isEmpty()) return false;
  return g->controller(sessionProvider)->consented();
}

bool EntryViewModel::developmentBannerVisible() const {
  Graph* g = graphOf(this);
  return g && g->read(developmentBannerVisibleProvider);
}

void EntryViewModel::completeLaunchIntro() {
  if (Graph* g = graphOf(this)) g->set(launchIntroCompleteProvider, true);
}

Operation* EntryViewModel::startAsGuest() {
  Graph* g = graphOf(this);
  if (!g) return nullptr;
  auto session = g->controller(sessionProvider);
  // Consent is stored before the sign-in starts, and it stays stored if the sign-in fails.
  if (!session->consented()) {
    session->acceptConsent();
    emit consentedChanged();
  }
  auto* operation = new Operation(this);
  // Everything is passed as a parameter because a coroutine copies its parameters into its frame.
  // Captures would be gone after the first suspension, as the lambda object dies with this
  // statement.
  [](QPointer<EntryViewModel> self, std::shared_ptr<bool> alive,
     std::shared_ptr<SessionController> session, QPointer<Operation> operation) -> QCoro::Task<> {
    std::exception_ptr failure;
    try {
      co_await session->authenticate(QString::fromLatin1("yk_login"), Json::object());
    } catch (...) {
      failure = std::current_exception();
    }
    // The model or the operation may have been destroyed during the wait, and then there is nobody
    // left to answer.
    if (!*alive || !self || !operation) co_return;
    if (failure) {
      operation->fail(failureKey(failure));
    } else {
      operation->succeed();
    }
  }(this, alive_, session, operation);
  return operation;
}

Operation* EntryViewModel::retryRestore() {
  Graph* g = graphOf(this);
  if (!g) return nullptr;
  auto session = g->controller(sessionProvider);
  auto* operation = new Operation(this);
  [](QPointer<EntryViewModel> self, std::shared_ptr<bool> alive,
     std::shared_ptr<SessionController> session, QPointer<Operation> operation) -> QCoro::Task<> {
    std::exception_ptr failure;
    try {
      co_await session->restore();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!*alive || !self || !operation) co_return;
    // restore() reports its failure through the session state, not by throwing.
    const QString key = failure ? failureKey(failure) : self->sessionErrorKey();
    // An empty key means that nothing was thrown and the session holds no error.
    if (key.isEmpty()) {
      operation->succeed();
    } else {
      operation->fail(key);
    }
  }(this, alive_, session, operation);
  return operation;
}

}  // namespace velmora
