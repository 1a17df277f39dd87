#pragma once

// The account tab, settings and privacy center on the real root screen, with the service, the
// engine, the preferences and the browser in the test's hands.

#include <QtCore/QUrl>
#include <QtQuick/QQuickItem>
#include <memory>
#include <optional>
#include <vector>

#include "core/account/version_check.h"
#include "core/app_providers.h"
#include "core/extras_providers.h"
#include "core/models/api_failure.h"
#include "core/security/security_providers.h"
#include "core/storage/preferences.h"
#include "core/util/async.h"
#include "core/util/clock.h"
#include "core/vpn/connection_providers.h"
#include "fixed_session.h"
#include "screen/router.h"
#include "screen_harness.h"
#include "scripted_engine.h"
#include "scripted_service.h"

namespace velmora::testing {

// A scripted service that tells the test of each request as it arrives, before it answers.
class WatchedService final : public ScriptedService {
 public:
  // Empty by default. It runs inside requestResult() itself, so whatever it changes is in place
  // before ScriptedService sees the request.
  std::function<void(const QString& path)> onRequest;

  QCoro::Task<ApiResult> requestResult(QString path, QString method, Query query,
                                       std::optional<Json> data) override {
    // This has to come before the call below, which moves path away.
    if (onRequest) onRequest(path);
    return ScriptedService::requestResult(std::move(path), std::move(method), std::move(query),
                                          std::move(data));
  }
};

// The helper's firewall: records each local-network choice it is given; holds it while `hold`
// is set, and refuses it while `failure` is.
class ScriptedFirewall final : public desktop::TunnelFirewall {
 public:
  QCoro::Task<std::optional<desktop::HelperTunnelStatus>> firewallStatus() override {
    co_return std::nullopt;
  }
  QCoro::Task<void> applyLocalNetwork(bool allow) override {
    choices.push_back(allow);
    if (hold) {
      auto held = hold;
      co_await held->wait();
    }
    if (failure) throw *failure;
  }
  std::vector<bool> choices;
  std::shared_ptr<Completer<bool>> hold;
  std::optional<ApiFailure> failure;
};

struct AccountApp {
  std::shared_ptr<WatchedService> service = std::make_shared<WatchedService>();
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  std::shared_ptr<MemoryPreferences> prefs = std::make_shared<MemoryPreferences>();
  std::shared_ptr<ScriptedFirewall> firewall = std::make_shared<ScriptedFirewall>();
  std::vector<QUrl> opened;  // links handed to the browser
  bool browserOpens = true;
  std::unique_ptr<ScreenHarness> h;

  struct Setup {
    std::optional<Account> account;  // a guest when empty
    bool autoConnectSupported = false;
    QSize window{400, 740};
    std::function<void(AccountApp&)> before;  // scripts answers before the app starts
  };

  AccountApp() : AccountApp(Setup()) {}
  explicit AccountApp(Setup setup) {
    service->reply(QStringLiteral("/api/bulletin_unread_count"), Json{{"unread_count", 0}});
    if (setup.before) setup.before(*this);
    h = std::make_unique<ScreenHarness>(tabScreenOptions(
        setup.window, service, std::make_shared<SystemClock>(), engine, prefs,
        QStringLiteral("acc"),
        [this, supported = setup.autoConnectSupported](Graph& g) {
          g.overrideValue(autoConnectSupportedProvider, supported);
          g.overrideValue(tunnelFirewallProvider,
                          std::static_pointer_cast<desktop::TunnelFirewall>(firewall));
          g.overrideValue(updateLinkOpenerProvider,
                          UpdateLinkOpener([this](QUrl url) -> QCoro::Task<bool> {
                            opened.push_back(url);
                            co_return browserOpens;
                          }));
        },
        setup.account));
  }

  static Account member() {
    Account a;
    a.id = QStringLiteral("u-77");
    a.email = QStringLiteral("pal@velmora.test");
    return a;
  }

  Graph& graph() { return h->graph(); }
  std::shared_ptr<Router> router() { return graph().read(routerProvider); }
  QString location() { return router()->state().location; }
  bool waitForLocation(const QString& path, int ms = 5000) {
    return h->waitFor([&] { return location() == path; }, ms);
  }
  // Pushes only once the home page is up; false means that the start or the navigation took too
  // long.
  bool open(const QString& path) {
    if (!h->waitForShown(QStringLiteral("connection-main-button"), 15000)) return false;
    router()->push(path);
    return waitForLocation(path);
  }
  QString text(const QString& name) { return h->text(name); }
  void shoot(const QString& name) { h->saveReviewShot(name); }
};

}  // namespace velmora::testing
