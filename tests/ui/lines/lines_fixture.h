#pragma once

// The lines tab of a signed-in account, against a service stand-in that answers the catalogue,
// an engine whose states the test publishes, and a latency probe the test answers line by line.

#include <QtCore/QRegularExpression>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickView>
#include <QtTest/QTest>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "core/app_providers.h"
#include "core/lines/latency.h"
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
#include "core/vpn/vpn_engine.h"
#include "core/vpn/vpn_providers.h"
#include "fixed_session.h"
#include "screen/router.h"
#include "screen_harness.h"
#include "scripted_engine.h"
#include "scripted_probe.h"
#include "scripted_service.h"

namespace velmora::testing {

// One catalogue entry as the service lists it.
struct CatalogueLine {
  const char* id;
  const char* name;
  const char* country;
  const char* iso;
  int group;
};

// The "/api/region_list" answer for these lines, one region per (country, code) in order.
inline Json regionList(const std::vector<CatalogueLine>& lines) {
  Json regions = Json::array();
  for (const auto& l : lines) {
    Json* region = nullptr;
    for (auto& r : regions) {
      if (r["country_name"] == l.country && r["iso_code"] == l.iso) region = &r;
    }
    if (!region) {
      Json r = Json::object();
      r["country_name"] = l.country;
      r["iso_code"] = l.iso;
      r["lines"] = Json::array();
      regions.push_back(r);
      region = &regions.back();
    }
    Json line = Json::object();
    line["line_id"] = l.id;
    line["name"] = l.name;
    line["group"] = l.group;
    (*region)["lines"].push_back(line);
  }
  return regions;
}

// Unknown paths answer an empty list, as the service does for an empty catalogue.
struct LinesService final : ScriptedService {
  LinesService() { fallback = Json::array(); }
};

struct LinesApp {
  std::shared_ptr<LinesService> service = std::make_shared<LinesService>();
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<MemoryPreferences> prefs = std::make_shared<MemoryPreferences>();
  ScriptedProbe probe;
  std::unique_ptr<ScreenHarness> h;

  explicit LinesApp(const std::vector<CatalogueLine>& catalogue, QSize window = {400, 740},
                    std::function<void(MemoryPreferences&)> setUp = {}) {
    service->reply(QStringLiteral("/api/region_list"), regionList(catalogue));
    const Json node = Json::parse(
        R"({"id":6,"host":"127.0.0.1","conn_port":443,"node_type_client":"vless","wg_key":"u"})");
    service->reply(QStringLiteral("/api/node_list"), Json::array({node}));
    service->reply(QStringLiteral("/api/auto_node_list"), Json::array({node}));
    if (setUp) setUp(*prefs);
    h = std::make_unique<ScreenHarness>(tabScreenOptions(
        window, service, clock, engine, prefs, QStringLiteral("lines"),
        [this](Graph& g) { g.overrideValue(latencyProbeProvider, probe.probe()); }));
  }

  Graph& graph() { return h->graph(); }
  std::shared_ptr<Router> router() { return graph().read(routerProvider); }

  // Opens the lines tab and waits for the catalogue.
  bool openLines() {
    if (!h->waitFor([&] { return router()->state().location == QStringLiteral("/"); }, 15000)) {
      return false;
    }
    router()->replace(QStringLiteral("/lines"));
    if (!h->waitForShown(QStringLiteral("line-toolbar"), 10000)) return false;
    // The list builds its groups on a later frame than its header: wait for the first one.
    return h->waitFor([&] {
      QQuickItem* body = h->find(QStringLiteral("lines-body"));
      if (!body || body->property("count").toInt() == 0) return true;
      const QRegularExpression group(QStringLiteral("^line-group-\\d+$"));
      std::function<bool(QQuickItem*)> built = [&](QQuickItem* item) {
        for (QQuickItem* child : item->childItems()) {
          if (group.match(child->objectName()).hasMatch() || built(child)) return true;
        }
        return false;
      };
      return built(body);
    });
  }
  // Pull-to-refresh, as if the user had pulled far enough.
  bool pullToRefresh() {
    QQuickItem* refresh = h->find(QStringLiteral("lines-refresh"));
    return refresh && QMetaObject::invokeMethod(refresh, "start");
  }
  std::optional<Line> selectedLine() { return graph().read(lineProvider); }
  TunnelPhase phase() { return graph().read(connectionProvider).phase; }

  QString badgeStatus(const QString& id) {
    QQuickItem* b = h->find(QStringLiteral("line-latency-") + id);
    return b ? b->property("status").toString() : QString();
  }
  QString badgeText(const QString& id) {
    QQuickItem* b = h->find(QStringLiteral("line-latency-") + id);
    return b ? b->property("text").toString() : QString();
  }
  bool enabled(const QString& name) {
    QQuickItem* item = h->find(name);
    return item && item->isEnabled();
  }
  QString messageKey() { return h->messageKey(); }

  QQuickItem* findInWindow(const QString& name) { return h->shown(name); }
  bool press(const QString& name) { return h->press(name); }
  bool typeInWindow(const QString& name, const QString& text) {
    return h->waitForShown(name) && h->type(name, text);
  }
};

}  // namespace velmora::testing
