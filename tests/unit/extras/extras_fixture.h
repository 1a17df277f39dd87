#pragma once

// A graph with a scripted service and a session the test signs in and out, for the extras'
// entries and controllers.

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "../network/test_support.h"
#include "core/app_providers.h"
#include "core/extras_providers.h"
#include "core/session/session_controller.h"
#include "core/session_providers.h"
#include "core/util/async.h"
#include "core/util/graph.h"

namespace velmora::testing {

// Answers each path with a function of the request; a held path keeps its answers until the
// test releases them, in order.
class ScriptedApi final : public ApiClient {
 public:
  struct Call {
    QString method;
    QString path;
    Query query;
    std::optional<Json> body;
  };
  using Answer = std::function<Json(const Call&)>;  // may throw an ApiFailure

  QCoro::Task<void> initialize() override { co_return; }
  std::optional<QString> activeOrigin() const override { return QStringLiteral("https://x.test"); }
  QCoro::Task<ApiResult> requestResult(QString path, QString method, Query query,
                                       std::optional<Json> body) override {
    Call call;
    call.method = method;
    call.path = path;
    call.query = std::move(query);
    call.body = std::move(body);
    calls.push_back(call);
    if (held.count(path)) {
      Completer<bool> gate;
      gates[path].push_back(gate);
      co_await gate.wait();
    }
    auto it = answers.find(path);
    if (it == answers.end()) throw failures::networkUnavailable();
    ApiResult r;
    r.data = it->second(call);
    r.message = messages.count(path) ? messages[path] : QStringLiteral("ok");
    co_return r;
  }
  void resetTransport() override {}
  void close() override {}

  void answer(const QString& path, Json data) {
    answers[path] = [data](const Call&) { return data; };
  }
  void fail(const QString& path, ApiFailure failure) {
    answers[path] = [failure](const Call&) -> Json { throw failure; };
  }
  // Lets the oldest held request of path go on; true when there was one.
  bool releaseOne(const QString& path) {
    auto& waiting = gates[path];
    if (waiting.empty()) return false;
    auto gate = waiting.front();
    waiting.erase(waiting.begin());
    gate.complete(true);
    return true;
  }
  int waiting(const QString& path) { return static_cast<int>(gates[path].size()); }
  int count(const QString& path) const {
    int n = 0;
    for (const auto& c : calls) n += c.path == path ? 1 : 0;
    return n;
  }
  std::vector<Call> callsTo(const QString& path) const {
    std::vector<Call> out;
    for (const auto& c : calls) {
      if (c.path == path) out.push_back(c);
    }
    return out;
  }

  std::map<QString, Answer> answers;
  std::map<QString, QString> messages;
  std::set<QString> held;
  std::map<QString, std::vector<Completer<bool>>> gates;
  std::vector<Call> calls;
};

// A session the test signs in and out; its refresh reads the account from the service.
class ScriptedSession final : public SessionController {
 public:
  explicit ScriptedSession(SessionDeps d) : SessionController(std::move(d)) {
    setState(SessionState::ofData(std::nullopt));
  }
  void show(std::optional<QString> id) {
    std::optional<Account> account;
    if (id) {
      account.emplace();
      account->id = *id;
    }
    setState(SessionState::ofData(std::move(account)));
  }
};

struct ExtrasFixture {
  ExtrasFixture() {
    api->answer(QStringLiteral("/api/get_userinfo"), Json{{"uid", "u-1"}, {"is_guest", 1}});
    graph.overrideValue(apiProvider, std::shared_ptr<ApiClient>(api));
    SessionDeps d;
    d.repository = std::make_shared<BusinessRepository>(api);
    session = std::make_shared<ScriptedSession>(d);
    graph.overrideFactory(sessionProvider,
                          [s = session](Ref&) { return std::shared_ptr<SessionController>(s); });
  }

  // A sign-in, sign-out or change of account as the session controller makes it: a new epoch.
  void signIn(const QString& id) {
    graph.set(sessionEpochProvider, graph.read(sessionEpochProvider) + 1);
    session->show(id);
  }
  void signOut() {
    graph.set(sessionEpochProvider, graph.read(sessionEpochProvider) + 1);
    session->show(std::nullopt);
  }

  // Watches the entry and waits until it settles.
  template <class T>
  AsyncValue<T> settled(const Async<T>& entry) {
    watching.push_back(graph.listen(entry, [](const auto&) {}));
    EXPECT_TRUE(pumpUntil([&] { return !graph.read(entry).isLoading(); }, 5000));
    return graph.read(entry);
  }

  std::shared_ptr<BusinessActions> actions() { return graph.controller(businessActionsProvider); }
  BusinessActionPhase phase(const QString& key) { return actions()->status(key)->phase; }

  std::shared_ptr<ScriptedApi> api = std::make_shared<ScriptedApi>();
  std::shared_ptr<ScriptedSession> session;
  std::vector<Subscription> watching;
  Graph graph;
};

// The ApiFailure an error value holds.
inline ApiFailure failureOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ApiFailure& f) {
    return f;
  } catch (...) {
  }
  return {0, QStringLiteral("other")};
}

}  // namespace velmora::testing
