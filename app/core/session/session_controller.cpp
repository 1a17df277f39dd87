/*
 * Holds the signed-in state and runs each change to it as a coroutine that ends in publish() or
 * throws to its caller. generation_ rises at every sign-in and every session end, so an answer
 * that was requested earlier can be recognised and dropped. busy_ keeps sign-in and password
 * change from overlapping. The controller may be destroyed during a wait, so the coroutines take a
 * weak reference and copies of their dependencies first and lock again before they touch members.
 * Sign-out and password change both finish in expire().
 */
#include "core/session/session_controller.h"

#include <QtCore/QLoggingCategory>

#include "core/models/api_failure.h"
#include "core/network/api_client.h"
#include "core/network/business_repository.h"
#include "core/storage/preferences.h"
#include "core/storage/token_store.h"

Q_LOGGING_CATEGORY(lcSession, "velmora.session")

namespace velmora {

namespace {
// Signed out is data without an account, which keeps it apart from loading and from an error.
SessionState signedOut() { return SessionState::ofData(std::nullopt); }
}  // namespace

SessionController::SessionController(SessionDeps deps)
    : StateNotifier<SessionState>(SessionState::loading()), deps_(std::move(deps)) {}

std::shared_ptr<SessionController> SessionController::create(SessionDeps deps) {
  // The restore cannot start in the constructor: weak_from_this() is empty until a shared_ptr owns
  // the object.
  auto c = std::make_shared<SessionController>(std::move(deps));
  // Detached, and without keeping the controller alive.
  [](std::weak_ptr<SessionController> weak) -> QCoro::Task<> {
    auto self = weak.lock();
    // The task runs up to its first wait while self holds the controller; dropping self afterwards
    // lets the owner destroy it during the restore. Without consent there is no wait, so the
    // signed-out state is published before create() returns.
    auto task = self->restore();
    self.reset();
    try {
      co_await std::move(task);
    } catch (...) {
    }
  }(c);
  return c;
}

QString SessionController::consentKey() const {
  return deps_.storageNamespace + QString::fromLatin1(".consent.v1");
}

bool SessionController::consented() const {
  // A missing entry counts as no consent.
  return deps_.prefs->getBool(consentKey()).value_or(false);
}

void SessionController::acceptConsent() { deps_.prefs->setBool(consentKey(), true); }

std::optional<Account> SessionController::account() const {
  const auto& s = state();
  // Two levels of optional: s.data says whether there is a value, *s.data whether that value is an
  // account.
  if (s.hasData() && s.data && *s.data) return **s.data;
  return std::nullopt;
}

void SessionController::startAttribution() {
  if (!deps_.attribution) return;
  // The weak reference and the function are parameters, not captures, because parameters are kept
  // in the coroutine frame while the lambda object is gone after this statement.
  [](std::weak_ptr<SessionController> weak,
     std::function<QCoro::Task<std::optional<QString>>()> attribution) -> QCoro::Task<> {
    try {
      const auto id = co_await attribution();
      auto self = weak.lock();
      if (id && self && self->deps_.setInstallationId) self->deps_.setInstallationId(*id);
    } catch (...) {
      // Attribution is best effort.
    }
  }(weak_from_this(), deps_.attribution);
}

QCoro::Task<void> SessionController::initialize() {
  if (!initialized_) {
    auto api = deps_.api;
    std::weak_ptr<SessionController> weak = weak_from_this();
    co_await api->initialize();
    auto self = weak.lock();
    if (!self) co_return;
    // Set only after the wait, so a failed initialisation is tried again by the next call.
    initialized_ = true;
  }
  if (consented()) startAttribution();
}

QCoro::Task<void> SessionController::restore() {
  if (!consented()) {
    qCInfo(lcSession) << "no consent yet: signed out without contacting the service";
    publish(signedOut());
    co_return;
  }
  std::weak_ptr<SessionController> weak = weak_from_this();
  // If a sign-in raises generation_ from 0 to 1 during the waits below, this restore still holds 0
  // and its result is dropped.
  const int g = generation_;
  auto deps = deps_;
  publish(SessionState::loading());
  std::exception_ptr failure;
  std::optional<Account> account;
  try {
    co_await initialize();
    const auto token = co_await deps.tokens->read();
    // Without a token no account is requested, and the empty account is published as signed out.
    if (token && !token->isEmpty()) account = co_await deps.repository->account();
  } catch (...) {
    failure = std::current_exception();
  }
  auto self = weak.lock();
  if (!self || generation_ != g) co_return;
  if (!failure) {
    qCInfo(lcSession) << "restored:" << (account ? "signed in" : "signed out");
    publish(SessionState::ofData(std::move(account)));
    co_return;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const ApiFailure& f) {
    // Code 3 ends as signed out and not as an error; other failures are published with their
    // exception.
    if (f.code == 3) {
      publish(signedOut());
      co_return;
    }
    qCWarning(lcSession) << "restore failed:" << f.code << f.key;
  } catch (...) {
    qCWarning(lcSession) << "restore failed";
  }
  publish(SessionState::ofError(failure));
}

QCoro::Task<void> SessionController::authenticate(QString action, Json data) {
  if (busy_) co_return;
  // Thrown before busy_ is set, so a refused call does not block the next one.
  if (!consented()) throw failures::consentRequired();
  std::weak_ptr<SessionController> weak = weak_from_this();
  auto deps = deps_;
  busy_ = true;
  const int g = ++generation_;
  pendingCleanup_.reset();
  deps.bumpEpoch();
  qCInfo(lcSession) << "signing in with" << action;

  bool tokenWritten = false;
  std::exception_ptr failure;
  // The graph (and this controller with it) may be torn down at any waiting point.
  const auto stillHere = [&weak] {
    // Throwing leads every early end through the common handling below.
    if (weak.expired()) throw failures::sessionChanged();
  };
  try {
    // The old account's tunnel is stopped before the new sign-in; if that fails, the sign-in fails
    // too.
    if (account()) {
      const auto h = hooks();
      if (h.disconnect) co_await h.disconnect(false);
      stillHere();
      if (h.clearSelectedLine) h.clearSelectedLine();
    }
    co_await initialize();
    stillHere();
    // Plain statements: GCC 12 mishandles co_await inside a conditional expression.
    Json answer;
    if (action == QLatin1String("yk_login")) {
      answer = co_await deps.repository->action(action, std::nullopt, QString::fromLatin1("GET"));
    } else {
      answer = co_await deps.repository->action(action, std::move(data));
    }
    const QString token = text(answer, "token");
    if (token.isEmpty()) throw failures::responseDecodeError();
    // The token is stored before the account is requested, because the API client is given the
    // same token store.
    co_await deps.tokens->write(token);
    tokenWritten = true;
    Account account = co_await deps.repository->account();
    if (auto self = weak.lock(); self && generation_ == g) {
      qCInfo(lcSession) << "signed in" << (account.isGuest ? "as a guest" : "");
      publish(SessionState::ofData(std::move(account)));
    }
  } catch (...) {
    // co_await is not allowed inside a catch handler, so the failure is kept and the cleanup runs
    // after it.
    failure = std::current_exception();
  }
  auto self = weak.lock();
  if (!failure) {
    if (self) busy_ = false;
    co_return;
  }
  // A sign-in that did not finish leaves no token behind.
  if (tokenWritten && self && generation_ == g) {
    try {
      co_await deps.tokens->clear();
    } catch (...) {
      qCWarning(lcSession) << "clearing the token of a failed sign-in failed";
    }
    if ((self = weak.lock())) publish(signedOut());
  }
  if (self) busy_ = false;
  std::rethrow_exception(failure);
}

QCoro::Task<void> SessionController::refresh() {
  std::weak_ptr<SessionController> weak = weak_from_this();
  const int g = generation_;
  auto repository = deps_.repository;
  Account account = co_await repository->account();
  auto self = weak.lock();
  // A failed request goes to the caller and leaves the published state as it was.
  if (self && generation_ == g) publish(SessionState::ofData(std::move(account)));
}

QCoro::Task<void> SessionController::bind(Json data) {
  std::weak_ptr<SessionController> weak = weak_from_this();
  auto repository = deps_.repository;
  co_await repository->action(QString::fromLatin1("yk_bind"), std::move(data));
  auto self = weak.lock();
  if (!self) co_return;
  co_await refresh();
}

QCoro::Task<void> SessionController::logout(bool deleteAccount) {
  std::weak_ptr<SessionController> weak = weak_from_this();
  auto repository = deps_.repository;
  const auto h = hooks();
  if (h.disconnect) co_await h.disconnect(true);
  if (deleteAccount) {
    // A failed deletion goes to the caller and the session stays, whereas a failed sign-out
    // request below is only logged.
    co_await repository->action(QString::fromLatin1("revoke_account"), std::nullopt,
                                QString::fromLatin1("GET"));
  } else {
    try {
      co_await repository->action(QString::fromLatin1("login_out"), std::nullopt,
                                  QString::fromLatin1("GET"));
    } catch (...) {
      qCInfo(lcSession) << "sign-out request failed; signing out locally";
    }
  }
  auto self = weak.lock();
  if (!self) co_return;
  co_await expire();
}

QCoro::Task<void> SessionController::expire() {
  std::weak_ptr<SessionController> weak = weak_from_this();
  auto deps = deps_;
  // Raised before the first wait, so answers still on their way no longer match.
  ++generation_;
  deps.bumpEpoch();
  qCInfo(lcSession) << "session ended";
  const auto h = hooks();
  if (h.disconnect) {
    // A tunnel that fails to stop must not keep the token from being cleared.
    try {
      co_await h.disconnect(false);
    } catch (...) {
    }
  }
  if (h.autoConnectSupported && h.autoConnectSupported() && h.clearAutoConnect) {
    try {
      co_await h.clearAutoConnect();
    } catch (...) {
    }
  }
  // If this throws, the signed-out state is not published and the caller gets the error;
  // changePassword relies on that to offer a retry.
  co_await deps.tokens->clear();
  if (h.clearSelectedLine) h.clearSelectedLine();
  if (auto self = weak.lock()) publish(signedOut());
}

QCoro::Task<bool> SessionController::changePassword(QString oldPassword, QString newPassword,
                                                    QString newPasswordAgain, bool offline) {
  if (busy_) throw failures::requestInProgress();
  if (!account()) throw ApiFailure(401, QString::fromLatin1("sessionExpired"));
  std::weak_ptr<SessionController> weak = weak_from_this();
  auto deps = deps_;
  busy_ = true;
  const int g = generation_;
  const int e = deps.epoch();
  try {
    // Equal values mean the service has already changed the password and only the sign-out is
    // left. Example: with g = 4 the request succeeds, expire() raises generation_ to 5 and then
    // fails, and pendingCleanup_ becomes 5. The next call has g = 5, skips the request and goes
    // straight to expire().
    if (pendingCleanup_ != g) {
      Json body = Json::object();
      body["old_pwd"] = oldPassword.toStdString();
      body["new_pwd"] = newPassword.toStdString();
      body["new_pwd_again"] = newPasswordAgain.toStdString();
      body["offline"] = offline ? 1 : 0;
      co_await deps.repository->action(QString::fromLatin1("reset_pwd"), std::move(body));
      auto self = weak.lock();
      if (!self) co_return false;
      // Another sign-in or session end came in between, so signing out now would hit the wrong
      // session.
      if (generation_ != g || deps.epoch() != e) {
        busy_ = false;
        co_return false;
      }
      pendingCleanup_ = g;
      qCInfo(lcSession) << "password changed; signing out";
    }
  } catch (...) {
    if (weak.lock()) busy_ = false;
    throw;
  }
  if (generation_ == g && deps.epoch() == e) {
    bool expired = false;
    try {
      co_await expire();
      expired = true;
    } catch (...) {
    }
    auto self = weak.lock();
    // With the controller gone, only the local result can be reported; members must not be
    // touched.
    if (!self) co_return expired;
    busy_ = false;
    if (expired) {
      pendingCleanup_.reset();
      co_return true;
    }
    // The password is changed already: the next call only finishes the sign-out.
    pendingCleanup_ = generation_;
    qCWarning(lcSession) << "password changed but the local sign-out failed";
    throw failures::passwordChangedCleanupRetry();
  }
  busy_ = false;
  co_return false;
}

}  // namespace velmora
