#pragma once

// A signed-out start of the whole client against a service that lets a guest in and lists one
// node, with a scripted engine and latency probe.

#include "lines_fixture.h"

namespace velmora::testing {

// A signed-out start against a service that lets a guest in and lists one node.
struct SignedOutApp {
  std::shared_ptr<LinesService> service = std::make_shared<LinesService>();
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<MemoryTokenStore> tokens = std::make_shared<MemoryTokenStore>();
  ScriptedProbe probe;
  std::unique_ptr<ScreenHarness> h;

  // desktopWindow: the program's own window, fitted to the screen (`window` then unused).
  explicit SignedOutApp(QSize window, bool desktopWindow = false) {
    service->reply(QStringLiteral("/api/yk_login"), Json{{"token", "guest-token"}});
    service->reply(QStringLiteral("/api/get_userinfo"), Json{{"uid", "u-1"}, {"is_guest", true}});
    const Json node = Json::parse(
        R"({"id":6,"host":"127.0.0.1","conn_port":443,"node_type_client":"vless","wg_key":"u"})");
    service->reply(QStringLiteral("/api/auto_node_list"), Json::array({node}));
    service->reply(QStringLiteral("/api/node_list"), Json::array({node}));
    ScreenHarness::Options options;
    options.window = window;
    options.desktopWindow = desktopWindow;
    options.overrides = [this](Graph& g) {
      g.overrideValue(apiProvider, std::static_pointer_cast<ApiClient>(service));
      g.overrideValue(tokenStoreProvider, std::static_pointer_cast<TokenStore>(tokens));
      g.overrideValue(clockProvider, std::static_pointer_cast<Clock>(clock));
      g.overrideValue(engineProvider, std::static_pointer_cast<VpnEngine>(engine));
      g.overrideValue(latencyProbeProvider, probe.probe());
    };
    h = std::make_unique<ScreenHarness>(options);
  }
  QString location() { return h->graph().read(routerProvider)->state().location; }
};

}  // namespace velmora::testing
