#pragma once

// A service stand-in for screen tests: it records every request and answers from a table of
// canned replies (or failures) by path.

#include <QtCore/QString>
#include <map>
#include <memory>
#include <vector>

#include "core/network/api_client.h"
#include "core/storage/token_store.h"
#include "core/util/graph.h"

namespace velmora::testing {

struct SentRequest {
  QString path;
  QString method;
  Json body;
};

class FakeService final : public ApiClient {
 public:
  FakeService() {
    reply("/api/yk_login", Json{{"token", "guest-token"}});
    reply("/api/login_pwd", Json{{"token", "user-token"}});
    reply("/api/login_code", Json{{"token", "user-token"}});
    reply("/api/register_code", Json{{"token", "user-token"}});
  }

  void reply(const QString& path, Json data) { replies_[path] = std::move(data); }
  void fail(const QString& path, QString key) { failures_[path] = std::move(key); }
  void succeed(const QString& path) { failures_.erase(path); }
  // After a sign-in the account answers as this.
  Json account = Json{{"uid", "u-1"}, {"is_guest", true}};

  int count(const QString& path) const {
    int n = 0;
    for (const auto& r : sent) n += r.path == path;
    return n;
  }
  const SentRequest* last(const QString& path) const {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if (it->path == path) return &*it;
    }
    return nullptr;
  }

  QCoro::Task<void> initialize() override { co_return; }
  std::optional<QString> activeOrigin() const override { return QStringLiteral("https://fake"); }
  QCoro::Task<ApiResult> requestResult(QString path, QString method, Query,
                                       std::optional<Json> data) override {
    sent.push_back({path, method, data.value_or(Json())});
    if (auto f = failures_.find(path); f != failures_.end()) throw ApiFailure(40000, f->second);
    if (path == QLatin1String("/api/get_userinfo")) co_return ApiResult{account, {}};
    if (auto r = replies_.find(path); r != replies_.end()) co_return ApiResult{r->second, {}};
    co_return ApiResult{Json(), {}};
  }
  void resetTransport() override {}
  void close() override {}

  std::vector<SentRequest> sent;

 private:
  std::map<QString, Json> replies_;
  std::map<QString, QString> failures_;
};

}  // namespace velmora::testing
