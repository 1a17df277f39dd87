// Lines, nodes, plans, payment channels and orders.
#include <algorithm>
#include <set>

#include "crypto.h"
#include "service.h"

namespace velmora::devservice {

// The line is passed in because a node does not carry its own line_id, and one node may be listed
// under several lines. The same node can therefore yield objects that differ only in line_id.
Json Service::nodeObject(const SeedNode& node, const SeedLine& line) const {
  Json n{{"id", node.id},
         {"name", node.name},
         {"line_id", line.lineId},
         {"host", node.host},
         {"conn_port", node.port},
         {"node_type_client", node.protocol},
         {"wg_key", node.credential}};
  // Empty cipher and sni are left out instead of sent as "", so a client has to test for the key's
  // presence.
  if (!node.cipher.empty()) n["cipher"] = node.cipher;
  if (!node.sni.empty()) n["sni"] = node.sni;
  return n;
}

Json Service::region_list(Ctx& c) {
  std::set<int> levels;
  if (auto groups = queryOptText(c, "groups")) {
    // With exceptions turned off, a syntax error comes back as a discarded value, so bad text and
    // a non-list share one 400 answer.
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
      // With levels {1,3}, a line of level 2 is skipped while levels 1 and 3 pass. Membership is
      // not consulted here, so the result can include lines that node_list then refuses.
      if (!levels.empty() && !levels.count(l.level)) continue;
      Json line{{"line_id", l.lineId}, {"name", l.name}, {"group", l.level}};
      if (!l.iso.empty()) line["iso_code"] = l.iso;
      lines.push_back(std::move(line));
    }
    // A region whose lines were all filtered out, or that had none, is dropped so that no empty
    // region is listed.
    if (lines.empty()) continue;
    regions.push_back(Json{{"id", r.id},
                           {"country_name", r.countryName},
                           {"iso_code", r.iso},
                           {"lines", std::move(lines)}});
  }
  return regions;
}

Json Service::node_list(Ctx& c) {
  const std::int64_t lineId = bodyInt(c, "line_id");
  // A missing type counts as "free", and any other word than free or vip is rejected before the
  // line is looked up.
  const std::string type = bodyOptText(c, "type").value_or("free");
  if (type != "free" && type != "vip") {
    throw ApiError{err::kBadRequest, 400, "\"type\" must be free or vip"};
  }
  (void)bodyOptText(c, "level");  // informative only; the line's own level decides
  const SeedRegion* region = nullptr;
  const SeedLine* line = seed_.line(lineId, &region);
  // Malformed input is answered with 400, while a well-formed request that is refused carries 200
  // and is told apart by its error code.
  if (line == nullptr) throw ApiError{err::kNotFound, 200, "no such line"};
  // lineRefusal yields 0 when the account may use the line, so the branch runs only for a real
  // refusal code. auto_node_list applies the same test, which keeps both handlers in agreement.
  if (const int refusal = lineRefusal(*line, seed_, memberships(c.user().userId), c.nowSec)) {
    // Each code lineRefusal can return needs an entry here, because at() throws std::out_of_range
    // on a missing key and the intended refusal would be lost.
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

// Collects the permitted lines, orders them by level and flattens their nodes into one list. The
// memberships are loaded once and reused for each line.
Json Service::auto_node_list(Ctx& c) {
  const auto rows = memberships(c.user().userId);
  Json nodes = Json::array();
  std::set<std::int64_t> seen;
  // Best lines first: the service picks among every line the account may use.
  std::vector<const SeedLine*> lines;
  for (const auto& r : seed_.regions) {
    for (const auto& l : r.lines) {
      if (lineRefusal(l, seed_, rows, c.nowSec) == 0) lines.push_back(&l);
    }
  }
  // The sort is stable, so lines of equal level keep their order from the seed data.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const SeedLine* a, const SeedLine* b) { return a->level > b->level; });
  for (const SeedLine* l : lines) {
    for (auto id : l->nodeIds) {
      // insert().second is true only for the first sighting of an id. If node 7 belongs to a level
      // 3 and a level 1 line, it appears once, with the line_id of the level 3 line, because that
      // line is visited first. Sorting must therefore come before this loop.
      if (seen.insert(id).second) nodes.push_back(nodeObject(seed_.nodes.at(id), *l));
    }
  }
  return nodes;
}

Json Service::vip_types(Ctx&) {
  Json groups = Json::array();
  for (const auto& g : seed_.groups) {
    Json packages = Json::array();
    for (const auto& p : g.packages) {
      Json pkg{{"id", p.id}, {"name", p.name}, {"price", p.price}, {"desc", p.desc}};
      // The optional texts of a package are omitted when empty, whereas a group's badge_text is
      // sent even if it is blank.
      if (!p.badge.empty()) pkg["badge_text"] = p.badge;
      if (!p.breakPrice.empty()) pkg["break_price"] = p.breakPrice;
      if (!p.avgPrice.empty()) pkg["avg_price"] = p.avgPrice;
      pkg["days"] = p.days;
      packages.push_back(std::move(pkg));
    }
    groups.push_back(Json{{"group_id", g.groupId},
                          {"name", g.name},
                          {"badge_text", g.badge},
                          {"level", g.level},
                          {"packages", std::move(packages)}});
  }
  // A copy is made so that the move below empties the copy and leaves seed_ intact for later
  // requests.
  Json productConfig = seed_.productConfig;
  return Json{{"groups", std::move(groups)},
              {"product_config", std::move(productConfig)},
              {"payment_notice", seed_.paymentNotice}};
}

// Lists the channels without filtering by type; pay_client is stricter and takes only types 1 and
// 2.
Json Service::pay_channels(Ctx&) {
  Json list = Json::array();
  for (const auto& ch : seed_.channels) {
    list.push_back(Json{{"id", ch.id}, {"type", ch.type}, {"name", ch.name}});
  }
  return list;
}

// Checks the account, the plan and the channel in that order, then stores an order with status 0
// and returns the link to its payment page. Nothing is granted here.
Json Service::pay_client(Ctx& c) {
  if (c.user().isGuest) {
    throw ApiError{err::kGuestNotAllowed, 200, "link your account before purchasing"};
  }
  const std::int64_t packageId = parseInteger(queryText(c, "vip_id"), "vip_id");
  const std::string channelId = trim(queryText(c, "pay_channel_target_id"));
  const SeedGroup* group = nullptr;
  // The lookup also reports the owning group through the second argument. The INSERT dereferences
  // it, so it must be set whenever a package is found.
  const SeedPackage* pkg = seed_.package(packageId, &group);
  if (pkg == nullptr) throw ApiError{err::kNotFound, 200, "this plan is not on sale"};
  const auto ch = std::find_if(seed_.channels.begin(), seed_.channels.end(),
                               [&](const SeedChannel& s) { return s.id == channelId; });
  if (ch == seed_.channels.end() || (ch->type != 1 && ch->type != 2)) {
    throw ApiError{err::kNotFound, 200, "this payment channel is not available"};
  }
  std::string orderId;
  // The number is "DEV", the current second and six random digits, so at second 1700000000 it
  // starts with DEV1700000000. A candidate already in the table is discarded, and after five
  // collisions orderId stays empty and the request fails with 500.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::string candidate = "DEV" + std::to_string(c.nowSec) + crypto::randomDigits(6);
    auto st = db_.query("SELECT 1 FROM orders WHERE order_id = ?", candidate);
    if (!st.next()) {
      orderId = candidate;
      break;
    }
  }
  if (orderId.empty()) throw ApiError{err::kInternal, 500, "could not allocate an order number"};
  // Name, price and days are copied into the row, so an order keeps the terms it was placed under
  // even if the catalogue changes.
  db_.exec(
      "INSERT INTO orders (order_id, user_id, package_id, group_id, name, price, days, "
      "channel_id, status, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, ?)",
      orderId, c.user().userId, pkg->id, group->groupId, pkg->name, pkg->price, pkg->days,
      channelId, c.nowSec);
  log_.write(LogLevel::Info, "order " + orderId + " created for account " + c.user().uid);
  return Json{{"order_id", orderId}, {"pay_url", config_.publicOrigin + "/dev/pay/" + orderId}};
}

// Accepts oid as text or as an integer. Text that is blank after trimming ends in the same 400 as
// a missing oid.
Json Service::order_query(Ctx& c) {
  std::string oid;
  if (auto text = bodyOptText(c, "oid")) {
    oid = trim(*text);
  } else if (auto num = bodyOptInt(c, "oid")) {
    oid = std::to_string(*num);
  }
  if (oid.empty()) throw ApiError{err::kBadRequest, 400, "missing \"oid\""};
  // Matching on user_id as well makes another account's order look the same as one that does not
  // exist.
  auto st = db_.query(
      "SELECT order_id, status, name, price, created_at, paid_at FROM orders WHERE order_id = ? "
      "AND user_id = ?",
      oid, c.user().userId);
  if (!st.next()) throw ApiError{err::kNotFound, 200, "no such order"};
  // status and pay_status are filled from the same column, so they cannot disagree.
  Json out{{"order_id", st.text(0)}, {"status", st.integer(1)}, {"pay_status", st.integer(1)},
           {"name", st.text(2)},     {"pay_price", st.text(3)}, {"created_at", st.integer(4)}};
  // paid_at is present only once the column holds a value; an unpaid order has no such key.
  if (auto paid = st.optInteger(5)) out["paid_at"] = *paid;
  return out;
}

// Newest orders come first by row id, and anything beyond the latest 200 is cut off without a
// marker.
Json Service::order_list(Ctx& c) {
  Json list = Json::array();
  auto st = db_.query(
      "SELECT order_id, name, price, status, created_at FROM orders WHERE user_id = ? ORDER BY "
      "id DESC LIMIT 200",
      c.user().userId);
  while (st.next()) {
    list.push_back(Json{{"order_id", st.text(0)},
                        {"name", st.text(1)},
                        {"pay_price", st.text(2)},
                        {"pay_status", st.integer(3)},
                        {"created_at", st.integer(4)}});
  }
  return list;
}

}  // namespace velmora::devservice
