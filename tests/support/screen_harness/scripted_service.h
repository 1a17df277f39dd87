#pragma once

// A service stand-in for the tab screens: answers by path from a table; a path may fail with a
// code and key instead. Other paths answer `fallback`.

#include <QtCore/QString>
#include <map>
#include <vector>

#include "core/models/api_failure.h"
#include "core/network/api_client.h"

namespace velmora::testing {

class ScriptedService : public ApiClient {
 public:
  void reply(const QString& path, Json data) { replies_[path] = std::move(data); }
  void fail(const QString& path, int code, QString key) {
    failures_.insert_or_assign(path, ApiFailure(code, std::move(key)));
  }
  void succeed(const QString& path) { failures_.erase(path); }
  int count(const QString& path) const {
    int n = 0;
    for (const auto& p : sent) n += p == path;
    return n;
  }

  QCoro::Task<void> initialize() override { co_return; }
  std::optional<QString> activeOrigin() const override { return QStringLiteral("https://fake"); }
  QCoro::Task<ApiResult> requestResult(QString path, QString, Query, std::optional<Json>) override {
    sent.push_back(path);
    if (auto f = failures_.find(path); f != failures_.end()) throw f->second;
    if (auto r = replies_.find(path); r != replies_.end()) co_return ApiResult{r->second, {}};
    co_return ApiResult{fallback, {}};
  }
  void resetTransport() override {}
  void close() override {}

  std::vector<QString> sent;
  Json fallback;

 private:
  std::map<QString, Json> replies_;
  std::map<QString, ApiFailure> failures_;
};

}  // namespace velmora::testing
