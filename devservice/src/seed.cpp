/*
 * Turns the seed JSON into a checked Seed and offers lookups over it. parseSeed replaces the
 * origin placeholder, then reads section after section through the small helpers text, integer and
 * member, which hold the rules for missing and mistyped values. The first problem ends parsing
 * with a std::runtime_error that says where it is, so a caller gets a complete Seed or none. Order
 * matters: nodes come before the lines that name them, and plan groups before the grants and
 * lottery that refer to them.
 */
#include "seed.h"

#include <stdexcept>

#include "builtin_seed.h"

namespace velmora::devservice {
namespace {

// Being noreturn lets the helpers use a value right after a failed check without an else branch.
[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw std::runtime_error("seed: " + where + ": " + what);
}

// Absent and null are treated alike: an error when required, otherwise the fallback. An empty text
// passes even when required, so a field that must not be empty needs its own check.
std::string text(const Json& obj, const char* key, const std::string& where, bool required,
                 const std::string& fallback = {}) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    if (required) fail(where, std::string("missing \"") + key + "\"");
    return fallback;
  }
  if (!it->is_string()) fail(where, std::string("\"") + key + "\" must be a text");
  return it->get<std::string>();
}

// Follows the same rules as text for absent and null. The range is not checked here, and callers
// narrow the result to int where the field is one.
std::int64_t integer(const Json& obj, const char* key, const std::string& where, bool required,
                     std::int64_t fallback = 0) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    if (required) fail(where, std::string("missing \"") + key + "\"");
    return fallback;
  }
  if (!it->is_number_integer()) fail(where, std::string("\"") + key + "\" must be an integer");
  return it->get<std::int64_t>();
}

// Returns a shared null when the key is absent, and looping over a null Json runs zero times, so
// callers can iterate optional arrays without a test. Unlike in text and integer, an explicit null
// is an error, because its type differs from the wanted one. The reference otherwise points into
// obj, which must outlive it.
const Json& member(const Json& obj, const char* key, Json::value_t type, const std::string& where) {
  static const Json kNull;
  auto it = obj.find(key);
  if (it == obj.end()) return kNull;
  if (it->type() != type) fail(where, std::string("\"") + key + "\" has the wrong type");
  return *it;
}

// Walks arrays and objects recursively and rewrites the text values; object keys stay as they are.
void replaceOrigin(Json& value, const std::string& origin) {
  if (value.is_string()) {
    std::string s = value.get<std::string>();
    // The search resumes after the inserted origin, so inserted text is not scanned again. With a
    // match at 0 and an origin of 22 characters, the next search starts at 22. The 8 below is the
    // length of "{origin}".
    for (std::size_t pos = s.find("{origin}"); pos != std::string::npos;
         pos = s.find("{origin}", pos + origin.size())) {
      s.replace(pos, 8, origin);
    }
    value = s;
  } else if (value.is_structured()) {
    for (auto& child : value) replaceOrigin(child, origin);
  }
}

// Without the section the SeedGrant defaults remain; a section that lacks a field gives 0 for it.
// minutesKey exists because welfare and check-in name their minutes differently.
SeedGrant grant(const Json& root, const char* key, const char* minutesKey) {
  SeedGrant g;
  const Json& obj = member(root, key, Json::value_t::object, key);
  if (obj.is_object()) {
    g.minutes = static_cast<int>(integer(obj, minutesKey, key, false, 0));
    g.groupId = static_cast<int>(integer(obj, "group_id", key, false, 0));
  }
  return g;
}

}  // namespace

const char* builtinSeedText() { return kBuiltinSeed; }

// Also called by parseSeed while the list is still growing, to find duplicates. The pointer leads
// into the vector, so it must not be kept across a change to groups.
const SeedGroup* Seed::group(int groupId) const {
  for (const auto& g : groups) {
    if (g.groupId == groupId) return &g;
  }
  return nullptr;
}

// The first document with the name wins; nullptr when there is none.
const SeedDocument* Seed::document(std::string_view name) const {
  for (const auto& d : documents) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

// Package ids are unique across groups, so the first hit is the only one. owner may be null, and
// is written only on a hit, so the caller should look at it only after a non-null result.
const SeedPackage* Seed::package(std::int64_t packageId, const SeedGroup** owner) const {
  for (const auto& g : groups) {
    for (const auto& p : g.packages) {
      if (p.id == packageId) {
        if (owner != nullptr) *owner = &g;
        return &p;
      }
    }
  }
  return nullptr;
}

// Works like package, with the region as owner; it relies on line ids being unique over all
// regions.
const SeedLine* Seed::line(std::int64_t lineId, const SeedRegion** owner) const {
  for (const auto& r : regions) {
    for (const auto& l : r.lines) {
      if (l.lineId == lineId) {
        if (owner != nullptr) *owner = &r;
        return &l;
      }
    }
  }
  return nullptr;
}

Seed parseSeed(const std::string& input, const std::string& origin) {
  // The false turns parse exceptions off: broken JSON gives a discarded value, which the next test
  // reports in the same form as other seed errors.
  Json root = Json::parse(input, nullptr, false);
  if (root.is_discarded() || !root.is_object()) {
    throw std::runtime_error("seed: not a JSON object");
  }
  // Must come before any section is read, because the fields below are copied out of root.
  replaceOrigin(root, origin);
  Seed seed;

  for (const auto& n : member(root, "nodes", Json::value_t::array, "nodes")) {
    if (!n.is_object()) fail("nodes", "every node must be an object");
    SeedNode node;
    // The id is read first so that later errors can name the node.
    node.id = integer(n, "id", "node", true);
    const std::string where = "node " + std::to_string(node.id);
    if (node.id <= 0) fail(where, "id must be positive");
    node.name = text(n, "name", where, false);
    node.protocol = text(n, "protocol", where, true);
    if (node.protocol != "shadowsocks" && node.protocol != "vmess" && node.protocol != "vless" &&
        node.protocol != "trojan") {
      fail(where, "unknown protocol " + node.protocol);
    }
    node.host = text(n, "host", where, true);
    node.port = static_cast<int>(integer(n, "port", where, true));
    // Ports 1 and 65535 are accepted, 0 and 65536 are not.
    if (node.port < 1 || node.port > 65535) fail(where, "port outside 1..65535");
    node.credential = text(n, "credential", where, true);
    if (node.credential.empty()) fail(where, "empty credential");
    node.cipher = text(n, "cipher", where, false);
    node.sni = text(n, "sni", where, false);
    // emplace refuses an id that is already present, which makes a repeated node an error rather
    // than a silent replacement.
    if (!seed.nodes.emplace(node.id, node).second) fail(where, "duplicate id");
  }

  // Declared outside the region loop so that one line id cannot appear in two regions.
  std::set<std::int64_t> lineIds;
  for (const auto& r : member(root, "regions", Json::value_t::array, "regions")) {
    if (!r.is_object()) fail("regions", "every region must be an object");
    SeedRegion region;
    region.id = integer(r, "id", "region", true);
    const std::string where = "region " + std::to_string(region.id);
    region.countryName = text(r, "country_name", where, true);
    region.iso = text(r, "iso_code", where, false);
    for (const auto& l : member(r, "lines", Json::value_t::array, where)) {
      if (!l.is_object()) fail(where, "every line must be an object");
      SeedLine line;
      line.lineId = integer(l, "line_id", where, true);
      const std::string lw = "line " + std::to_string(line.lineId);
      if (line.lineId <= 0 || !lineIds.insert(line.lineId).second) {
        fail(lw, "line ids must be positive and unique");
      }
      line.name = text(l, "name", lw, false);
      // The JSON key is "group", but the value is stored as the line's level; the plan groups are
      // a separate list below.
      line.level = static_cast<int>(integer(l, "group", lw, true));
      line.iso = text(l, "iso_code", lw, false);
      for (const auto& id : member(l, "nodes", Json::value_t::array, lw)) {
        // Works only because the nodes were parsed above. A line without "nodes" is accepted and
        // gets an empty list.
        if (!id.is_number_integer() || !seed.nodes.count(id.get<std::int64_t>())) {
          fail(lw, "nodes must name seeded node ids");
        }
        line.nodeIds.push_back(id.get<std::int64_t>());
      }
      for (const auto& g : member(l, "plan_groups", Json::value_t::array, lw)) {
        // Only the type is checked, as the plan groups themselves are read further down.
        if (!g.is_number_integer()) fail(lw, "plan_groups must be integers");
        line.planGroups.push_back(g.get<int>());
      }
      // An absent key leaves the default of SeedLine in place; a value that is not a boolean has
      // already failed in member.
      if (const Json& t = member(l, "trial_allowed", Json::value_t::boolean, lw); t.is_boolean()) {
        line.trialAllowed = t.get<bool>();
      }
      region.lines.push_back(std::move(line));
    }
    seed.regions.push_back(std::move(region));
  }

  // Shared by all groups, since Seed::package looks an id up without knowing its group.
  std::set<std::int64_t> packageIds;
  for (const auto& g : member(root, "plan_groups", Json::value_t::array, "plan_groups")) {
    if (!g.is_object()) fail("plan_groups", "every group must be an object");
    SeedGroup group;
    group.groupId = static_cast<int>(integer(g, "group_id", "plan group", true));
    const std::string where = "plan group " + std::to_string(group.groupId);
    // The current group is appended only at the end of its turn, so a match here is an earlier
    // group with the same id.
    if (group.groupId <= 0 || seed.group(group.groupId) != nullptr) {
      fail(where, "group ids must be positive and unique");
    }
    group.name = text(g, "name", where, true);
    group.badge = text(g, "badge_text", where, false);
    group.level = static_cast<int>(integer(g, "level", where, true));
    for (const auto& p : member(g, "packages", Json::value_t::array, where)) {
      if (!p.is_object()) fail(where, "every package must be an object");
      SeedPackage pkg;
      pkg.id = integer(p, "id", where, true);
      const std::string pw = "package " + std::to_string(pkg.id);
      if (pkg.id <= 0 || !packageIds.insert(pkg.id).second) {
        fail(pw, "package ids must be positive and unique");
      }
      pkg.name = text(p, "name", pw, true);
      pkg.price = text(p, "price", pw, true);
      pkg.breakPrice = text(p, "break_price", pw, false);
      pkg.avgPrice = text(p, "avg_price", pw, false);
      pkg.desc = text(p, "desc", pw, false);
      pkg.badge = text(p, "badge_text", pw, false);
      // A package without "days" gets 30, so a lifetime package has to state 0 explicitly.
      pkg.days = static_cast<int>(integer(p, "days", pw, false, 30));
      if (pkg.days < 0) fail(pw, "days must be 0 (lifetime) or more");
      group.packages.push_back(std::move(pkg));
    }
    seed.groups.push_back(std::move(group));
  }

  seed.paymentNotice = text(root, "payment_notice", "root", false);
  for (const auto& c : member(root, "pay_channels", Json::value_t::array, "pay_channels")) {
    if (!c.is_object()) fail("pay_channels", "every channel must be an object");
    SeedChannel ch;
    ch.id = text(c, "id", "pay channel", true);
    ch.type = static_cast<int>(integer(c, "type", "pay channel " + ch.id, true));
    ch.name = text(c, "name", "pay channel " + ch.id, false);
    seed.channels.push_back(std::move(ch));
  }
  // Both lists have the same shape, so one loop checks them and the key picks the target.
  for (const char* key : {"code_style_paths", "enciphered_paths"}) {
    for (const auto& p : member(root, key, Json::value_t::array, key)) {
      if (!p.is_string()) fail(key, "paths must be texts");
      (std::string_view(key) == "code_style_paths" ? seed.codeStylePaths : seed.encipheredPaths)
          .insert(p.get<std::string>());
    }
  }
  // This section and the next three are stored as whole JSON objects. Only the outer type is
  // checked, so the code that uses them must cope with missing fields.
  if (const Json& v = member(root, "home_notice", Json::value_t::object, "home_notice");
      v.is_object()) {
    seed.homeNotice = v;
  }
  if (const Json& v = member(root, "float_ball", Json::value_t::object, "float_ball");
      v.is_object()) {
    seed.floatBall = v;
  }
  if (const Json& v = member(root, "product_config", Json::value_t::object, "product_config");
      v.is_object()) {
    seed.productConfig = v;
  }
  if (const Json& v = member(root, "update", Json::value_t::object, "update"); v.is_object()) {
    seed.update = v;
  }
  seed.deviceRule = text(root, "device_rule", "root", false);
  for (const auto& b : member(root, "bulletins", Json::value_t::array, "bulletins")) {
    if (!b.is_object()) fail("bulletins", "every bulletin must be an object");
    SeedBulletin bulletin;
    bulletin.id = integer(b, "id", "bulletin", true);
    if (bulletin.id <= 0) fail("bulletin", "ids must be positive");
    bulletin.title = text(b, "title", "bulletin", true);
    bulletin.content = text(b, "content", "bulletin", false);
    bulletin.publishTime = integer(b, "publish_time", "bulletin", false);
    seed.bulletins.push_back(std::move(bulletin));
  }
  seed.welfare = grant(root, "welfare", "duration_minutes");
  seed.checkin = grant(root, "checkin", "bonus_minutes");
  // Read a second time because grant takes only the minutes and the group; without "enabled" the
  // Seed default stays.
  if (const Json& c = member(root, "checkin", Json::value_t::object, "checkin"); c.is_object()) {
    if (const Json& e = member(c, "enabled", Json::value_t::boolean, "checkin"); e.is_boolean()) {
      seed.checkinEnabled = e.get<bool>();
    }
  }
  if (const Json& l = member(root, "lottery", Json::value_t::object, "lottery"); l.is_object()) {
    auto& lot = seed.lottery;
    // Passing the current value as fallback keeps the defaults of the lottery struct for fields
    // left out. Reward minutes, group and eligibility instead fall back to the 60, 0 and "any"
    // given here.
    lot.activityId = integer(l, "activity_id", "lottery", false, lot.activityId);
    lot.activityName = text(l, "activity_name", "lottery", false, lot.activityName);
    lot.cycleSeconds = integer(l, "cycle_seconds", "lottery", false, lot.cycleSeconds);
    if (lot.cycleSeconds < 1) fail("lottery", "cycle_seconds must be at least 1");
    lot.rewardMinutes = static_cast<int>(integer(l, "reward_minutes", "lottery", false, 60));
    // Read directly, since integer would refuse 0.5. Both 0 and 1 are allowed, and an explicit
    // null fails.
    if (auto it = l.find("win_rate"); it != l.end()) {
      if (!it->is_number() || it->get<double>() < 0 || it->get<double>() > 1) {
        fail("lottery", "win_rate must be a number from 0 to 1");
      }
      lot.winRate = it->get<double>();
    }
    lot.groupId = static_cast<int>(integer(l, "group_id", "lottery", false, 0));
    lot.eligibility = text(l, "eligibility", "lottery", false, "any");
    if (lot.eligibility != "any" && lot.eligibility != "bound" && lot.eligibility != "member") {
      fail("lottery", "eligibility must be any, bound or member");
    }
  }
  if (const Json& a = member(root, "feedback_auto_reply", Json::value_t::object, "auto reply");
      a.is_object()) {
    seed.autoReplyText = text(a, "text", "feedback_auto_reply", false);
    seed.autoReplyDelaySeconds = integer(a, "delay_seconds", "feedback_auto_reply", false, 0);
  }
  if (const Json& t = member(root, "trace", Json::value_t::object, "trace"); t.is_object()) {
    // "XX" applies when the section exists without "loc"; with no section at all the Seed default
    // stays.
    seed.traceLoc = text(t, "loc", "trace", false, "XX");
  }
  for (const auto& d : member(root, "documents", Json::value_t::array, "documents")) {
    if (!d.is_object()) fail("documents", "every document must be an object");
    SeedDocument doc;
    doc.name = text(d, "name", "document", true);
    // The name is a path segment of the document's address.
    if (doc.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos) {
      fail("document " + doc.name, "names use a-z, 0-9 and \"-\" only");
    }
    // If "titles" is missing, member returns null and the first language then fails as missing, so
    // all three titles are required.
    const Json& titles = member(d, "titles", Json::value_t::object, "document " + doc.name);
    for (const char* lang : {"en", "zh-CN", "zh-TW"}) {
      doc.titles[lang] = text(titles, lang, "document " + doc.name + " titles", true);
    }
    seed.documents.push_back(std::move(doc));
  }
  // Runs after the groups are complete. A grant of 0 minutes may name an unknown group, but 30
  // minutes for a group that was not seeded is an error.
  for (const SeedGrant* g : {&seed.welfare, &seed.checkin}) {
    if (g->minutes > 0 && seed.group(g->groupId) == nullptr) {
      fail("grants", "welfare and check-in must name a seeded plan group");
    }
  }
  // A seed without a lottery section passes even if the default reward is above 0, because the
  // null test looks at the JSON and not at the struct.
  if (seed.lottery.rewardMinutes > 0 && seed.group(seed.lottery.groupId) == nullptr &&
      !member(root, "lottery", Json::value_t::object, "lottery").is_null()) {
    fail("lottery", "group_id must name a seeded plan group");
  }
  return seed;
}

}  // namespace velmora::devservice
