#pragma once

// The entry screens' service: every sign-in answers with a token, and the account answers as
// `account` at the time it is asked.

#include "scripted_service.h"

namespace velmora::testing {

class FakeService final : public ScriptedService {
 public:
  FakeService() {
    reply(QStringLiteral("/api/yk_login"), Json{{"token", "guest-token"}});
    reply(QStringLiteral("/api/login_pwd"), Json{{"token", "user-token"}});
    reply(QStringLiteral("/api/login_code"), Json{{"token", "user-token"}});
    reply(QStringLiteral("/api/register_code"), Json{{"token", "user-token"}});
  }

  Json account = Json{{"uid", "u-1"}, {"is_guest", true}};

  QCoro::Task<ApiResult> requestResult(QString path, QString method, Query query,
                                       std::optional<Json> data) override {
    if (path == QLatin1String("/api/get_userinfo")) reply(path, account);
    co_return co_await ScriptedService::requestResult(std::move(path), std::move(method),
                                                      std::move(query), std::move(data));
  }
};

}  // namespace velmora::testing
