#include "handlers/devices.h"

#include "admin.h"

namespace velmora::devservice {

DeviceHandlers::DeviceHandlers(const HandlerEnv& env) : seed_(env.seed), db_(env.db) {}

void DeviceHandlers::registerRoutes(RouteTable& r) {
  using D = DeviceHandlers;
  r.api("/api/report_device", Methods::Post, Auth::Required, this, &D::report_device);
  admin::faultyApi(r, db_, "/api/device_list", Methods::Get, Auth::Required, this, &D::device_list);
  admin::faultyApi(r, db_, "/api/revoke_device", Methods::Post, Auth::Required, this,
                   &D::revoke_device);
  admin::faultyApi(r, db_, "/api/device_rule", Methods::Get, Auth::Optional, this, &D::device_rule);
}

Json DeviceHandlers::report_device(ApiCtx& c) {
  Json report = Json::object();
  for (const char* key : {"platform", "osVersion", "appVersion", "deviceModel", "brand", "language",
                          "timezone", "network"}) {
    if (auto v = bodyOptText(c, key)) report[key] = v->substr(0, 200);
  }
  for (const char* key : {"screenWidth", "screenHeight"}) {
    if (auto v = bodyOptInt(c, key)) {
      if (*v < 0 || *v > 100000) {
        throw ApiError{err::kBadRequest, 400, std::string("\"") + key + "\" is out of range"};
      }
      report[key] = *v;
    }
  }
  if (c.user().deviceRow) {
    db_.exec("UPDATE devices SET report = ?, platform = COALESCE(?, platform) WHERE id = ?",
             jsonText(report),
             report.contains("platform")
                 ? std::optional<std::string>(report["platform"].get<std::string>())
                 : std::nullopt,
             *c.user().deviceRow);
  }
  c.message = "reported";
  return nullptr;
}

Json DeviceHandlers::device_list(ApiCtx& c) {
  Json list = Json::array();
  auto st = db_.query(
      "SELECT d.id, d.device_name, d.platform, d.last_seen_at FROM devices d WHERE d.user_id = ? "
      "AND EXISTS (SELECT 1 FROM tokens t WHERE t.device_id = d.id AND t.revoked = 0) "
      "ORDER BY d.last_seen_at DESC, d.id",
      c.user().userId);
  while (st.next()) {
    list.push_back(Json{{"id", std::to_string(st.integer(0))},
                        {"device_name", st.text(1)},
                        {"platform", st.text(2)},
                        {"last_seen_at", st.integer(3)},
                        {"is_self", c.user().deviceRow == st.integer(0) ? 1 : 0}});
  }
  return list;
}

Json DeviceHandlers::revoke_device(ApiCtx& c) {
  const std::int64_t id = bodyInt(c, "id");
  auto st = db_.query("SELECT 1 FROM devices WHERE id = ? AND user_id = ?", id, c.user().userId);
  if (!st.next()) throw ApiError{err::kNotFound, 200, "no such device"};
  if (c.user().deviceRow == id) {
    throw ApiError{err::kBadRequest, 200, "sign out instead of removing this device"};
  }
  Db::Transaction tx(db_);
  db_.exec("UPDATE tokens SET revoked = 1 WHERE device_id = ?", id);
  db_.exec("DELETE FROM devices WHERE id = ?", id);
  tx.commit();
  c.message = "device removed";
  return nullptr;
}

Json DeviceHandlers::device_rule(ApiCtx&) { return Json{{"value", seed_.deviceRule}}; }

}  // namespace velmora::devservice
