#include "features/auth/auth_view_model.h"

#include <QtCore/QPointer>
#include <QtCore/QRegularExpression>

#include "app/app_context.h"
#include "core/app_providers.h"
#include "core/models/api_failure.h"
#include "core/network/business_repository.h"
#include "core/session/session_controller.h"
#include "core/session_providers.h"
#include "core/util/clock.h"

namespace velmora {

namespace {

bool validEmail(const QString& email) {
  static const QRegularExpression pattern(QStringLiteral("^[^\\s@]+@[^\\s@]+\\.[^\\s@]+$"));
  return pattern.match(email.trimmed()).hasMatch();
}

QString keyOf(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const ApiFailure& f) {
    return f.key.isEmpty() ? QStringLiteral("requestFailed") : f.key;
  } catch (...) {
    return QStringLiteral("requestFailed");
  }
}

}  // namespace

AuthViewModel::AuthViewModel(QObject* parent) : QObject(parent) {}

AuthViewModel::~AuthViewModel() {
  *alive_ = false;
  ++*timerGeneration_;
}

Graph* AuthViewModel::graph() const {
  auto* context = AppContext::of(this);
  return context ? &context->graph() : nullptr;
}

void AuthViewModel::setMode(const QString& mode) {
  if (mode_ == mode) return;
  mode_ = mode;
  emit modeChanged();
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
  return validEmail(email) ? QString() : QStringLiteral("invalidEmail");
}

QString AuthViewModel::passwordError(const QString& password) const {
  const int minimum = loginMode() ? 1 : 8;
  return password.size() >= minimum ? QString() : QStringLiteral("passwordLength");
}

QString AuthViewModel::requiredError(const QString& value, bool trim) const {
  return (trim ? value.trimmed() : value).isEmpty() ? QStringLiteral("required") : QString();
}

QString AuthViewModel::confirmError(const QString& password, const QString& confirm) const {
  return password == confirm ? QString() : QStringLiteral("passwordMismatch");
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

int AuthViewModel::sendCode(const QString& email, bool consentTicked) {
  Graph* g = graph();
  if (!validEmail(email)) {
    emit refused(QStringLiteral("invalidEmail"));
    return -1;
  }
  if (!g) return -1;
  auto session = g->controller(sessionProvider);
  if (!session->consented() && !consentTicked) {
    emit refused(QStringLiteral("consentRequired"));
    return -1;
  }
  // A running request or the cool-down hold further presses.
  if (sending_ || cooldown_ > 0) return -1;
  const int id = nextId_++;
  setSending(true);
  if (!session->consented()) {
    session->acceptConsent();
    emit consentedChanged();
  }
  auto repository = g->read(repositoryProvider);
  [](QPointer<AuthViewModel> self, std::shared_ptr<bool> alive,
     std::shared_ptr<SessionController> session, std::shared_ptr<BusinessRepository> repository,
     QString account, int id) -> QCoro::Task<> {
    std::exception_ptr failure;
    try {
      co_await session->initialize();
      Json body = {{"account", account.toStdString()}};
      co_await repository->action(QStringLiteral("send_code"), body);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!*alive || !self) co_return;
    self->setSending(false);
    if (failure) {
      emit self->finished(id, false, keyOf(failure), {});
      co_return;
    }
    self->startCooldown();
    emit self->codeSent();
    emit self->finished(id, true, {}, {});
  }(this, alive_, session, repository, email.trimmed(), id);
  return id;
}

void AuthViewModel::startCooldown() {
  Graph* g = graph();
  if (!g) return;
  setCooldown(60);
  const int generation = ++*timerGeneration_;
  [](QPointer<AuthViewModel> self, std::shared_ptr<int> current, std::shared_ptr<bool> alive,
     std::shared_ptr<Clock> clock, int generation) -> QCoro::Task<> {
    while (true) {
      co_await clock->sleep(1000);
      if (!*alive || !self || *current != generation) co_return;
      if (self->cooldown_ <= 1) {
        self->setCooldown(0);
        co_return;
      }
      self->setCooldown(self->cooldown_ - 1);
    }
  }(this, timerGeneration_, alive_, g->read(clockProvider), generation);
}

int AuthViewModel::submit(const QString& email, const QString& password, const QString& code,
                          const QString& oldPassword, const QString& confirm, bool signOutOthers,
                          bool consentTicked) {
  Graph* g = graph();
  if (!g) return -1;
  auto session = g->controller(sessionProvider);
  if (!session->consented()) {
    if (!consentTicked) {
      emit refused(QStringLiteral("consentRequired"));
      return -1;
    }
    session->acceptConsent();
    emit consentedChanged();
  }
  const int id = nextId_++;
  auto repository = g->read(repositoryProvider);
  [](QPointer<AuthViewModel> self, std::shared_ptr<bool> alive,
     std::shared_ptr<SessionController> session, std::shared_ptr<BusinessRepository> repository,
     QString mode, bool useCode, QString account, QString pwd, QString code, QString oldPassword,
     QString confirm, bool signOutOthers, int id) -> QCoro::Task<> {
    QString target;
    std::exception_ptr failure;
    try {
      co_await session->initialize();
      Json body = {{"account", account.toStdString()},
                   {"pwd", pwd.toStdString()},
                   {"code", code.toStdString()}};
      if (mode == u"bind") {
        co_await session->bind(body);
      } else if (mode == u"forgot") {
        co_await repository->action(QStringLiteral("forget_pwd"), body);
      } else if (mode == u"change") {
        const bool changed =
            co_await session->changePassword(oldPassword, pwd, confirm, signOutOthers);
        if (!*alive || !self) co_return;
        emit self->finished(id, true, changed ? QStringLiteral("passwordChangedSignIn") : QString(),
                            changed ? QStringLiteral("/auth/login") : QString());
        co_return;
      } else if (mode == u"register") {
        co_await session->authenticate(QStringLiteral("register_code"), body);
      } else if (useCode) {
        co_await session->authenticate(
            QStringLiteral("login_code"),
            Json{{"account", account.toStdString()}, {"code", code.toStdString()}});
      } else {
        co_await session->authenticate(
            QStringLiteral("login_pwd"),
            Json{{"account", account.toStdString()}, {"pwd", pwd.toStdString()}});
      }
      target = session->account().has_value() ? QStringLiteral("/") : QStringLiteral("/auth/login");
    } catch (...) {
      failure = std::current_exception();
    }
    if (!*alive || !self) co_return;
    if (failure) {
      emit self->finished(id, false, keyOf(failure), {});
    } else {
      emit self->finished(id, true, QStringLiteral("success"), target);
    }
  }(this, alive_, session, repository, mode_, useCode_, email.trimmed(), password, code.trimmed(),
                                                  oldPassword, confirm, signOutOthers, id);
  return id;
}

}  // namespace velmora
