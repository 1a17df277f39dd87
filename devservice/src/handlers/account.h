#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "routes.h"

namespace velmora::devservice {

// Accounts: guest and e-mail sign-in, codes, binding, passwords, sign-out, deletion, profile.
class AccountHandlers : public HandlerSet {
 public:
  explicit AccountHandlers(const HandlerEnv& env);
  void registerRoutes(RouteTable& routes) override;

 private:
  std::optional<std::int64_t> userIdByEmail(const std::string& email);
  std::string issueToken(std::int64_t userId, const ApiCtx& c);
  std::int64_t createUser(const std::optional<std::string>& email,
                          const std::optional<std::string>& passwordHash, bool guest,
                          const std::string& guestDevice, std::int64_t nowSec);
  void consumeCode(const std::string& email, const std::string& code, std::int64_t nowMs);
  static std::string requireEmail(const ApiCtx& c);
  static std::string requirePassword(const ApiCtx& c, const char* key);

  Json yk_login(ApiCtx& c);
  Json login_pwd(ApiCtx& c);
  Json login_code(ApiCtx& c);
  Json register_code(ApiCtx& c);
  Json send_code(ApiCtx& c);
  Json yk_bind(ApiCtx& c);
  Json forget_pwd(ApiCtx& c);
  Json reset_pwd(ApiCtx& c);
  Json login_out(ApiCtx& c);
  Json revoke_account(ApiCtx& c);
  Json get_userinfo(ApiCtx& c);

  const Seed& seed_;
  Db& db_;
  Logger& log_;
  const int passwordIterations_;
};

}  // namespace velmora::devservice
