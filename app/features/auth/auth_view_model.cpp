/*
 * Checks the entries of the account forms and runs their two requests, sending a code and
 * submitting the form. The mode string decides which fields go into the body and which session or
 * repository call gets them. Both requests need consent, wait for the session to initialize and
 * report through an Operation. The requests and the cool-down timer run as coroutines that may
 * outlast the view model, so after waiting they test the shared alive flag and a QPointer before
 * they touch it.
 */
#include "features/auth/auth_view_model.h"

#include <QtCore/QPointer>
#include <QtCore/QRegularExpression>

#include "core/app_providers.h"
#include "core/network/business_repository.h"
#include "core/session/session_controller.h"
#include "core/session_providers.h"
#include "core/util/clock.h"
#include "screen/view_model_support.h"

namespace velmora {

namespace {

bool validEmail(const QString& email) {
  static const QRegularExpression pattern(QString::fromLatin1("^[^\\s@]+@[^\\s@]+\\.[^\\s@]+$"));
  return pattern.match(email.trimmed()).hasMatch();
}

}  // namespace

AuthViewModel::AuthViewModel(QObject* parent) : QObject(parent) {}

// Both values are shared with the running coroutines and stay readable after this object is gone.
// The flag tells them to stop, and the new generation ends a running cool-down loop.
AuthViewModel::~AuthViewModel() {
  *alive_ = false;
  ++*timerGeneration_;
}

Graph* AuthViewModel::graph() const { return graphOf(this); }

void AuthViewModel::setMode(const QString& mode) {
  if (mode_ == mode) return;
  mode_ = mode;
  emit modeChanged();
  // Each change of mode resets the choice between code and password: "code" turns it on, any other
  // mode off. modeChanged() has gone out by then, so its listeners still see the old choice.
  setUseCode(mode_ == u"code");
}

void AuthViewModel::setUseCode(bool v) {
  if (useCode_ == v) return;
  useCode_ = v;
  emit useCodeChanged();
}

bool AuthViewModel::consented() const {
  Graph* g = graph();
  return g && g->controller(sessionProvider)->consented();
}

QString AuthViewModel::emailError(const QString& email) const {
  return validEmail(email) ? QString() : QString::fromLatin1("invalidEmail");
}

QString AuthViewModel::passwordError(const QString& password) const {
  // In login mode one character is enough; otherwise seven characters give the error and eight
  // pass. Spaces count, as the password is not trimmed.
  const int minimum = loginMode() ? 1 : 8;
  return password.size() >= minimum ? QString() : QString::fromLatin1("passwordLength");
}

// With trim false a value made only of spaces counts as given.
QString AuthViewModel::requiredError(const QString& value, bool trim) const {
  return (trim ? value.trimmed() : value).isEmpty() ? QString::fromLatin1("required") : QString();
}

QString AuthViewModel::confirmError(const QString& password, const QString& confirm) const {
  return password == confirm ? QString() : QString::fromLatin1("passwordMismatch");
}

void AuthViewModel::setSending(bool v) {
  if (sending_ == v) return;
  sending_ = v;
  emit sendingChanged();
}

void AuthViewModel::setCooldown(int v) {
  if (cooldown_ == v) return;
  cooldown_ = v;
  emit cooldownChanged();
}

// The checks run in a fixed order: address, graph, consent, then the hold. A bad address or
// missing consent emits refused(); a missing graph or a held press returns null without a signal.
Operation* AuthViewModel::sendCode(const QString& email, bool consentTicked) {
  Graph* g = graph();
  if (!validEmail(email)) {
    emit refused(QString::fromLatin1("invalidEmail"));
    return nullptr;
  }
  if (!g) return nullptr;
  auto session = g->controller(sessionProvider);
  if (!session->consented() && !consentTicked) {
    emit refused(QString::fromLatin1("consentRequired"));
    return nullptr;
  }
  // A running request or the cool-down hold further presses.
  if (sending_ || cooldown_ > 0) return nullptr;
  auto* operation = new Operation(this);
  // Set before the coroutine starts, because that runs at once up to its first real wait. Set
  // afterwards, it could stay true for a request that had already ended.
  setSending(true);
  // Consent is recorded only after the hold check, so a press that is held back does not record
  // it.
  if (!session->consented()) {
    session->acceptConsent();
    emit consentedChanged();
  }
  auto repository = g->read(repositoryProvider);
  // Bodies are formed outside the coroutines: GCC 12 miscompiles braced lists inside them.
  Json body = Json::object();
  body["account"] = email.trimmed().toStdString();
  [](QPointer<AuthViewModel> self, std::shared_ptr<bool> alive,
     std::shared_ptr<SessionController> session, std::shared_ptr<BusinessRepository> repository,
     Json body, QPointer<Operation> operation) -> QCoro::Task<> {
    std::exception_ptr failure;
    try {
      co_await session->initialize();
      co_await repository->action(QString::fromLatin1("send_code"), std::move(body));
    } catch (...) {
      // The failure is kept instead of handled here, so that the checks and setSending(false)
      // below run once for both outcomes.
      failure = std::current_exception();
    }
    if (!*alive || !self) co_return;
    self->setSending(false);
    // A failed request starts no cool-down, so the user can try again at once.
    if (failure) {
      if (operation) operation->fail(failureKey(failure));
      co_return;
    }
    // Started before codeSent(), so a listener already finds the cool-down at 60.
    self->startCooldown();
    emit self->codeSent();
    if (operation) operation->succeed();
  }(this, alive_, session, repository, std::move(body), operation);
  return operation;
}

void AuthViewModel::startCooldown() {
  Graph* g = graph();
  if (!g) return;
  setCooldown(60);
  // Each start takes a new number, and an older loop stops when it sees that its own is out of
  // date; otherwise two loops would count the same field down at double speed.
  const int generation = ++*timerGeneration_;
  [](QPointer<AuthViewModel> self, std::shared_ptr<int> current, std::shared_ptr<bool> alive,
     std::shared_ptr<Clock> clock, int generation) -> QCoro::Task<> {
    while (true) {
      co_await clock->sleep(1000);
      if (!*alive || !self || *current != generation) co_return;
      // The first wait leaves 59, the 59th leaves 1 and the 60th ends here with 0.
      if (self->cooldown_ <= 1) {
        self->setCooldown(0);
        co_return;
      }
      self->setCooldown(self->cooldown_ - 1);
    }
  }(this, timerGeneration_, alive_, g->read(clockProvider), generation);
}

Operation* AuthViewModel::submit(const QString& email, const QString& password, const QString& code,
                                 const QString& oldPassword, const QString& confirm,
                                 bool signOutOthers, bool consentTicked) {
  Graph* g = graph();
  if (!g) return nullptr;
  auto session = g->controller(sessionProvider);
  if (!session->consented()) {
    if (!consentTicked) {
      emit refused(QString::fromLatin1("consentRequired"));
      return nullptr;
    }
    session->acceptConsent();
    emit consentedChanged();
  }
  auto* operation = new Operation(this);
  auto repository = g->read(repositoryProvider);
  // The operation and its body, formed outside the coroutine (GCC 12 miscompiles braced lists
  // and conditional expressions inside one).
  const std::string account = email.trimmed().toStdString();
  Json body = Json::object();
  body["account"] = account;
  // A local copy, since mode_ may change while the request runs. "register" becomes
  // "register_code" with password and code; the login modes become "login_code" with the code or
  // "login_pwd" with the password. "bind" and "forgot" keep their names.
  QString mode = mode_;
  if (mode_ == u"bind" || mode_ == u"forgot" || mode_ == u"register") {
    body["pwd"] = password.toStdString();
    body["code"] = code.trimmed().toStdString();
    if (mode_ == u"register") mode = QString::fromLatin1("register_code");
  } else if (mode_ != u"change") {
    if (useCode_) {
      mode = QString::fromLatin1("login_code");
      body["code"] = code.trimmed().toStdString();
    } else {
      mode = QString::fromLatin1("login_pwd");
      body["pwd"] = password.toStdString();
    }
  }
  [](QPointer<AuthViewModel> self, std::shared_ptr<bool> alive,
     std::shared_ptr<SessionController> session, std::shared_ptr<BusinessRepository> repository,
     QString mode, Json body, QString pwd, QString oldPassword, QString confirm, bool signOutOthers,
     QPointer<Operation> operation) -> QCoro::Task<> {
    bool signedIn = false;
    bool changed = false;
    std::exception_ptr failure;
    try {
      co_await session->initialize();
      if (mode == u"bind") {
        co_await session->bind(std::move(body));
      } else if (mode == u"forgot") {
        co_await repository->action(QString::fromLatin1("forget_pwd"), std::move(body));
      } else if (mode == u"change") {
        changed = co_await session->changePassword(oldPassword, pwd, confirm, signOutOthers);
      } else {
        co_await session->authenticate(mode, std::move(body));
      }
      // Read from the session after the call, so the target below depends on whether an account is
      // present now and not on the mode that was submitted.
      signedIn = session->account().has_value();
    } catch (...) {
      failure = std::current_exception();
    }
    // Unlike sendCode(), this also stops when the operation is gone, because nothing but the
    // operation is updated from here on.
    if (!*alive || !self || !operation) co_return;
    if (failure) {
      operation->fail(failureKey(failure));
      co_return;
    }
    QString key = QString::fromLatin1("success");
    QString target = QString::fromLatin1("/auth/login");
    // A password change ignores signedIn. If it reports true, the user is sent to sign in again;
    // if false, the operation succeeds with an empty key and target. The other modes lead to "/"
    // with an account and to "/auth/login" without one.
    if (mode == u"change") {
      key.clear();
      target.clear();
      if (changed) {
        key = QString::fromLatin1("passwordChangedSignIn");
        target = QString::fromLatin1("/auth/login");
      }
    } else if (signedIn) {
      target = QString::fromLatin1("/");
    }
    operation->succeed(key, target);
  }(this, alive_, session, repository, mode, std::move(body), password, oldPassword, confirm,
                                    signOutOthers, operation);
  return operation;
}

}  // namespace velmora
