#pragma once

// The home tab against a scripted engine, a service stand-in, a fixed signed-in session and a
// fake clock. The real connection controller runs between them.

#include <QtCore/QDir>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickView>
#include <QtTest/QTest>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "app/router.h"
#include "core/app_providers.h"
#include "core/network/api_client.h"
#include "core/session/session_controller.h"
#include "core/session_providers.h"
#include "core/storage/preferences.h"
#include "core/storage/token_store.h"
#include "core/util/async.h"
#include "core/util/clock.h"
#include "core/vpn/broadcast.h"
#include "core/vpn/connection_providers.h"
#include "core/vpn/vpn_engine.h"
#include "core/vpn/vpn_providers.h"
#include "fixed_session.h"
#include "screen_harness.h"

namespace velmora::testing {

// Answers by path from a table; a path may fail with a given code and text instead.
class FakeService final : public ApiClient {
 public:
  FakeService() {
    const Json node = Json::parse(
        R"({"id":6,"host":"127.0.0.1","conn_port":443,"node_type_client":"vless","wg_key":"u",)"
        R"("sni":""})");
    reply(QStringLiteral("/api/auto_node_list"), Json::array({node}));
    reply(QStringLiteral("/api/node_list"), Json::array({node}));
  }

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
    co_return ApiResult{Json(), {}};
  }
  void resetTransport() override {}
  void close() override {}

  std::vector<QString> sent;

 private:
  std::map<QString, Json> replies_;
  std::map<QString, ApiFailure> failures_;
};

// An engine whose states the test publishes. Disconnects end at once unless held.
class ScriptedEngine final : public VpnEngine {
 public:
  BroadcastStream<TunnelState> states() const override { return states_.stream(); }
  QCoro::Task<void> initialize() override { co_return; }
  QCoro::Task<void> connect(nlohmann::ordered_json config) override {
    connects.push_back(std::move(config));
    co_return;
  }
  QCoro::Task<void> disconnect() override {
    ++disconnects;
    if (!holdDisconnect) publish(TunnelState{});
    co_return;
  }
  QCoro::Task<void> clearProfile() override { co_return; }
  QCoro::Task<void> refreshLatency() override {
    ++latencyRefreshes;
    if (latencyFailure) throw ApiFailure(-1, QStringLiteral("latencyTestFailed"));
    co_return;
  }
  void dispose() override { states_.close(); }

  void publish(const TunnelState& s) { states_.add(s); }

  std::vector<nlohmann::ordered_json> connects;
  int disconnects = 0;
  bool holdDisconnect = false;
  int latencyRefreshes = 0;
  bool latencyFailure = false;

 private:
  Broadcast<TunnelState> states_;
};

struct ConnectionApp {
  std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<MemoryPreferences> prefs = std::make_shared<MemoryPreferences>();
  std::unique_ptr<ScreenHarness> h;

  explicit ConnectionApp(QSize window = {400, 740}, std::function<void(FakeService&)> setUp = {}) {
    if (setUp) setUp(*service);
    ScreenHarness::Options options;
    options.window = window;
    // Review shots in another language: VELMORA_SHOTS_LOCALE=zh-CN.
    if (qEnvironmentVariableIsSet("VELMORA_SHOTS_LOCALE")) {
      options.locale = qEnvironmentVariable("VELMORA_SHOTS_LOCALE");
    }
    options.preferences = prefs;
    options.overrides = [this](Graph& g) {
      g.overrideValue(apiProvider, std::static_pointer_cast<ApiClient>(service));
      g.overrideValue(clockProvider, std::static_pointer_cast<Clock>(clock));
      g.overrideValue(engineProvider, std::static_pointer_cast<VpnEngine>(engine));
      signInFixedGuest(g, prefs, QStringLiteral("conn"));
    };
    h = std::make_unique<ScreenHarness>(options);
  }

  Graph& graph() { return h->graph(); }
  std::shared_ptr<Router> router() { return graph().read(routerProvider); }
  QString location() { return router()->state().location; }
  bool waitForLocation(const QString& path, int ms = 5000) {
    return h->waitFor([&] { return location() == path; }, ms);
  }
  TunnelPhase phase() { return graph().read(connectionProvider).phase; }
  bool waitForPhase(TunnelPhase p, int ms = 5000) {
    return h->waitFor([&] { return phase() == p; }, ms);
  }
  bool globalMode() { return graph().read(globalModeProvider); }
  bool reachPage() { return h->waitForShown(QStringLiteral("connection-main-button"), 15000); }
  QString messageKey() {
    QQuickItem* bar = h->find(QStringLiteral("orvik-message"));
    return bar && h->isShown(QStringLiteral("orvik-message")) ? bar->property("key").toString()
                                                              : QString();
  }
  // Dialogs and sheets live in the window's overlay; the harness looks there too.
  QQuickItem* findInWindow(const QString& name) {
    return h->isShown(name) ? h->find(name) : nullptr;
  }
  bool dialogShown(const QString& control) { return findInWindow(control) != nullptr; }
  bool press(const QString& control) { return h->waitForShown(control) && h->click(control); }
  QString dialogText(const QString& name) {
    QQuickItem* item = findInWindow(name);
    return item ? item->property("text").toString() : QString();
  }
  // With VELMORA_SHOTS_DIR set, saves the window as <dir>/<name>.png for review.
  void shoot(const QString& name) {
    const QString dir = qEnvironmentVariable("VELMORA_SHOTS_DIR");
    if (dir.isEmpty()) return;
    h->waitFor([] { return false; }, 300);  // let images and layouts settle
    QDir().mkpath(dir);
    h->grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
  }
  // Scrolls the page so the control is inside the window, then clicks it.
  bool tap(const QString& name) {
    h->waitFor([] { return false; }, 50);  // let pending layouts settle first
    QQuickItem* item = h->find(name);
    if (!item) return false;
    for (QQuickItem* p = item->parentItem(); p; p = p->parentItem()) {
      if (!p->inherits("QQuickFlickable")) continue;
      const QPointF top = item->mapToItem(p, QPointF(0, 0));
      const qreal contentY = p->property("contentY").toReal();
      const qreal viewport = p->height();
      if (top.y() < 0 || top.y() + item->height() > viewport) {
        p->setProperty("contentY", qMax<qreal>(0, contentY + top.y() - 16));
      }
      break;
    }
    h->waitFor([] { return false; }, 50);
    return h->click(name);
  }
  bool mainButtonEnabled() {
    QQuickItem* b = h->find(QStringLiteral("connection-main-button"));
    return b && b->isEnabled();
  }
  bool selected(const QString& option) {
    QQuickItem* item = h->find(option);
    return item && item->property("selected").toBool();
  }

  // Press the main button and let the engine come up.
  bool connect(TunnelState up = TunnelState{TunnelPhase::connected}) {
    const std::size_t before = engine->connects.size();
    if (!tap(QStringLiteral("connection-main-button"))) return false;
    if (!h->waitFor([&] { return engine->connects.size() > before; })) return false;
    engine->publish(up);
    return waitForPhase(TunnelPhase::connected);
  }
};

}  // namespace velmora::testing
