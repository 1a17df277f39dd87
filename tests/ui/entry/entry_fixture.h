#pragma once

// Starts the whole root screen against the fake service, a fake clock and an in-memory token
// store, and offers the steps the entry tests share.

#include <QtQuick/QQuickItem>
#include <memory>

#include "core/app_providers.h"
#include "core/session/session_controller.h"
#include "core/session_providers.h"
#include "core/util/clock.h"
#include "fake_service.h"
#include "screen/router.h"
#include "screen_harness.h"

namespace velmora::testing {

struct EntryApp {
  std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<MemoryTokenStore> tokens = std::make_shared<MemoryTokenStore>();
  std::unique_ptr<ScreenHarness> h;

  explicit EntryApp(QSize window = {800, 1000}, const QString& locale = QStringLiteral("en")) {
    ScreenHarness::Options options;
    options.window = window;
    options.locale = locale;
    options.overrides = [this](Graph& g) {
      g.overrideValue(apiProvider, std::static_pointer_cast<ApiClient>(service));
      g.overrideValue(tokenStoreProvider, std::static_pointer_cast<TokenStore>(tokens));
      g.overrideValue(clockProvider, std::static_pointer_cast<Clock>(clock));
    };
    h = std::make_unique<ScreenHarness>(options);
  }

  Graph& graph() { return h->graph(); }
  std::shared_ptr<Router> router() { return graph().read(routerProvider); }
  QString location() { return router()->state().location; }
  bool waitForLocation(const QString& path, int ms = 5000) {
    return h->waitFor([&] { return location() == path; }, ms);
  }
  std::shared_ptr<SessionController> session() { return graph().controller(sessionProvider); }
  QString messageKey() {
    QQuickItem* bar = h->find(QStringLiteral("orvik-message"));
    return bar ? bar->property("key").toString() : QString();
  }
  // From the launch to the welcome screen (the tests run with reduced motion).
  bool reachWelcome() { return h->waitForShown(QStringLiteral("welcome-start"), 15000); }
  // Consent and the guest start: signed in, on the shell.
  bool signInAsGuest() {
    return reachWelcome() && h->click(QStringLiteral("welcome-consent")) &&
           h->click(QStringLiteral("welcome-start")) && waitForLocation(QStringLiteral("/"));
  }
  // Opens a sign-in mode and waits for its submit button.
  bool openAuth(const QString& mode) {
    router()->push(QStringLiteral("/auth/") + mode);
    return h->waitForShown(QStringLiteral("auth-submit"));
  }
  bool typeInto(const QString& field, const QString& text) {
    return h->type(field + QStringLiteral("-input"), text);
  }
};

}  // namespace velmora::testing
