#pragma once

// The signed-in state: restore at start, sign-in, refresh, bind, password change, sign-out,
// account deletion, and the end of a session whose token the service declared dead.

#include <QtCore/QString>
#include <functional>
#include <memory>
#include <optional>

#include "core/models/account.h"
#include "core/util/graph.h"

namespace velmora {

class ApiClient;
class BusinessRepository;
class TokenStore;
class Preferences;

// What the session asks of the tunnel. Every member may be empty (nothing to do).
struct SessionTunnelHooks {
  std::function<QCoro::Task<void>(bool report)> disconnect;
  std::function<void()> clearSelectedLine;
  std::function<bool()> autoConnectSupported;
  std::function<QCoro::Task<void>()> clearAutoConnect;
};

using SessionState = AsyncValue<std::optional<Account>>;

struct SessionDeps {
  std::shared_ptr<ApiClient> api;
  std::shared_ptr<BusinessRepository> repository;
  std::shared_ptr<TokenStore> tokens;
  std::shared_ptr<Preferences> prefs;
  QString storageNamespace;
  std::function<int()> epoch;
  std::function<void()> bumpEpoch;
  std::function<SessionTunnelHooks()> tunnel;  // read when needed: the tunnel depends on us
  std::function<QCoro::Task<std::optional<QString>>()> attribution;
  std::function<void(QString)> setInstallationId;
};

class SessionController : public StateNotifier<SessionState>,
                          public std::enable_shared_from_this<SessionController> {
 public:
  explicit SessionController(SessionDeps deps);

  // Creates the controller and starts the restore.
  static std::shared_ptr<SessionController> create(SessionDeps deps);

  bool consented() const;
  QString consentKey() const;
  void acceptConsent();

  QCoro::Task<void> initialize();
  QCoro::Task<void> restore();
  QCoro::Task<void> refresh();
  // action: "login_pwd", "login_code", "register_code" or "yk_login".
  QCoro::Task<void> authenticate(QString action, Json data);
  QCoro::Task<void> bind(Json data);
  // True when the password was changed and the session ended; false when it no longer applies.
  QCoro::Task<bool> changePassword(QString oldPassword, QString newPassword,
                                   QString newPasswordAgain, bool offline);
  QCoro::Task<void> logout(bool deleteAccount = false);
  QCoro::Task<void> expire();

  std::optional<Account> account() const;
  bool busy() const { return busy_; }
  int generation() const { return generation_; }
  std::optional<int> pendingCleanup() const { return pendingCleanup_; }

 private:
  SessionTunnelHooks hooks() const { return deps_.tunnel ? deps_.tunnel() : SessionTunnelHooks{}; }
  void startAttribution();
  void publish(SessionState s) { setState(std::move(s)); }

  SessionDeps deps_;
  bool initialized_ = false;
  bool busy_ = false;
  int generation_ = 0;
  std::optional<int> pendingCleanup_;
};

}  // namespace velmora
