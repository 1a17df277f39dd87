/*
 * Requests go through requestResult, which appends to sent, then looks the path up among the
 * failures and after that among the replies. A failure therefore hides a reply without removing
 * it: after reply(p, x) and fail(p, 1, k), requests for p throw until succeed(p), then answer x
 * again.
 */
#pragma once

// A service stand-in for screen tests: it records every request and answers by path from a
// table; a path may fail with a code and key instead. Other paths answer `fallback`.

#include <QtCore/QString>
#include <map>
#include <vector>

#include "core/models/api_failure.h"
#include "core/network/api_client.h"

namespace velmora::testing {

struct SentRequest {
  QString path;
  QString method;
  Json body;
};

class ScriptedService : public ApiClient {
 public:
  void reply(const QString& path, Json data) { replies_[path] = std::move(data); }
  void fail(const QString& path, int code, QString key) {
    failures_.insert_or_assign(path, ApiFailure(code, std::move(key)));
  }
  void fail(const QString& path, QString key) { fail(path, 40000, std::move(key)); }
  void succeed(const QString& path) { failures_.erase(path); }
  int count(const QString& path) const {
    int n = 0;
    for (const auto& r : sent) n += r.path == path;
    return n;
  }
  // Searches from the newest request back; null when the path was never requested. The pointer
  // leads into sent, so a later request may grow the vector and leave it dangling.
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
    // Recorded before the lookup, so count and last see failing requests too. A request without a
    // body is stored with Json().
    sent.push_back({path, method, data.value_or(Json())});
    if (auto f = failures_.find(path); f != failures_.end()) throw f->second;
    if (auto r = replies_.find(path); r != replies_.end()) co_return ApiResult{r->second, {}};
    co_return ApiResult{fallback, {}};
  }
  void resetTransport() override {}
  void close() override {}

  std::vector<SentRequest> sent;
  Json fallback;

 private:
  std::map<QString, Json> replies_;
  std::map<QString, ApiFailure> failures_;
};

}  // namespace velmora::testing
