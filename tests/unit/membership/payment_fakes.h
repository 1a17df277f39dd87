/*
 * Records the requests a payment test makes and answers them from fields the test may change while
 * it runs. requestResult() logs a call first, parks it if its path is in held, and only then asks
 * answer() for the body, so a script changed while a request is parked shapes its answer.
 * releaseOne() resumes parked requests in order of arrival. Failures leave answer() as exceptions
 * and reach whoever awaits the request.
 */
#pragma once

// Test doubles of the payment flow: a service that answers orders as scripted (and can hold an
// answer until the test lets it go), and the gateway wired to it with a fake clock.

#include <QtCore/QUrl>
#include <deque>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <vector>

#include "core/membership/mobile_payment_gateway.h"
#include "core/network/api_client.h"
#include "core/network/business_repository.h"
#include "core/storage/preferences.h"
#include "core/util/async.h"
#include "core/util/clock.h"

// Readable texts in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace velmora::testing {

struct ApiCall {
  QString method;
  QString path;
  Query query;
  std::optional<Json> data;
};

class ScriptedPayments final : public ApiClient {
 public:
  QCoro::Task<void> initialize() override { co_return; }
  std::optional<QString> activeOrigin() const override { return std::nullopt; }
  void resetTransport() override {}
  void close() override {}

  QCoro::Task<ApiResult> requestResult(QString path, QString method, Query query,
                                       std::optional<Json> data) override {
    calls.push_back(ApiCall{method, path, query, data});
    // A copy, because calls may grow and reallocate while this coroutine is suspended below, which
    // would leave a reference dangling.
    const ApiCall call = calls.back();
    if (held.count(path)) {
      Completer<bool> release;
      // The queued copy and release share one state, so completing the copy ends the wait here.
      waiting.push_back(release);
      co_await release.wait();
    }
    ApiResult result;
    result.data = answer(call);
    co_return result;
  }

  // Lets the oldest held request go on.
  void releaseOne() {
    // At least one request must be parked, since front() of an empty deque is undefined. The entry
    // leaves the queue before complete(), because the resumed coroutine can lead to another
    // request being parked.
    auto next = waiting.front();
    waiting.pop_front();
    next.complete(true);
  }

  int count(const QString& path) const {
    int n = 0;
    for (const auto& c : calls) n += c.path == path ? 1 : 0;
    return n;
  }

  Json answer(const ApiCall& call) {
    if (call.path == QLatin1String("/api/pay_client")) {
      if (payClientFailure) throw *payClientFailure;
      return payClient;
    }
    if (call.path == QLatin1String("/api/order_query")) {
      const QString oid = text(call.data.value_or(Json()), "oid");
      if (failingOrders.count(oid)) throw failures::networkUnavailable();
      Json data = Json::object();
      // An order without a scripted status answers 0, unpaid; the tests script 1 for a paid one.
      data["status"] = orderStatus.count(oid) ? orderStatus[oid] : 0;
      return data;
    }
    if (call.path == QLatin1String("/api/vip_types")) {
      if (catalogueFailure) throw *catalogueFailure;
      return catalogue;
    }
    if (call.path == QLatin1String("/api/get_userinfo")) return userInfo;
    throw failures::invalidRequest();
  }

  std::vector<ApiCall> calls;
  std::set<QString> held;  // paths whose answers wait for releaseOne()
  std::deque<Completer<bool>> waiting;
  Json payClient = Json{{"order_id", "DEV1"}, {"pay_url", "https://pay.example.test/DEV1"}};
  std::optional<ApiFailure> payClientFailure;
  std::map<QString, int> orderStatus;
  std::set<QString> failingOrders;
  Json catalogue = Json::object();
  std::optional<ApiFailure> catalogueFailure;
  Json userInfo = Json{{"uid", "100"}, {"email", "a@example.test"}, {"is_guest", 0}};
};

inline Account member(const char* id, bool guest = false) {
  Account a;
  a.id = QString::fromLatin1(id);
  a.isGuest = guest;
  return a;
}

}  // namespace velmora::testing
