#include "handlers/catalogue.h"

#include <algorithm>
#include <set>

#include "membership.h"

namespace velmora::devservice {
namespace {

Json nodeObject(const SeedNode& node, const SeedLine& line) {
  Json n{{"id", node.id},
         {"name", node.name},
         {"line_id", line.lineId},
         {"host", node.host},
         {"conn_port", node.port},
         {"node_type_client", node.protocol},
         {"wg_key", node.credential}};
  if (!node.cipher.empty()) n["cipher"] = node.cipher;
  if (!node.sni.empty()) n["sni"] = node.sni;
  return n;
}

}  // namespace

CatalogueHandlers::CatalogueHandlers(const HandlerEnv& env) : seed_(env.seed), db_(env.db) {}

void CatalogueHandlers::registerRoutes(RouteTable& r) {
  using C = CatalogueHandlers;
  r.api("/api/region_list", Methods::Get, Auth::Required, this, &C::region_list);
  r.api("/api/node_list", Methods::Post, Auth::Required, this, &C::node_list);
  r.api("/api/auto_node_list", Methods::Get, Auth::Required, this, &C::auto_node_list);
}

Json CatalogueHandlers::region_list(ApiCtx& c) {
  std::set<int> levels;
  if (auto groups = queryOptText(c, "groups")) {
    Json parsed = Json::parse(*groups, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) {
      throw ApiError{err::kBadRequest, 400, "\"groups\" must be a JSON list of levels"};
    }
    for (const auto& g : parsed) {
      if (!g.is_number_integer()) {
        throw ApiError{err::kBadRequest, 400, "\"groups\" must hold integers"};
      }
      levels.insert(g.get<int>());
    }
  }
  Json regions = Json::array();
  for (const auto& r : seed_.regions) {
    Json lines = Json::array();
    for (const auto& l : r.lines) {
      if (!levels.empty() && !levels.count(l.level)) continue;
      Json line{{"line_id", l.lineId}, {"name", l.name}, {"group", l.level}};
      if (!l.iso.empty()) line["iso_code"] = l.iso;
      lines.push_back(std::move(line));
    }
    if (lines.empty()) continue;
    regions.push_back(Json{{"id", r.id},
                           {"country_name", r.countryName},
                           {"iso_code", r.iso},
                           {"lines", std::move(lines)}});
  }
  return regions;
}

Json CatalogueHandlers::node_list(ApiCtx& c) {
  const std::int64_t lineId = bodyInt(c, "line_id");
  const std::string type = bodyOptText(c, "type").value_or("free");
  if (type != "free" && type != "vip") {
    throw ApiError{err::kBadRequest, 400, "\"type\" must be free or vip"};
  }
  (void)bodyOptText(c, "level");  // informative only; the line's own level decides
  const SeedRegion* region = nullptr;
  const SeedLine* line = seed_.line(lineId, &region);
  if (line == nullptr) throw ApiError{err::kNotFound, 200, "no such line"};
  if (const int refusal =
          lineRefusal(*line, seed_, loadMemberships(db_, seed_, c.user().userId), c.nowSec)) {
    static const std::map<int, std::string> kMessages = {
        {err::kNoMembership, "this line needs a membership"},
        {err::kMembershipExpired, "your membership has expired"},
        {err::kLevelTooLow, "this line needs a higher membership level"},
        {err::kPlanNotAllowed, "this line is reserved for another plan"},
        {err::kTrialNotAllowed, "this line is not open to trial memberships"}};
    throw ApiError{refusal, 200, kMessages.at(refusal)};
  }
  Json nodes = Json::array();
  for (auto id : line->nodeIds) nodes.push_back(nodeObject(seed_.nodes.at(id), *line));
  return nodes;
}

Json CatalogueHandlers::auto_node_list(ApiCtx& c) {
  const auto rows = loadMemberships(db_, seed_, c.user().userId);
  Json nodes = Json::array();
  std::set<std::int64_t> seen;
  // Best lines first: the service picks among every line the account may use.
  std::vector<const SeedLine*> lines;
  for (const auto& r : seed_.regions) {
    for (const auto& l : r.lines) {
      if (lineRefusal(l, seed_, rows, c.nowSec) == 0) lines.push_back(&l);
    }
  }
  std::stable_sort(lines.begin(), lines.end(),
                   [](const SeedLine* a, const SeedLine* b) { return a->level > b->level; });
  for (const SeedLine* l : lines) {
    for (auto id : l->nodeIds) {
      if (seen.insert(id).second) nodes.push_back(nodeObject(seed_.nodes.at(id), *l));
    }
  }
  return nodes;
}

}  // namespace velmora::devservice
