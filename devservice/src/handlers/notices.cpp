#include "handlers/notices.h"

#include <algorithm>
#include <set>

#include "admin.h"
#include "messages.h"

namespace velmora::devservice {

NoticeHandlers::NoticeHandlers(const HandlerEnv& env) : seed_(env.seed), db_(env.db) {}

void NoticeHandlers::registerRoutes(RouteTable& r) {
  using N = NoticeHandlers;
  r.api("/api/home_notice", Methods::Get, Auth::Optional, this, &N::home_notice);
  r.api("/api/float_ball", Methods::Get, Auth::Optional, this, &N::float_ball);
  r.api("/api/update_version", Methods::GetAndPost, Auth::Optional, this, &N::update_version);
  admin::faultyApi(r, db_, "/api/bulletin_list", Methods::Get, Auth::Required, this,
                   &N::bulletin_list);
  admin::faultyApi(r, db_, "/api/bulletin_unread_count", Methods::Get, Auth::Required, this,
                   &N::bulletin_unread_count);
  admin::faultyApi(r, db_, "/api/bulletin_read", Methods::Post, Auth::Required, this,
                   &N::bulletin_read);
}

Json NoticeHandlers::home_notice(ApiCtx& c) {
  Json notice = seed_.homeNotice;
  const Lang lang = requestLang(c.req);
  for (const char* key : {"title", "content_html"}) {
    if (notice.contains(key) && notice[key].is_string()) {
      notice[key] = say(lang, notice[key].get<std::string>());
    }
  }
  return notice;
}

Json NoticeHandlers::float_ball(ApiCtx&) { return seed_.floatBall; }

Json NoticeHandlers::update_version(ApiCtx& c) {
  const std::string version =
      trim(bodyOptText(c, "version").value_or(queryOptText(c, "version").value_or("")));
  if (version.empty()) throw ApiError{err::kBadRequest, 400, "missing \"version\""};
  const Json& u = seed_.update;
  auto text = [&](const char* key) {
    auto it = u.find(key);
    return it != u.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string latest = text("latest_version");
  const std::string minimum = text("min_version");
  const bool hasUpdate = !latest.empty() && compareVersions(version, latest) < 0;
  const bool force = hasUpdate && !minimum.empty() && compareVersions(version, minimum) < 0;
  return Json{
      {"has_update", hasUpdate},
      {"force_update", force},
      {"latest_version", latest},
      {"update_info", Json{{"title", text("title")}, {"content_html", text("content_html")}}},
      {"download_url", text("download_url")}};
}

Json NoticeHandlers::bulletin_list(ApiCtx& c) {
  std::set<std::int64_t> read;
  {
    auto st =
        db_.query("SELECT bulletin_id FROM bulletin_reads WHERE user_id = ?", c.user().userId);
    while (st.next()) read.insert(st.integer(0));
  }
  Json list = Json::array();
  const Lang lang = requestLang(c.req);
  for (const auto& b : seed_.bulletins) {
    list.push_back(Json{{"id", b.id},
                        {"title", say(lang, b.title)},
                        {"content", say(lang, b.content)},
                        {"publish_time", b.publishTime},
                        {"is_read", read.count(b.id) ? 1 : 0}});
  }
  return list;
}

Json NoticeHandlers::bulletin_unread_count(ApiCtx& c) {
  std::set<std::int64_t> read;
  {
    auto st =
        db_.query("SELECT bulletin_id FROM bulletin_reads WHERE user_id = ?", c.user().userId);
    while (st.next()) read.insert(st.integer(0));
  }
  const auto unread = std::count_if(seed_.bulletins.begin(), seed_.bulletins.end(),
                                    [&](const SeedBulletin& b) { return !read.count(b.id); });
  return Json{{"unread_count", unread}};
}

Json NoticeHandlers::bulletin_read(ApiCtx& c) {
  auto it = c.body.find("bulletin_ids");
  if (it == c.body.end() || !it->is_array() || it->empty() || it->size() > 100) {
    throw ApiError{err::kBadRequest, 400, "\"bulletin_ids\" must be a list of 1 to 100 ids"};
  }
  std::vector<std::int64_t> ids;
  for (const auto& v : *it) {
    std::int64_t id = 0;
    if (v.is_number_integer()) {
      id = v.get<std::int64_t>();
    } else if (v.is_string()) {
      id = parseInteger(v.get<std::string>(), "bulletin_ids");
    } else {
      throw ApiError{err::kBadRequest, 400, "\"bulletin_ids\" must hold integers"};
    }
    if (std::none_of(seed_.bulletins.begin(), seed_.bulletins.end(),
                     [&](const SeedBulletin& b) { return b.id == id; })) {
      throw ApiError{err::kNotFound, 200, "no bulletin " + std::to_string(id)};
    }
    ids.push_back(id);
  }
  for (auto id : ids) {
    db_.exec("INSERT OR IGNORE INTO bulletin_reads (user_id, bulletin_id) VALUES (?, ?)",
             c.user().userId, id);
  }
  c.message = "marked as read";
  return nullptr;
}

}  // namespace velmora::devservice
