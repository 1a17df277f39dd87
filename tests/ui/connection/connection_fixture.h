/*
 * Builds a running home tab for a test and gives the test handles on both ends of it. A test acts
 * through the harness as a user would, the connection controller turns that into calls on the
 * scripted engine, guard and service, and the test answers by publishing tunnel states or changing
 * the scripted replies. The fakes are shared with the provider graph, so a change made by the test
 * is what the app sees next. Results arrive through the event loop, so the helpers wait for them.
 */
#pragma once

// The home tab against a scripted engine, a service stand-in, a fixed signed-in session and a
// fake clock. The real connection controller runs between them.

#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickView>
#include <QtTest/QTest>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/app_providers.h"
#include "core/models/api_failure.h"
#include "core/network/api_client.h"
#include "core/session/session_controller.h"
#include "core/session_providers.h"
#include "core/storage/preferences.h"
#include "core/storage/token_store.h"
#include "core/util/async.h"
#include "core/util/clock.h"
#include "core/vpn/broadcast.h"
#include "core/vpn/connection_providers.h"
#include "core/vpn/tunnel_guard.h"
#include "core/vpn/vpn_engine.h"
#include "core/vpn/vpn_providers.h"
#include "fixed_session.h"
#include "screen/router.h"
#include "screen_harness.h"
#include "scripted_engine.h"
#include "scripted_service.h"

namespace velmora::testing {

// The service with one node for every line.
class FakeService final : public ScriptedService {
 public:
  // Both lists return node 6, so a connect finds a node whichever list it asks for; a test
  // replaces a reply to change that.
  FakeService() {
    const Json node = Json::parse(
        R"({"id":6,"host":"127.0.0.1","conn_port":443,"node_type_client":"vless","wg_key":"u",)"
        R"("sni":""})");
    reply(QStringLiteral("/api/auto_node_list"), Json::array({node}));
    reply(QStringLiteral("/api/node_list"), Json::array({node}));
  }
};

// The helper's hold on traffic: answers at once; unblocking succeeds unless told to fail.
class ScriptedGuard final : public TunnelGuard {
 public:
  QCoro::Task<TunnelGuardState> guardState() override {
    ++asks;
    co_return state;
  }
  QCoro::Task<void> releaseBlock() override {
    // Counted before the failure is thrown, so a refused release still shows in the count while
    // the state stays as it was.
    ++releases;
    if (releaseFailure) throw *releaseFailure;
    state = TunnelGuardState::idle;
    co_return;
  }
  TunnelGuardState state = TunnelGuardState::unknown;
  int asks = 0;
  int releases = 0;
  std::optional<ApiFailure> releaseFailure;
};

struct ConnectionApp {
  std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<MemoryPreferences> prefs = std::make_shared<MemoryPreferences>();
  std::shared_ptr<ScriptedGuard> guard = std::make_shared<ScriptedGuard>();
  // Declared last and so destroyed first: the screen and its graph go while the fakes are still
  // held here.
  std::unique_ptr<ScreenHarness> h;

  explicit ConnectionApp(QSize window = {400, 740}, std::function<void(FakeService&)> setUp = {},
                         TunnelGuardState guardState = TunnelGuardState::unknown,
                         QString locale = QStringLiteral("en")) {
    // Replies and guard state are in place before the harness is built, so the first requests
    // already see them.
    if (setUp) setUp(*service);
    guard->state = guardState;
    auto options = tabScreenOptions(
        window, service, clock, engine, prefs, QStringLiteral("conn"), [g = guard](Graph& graph) {
          graph.overrideValue(tunnelGuardProvider, std::static_pointer_cast<TunnelGuard>(g));
        });
    options.locale = std::move(locale);
    h = std::make_unique<ScreenHarness>(std::move(options));
  }

  Graph& graph() { return h->graph(); }
  std::shared_ptr<Router> router() { return graph().read(routerProvider); }
  QString location() { return router()->state().location; }
  bool waitForLocation(const QString& path, int ms = 5000) {
    return h->waitFor([&] { return location() == path; }, ms);
  }
  // Read from the controller's provider and not from the engine, so it can lag a publish until the
  // controller has taken it in.
  TunnelPhase phase() { return graph().read(connectionProvider).phase; }
  bool waitForPhase(TunnelPhase p, int ms = 5000) {
    return h->waitFor([&] { return phase() == p; }, ms);
  }
  bool globalMode() { return graph().read(globalModeProvider); }
  bool reachPage() { return h->waitForShown(QStringLiteral("connection-main-button"), 15000); }
  QString messageKey() { return h->messageKey(); }
  QQuickItem* findInWindow(const QString& name) { return h->shown(name); }
  bool dialogShown(const QString& control) { return findInWindow(control) != nullptr; }
  bool press(const QString& control) { return h->press(control); }
  QString dialogText(const QString& name) {
    QQuickItem* item = findInWindow(name);
    return item ? item->property("text").toString() : QString();
  }
  void shoot(const QString& name) { h->saveReviewShot(name); }
  bool mainButtonEnabled() {
    QQuickItem* b = h->find(QStringLiteral("connection-main-button"));
    // A missing button counts as disabled.
    return b && b->isEnabled();
  }
  bool selected(const QString& option) {
    QQuickItem* item = h->find(option);
    return item && item->property("selected").toBool();
  }

  // Press the main button and let the engine come up.
  bool connect(TunnelState up = TunnelState{TunnelPhase::connected}) {
    // The count before the tap lets this work for a second attempt too: with one earlier connect
    // it waits for two. The state is published only once the new request is recorded, and it must
    // carry the connected phase or the last wait runs out.
    const std::size_t before = engine->connects.size();
    if (!h->tap(QStringLiteral("connection-main-button"))) return false;
    if (!h->waitFor([&] { return engine->connects.size() > before; })) return false;
    engine->publish(up);
    return waitForPhase(TunnelPhase::connected);
  }
};

}  // namespace velmora::testing
