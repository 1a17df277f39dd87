#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "protocol.h"

namespace velmora::devservice {

struct SeedNode {
  std::int64_t id = 0;
  std::string name;
  std::string protocol;
  std::string host;
  int port = 0;
  std::string credential;
  std::string cipher;
  std::string sni;
};

struct SeedLine {
  std::int64_t lineId = 0;
  std::string name;
  int level = 50;
  std::string iso;
  std::vector<std::int64_t> nodeIds;
  std::vector<int> planGroups;  // empty: any plan of a sufficient level
  bool trialAllowed = true;
};

struct SeedRegion {
  std::int64_t id = 0;
  std::string countryName;
  std::string iso;
  std::vector<SeedLine> lines;
};

struct SeedPackage {
  std::int64_t id = 0;
  std::string name, price, breakPrice, avgPrice, desc, badge;
  int days = 30;  // 0: lifetime
};

struct SeedGroup {
  int groupId = 0;
  std::string name;
  std::string badge;
  int level = 100;
  std::vector<SeedPackage> packages;
};

struct SeedChannel {
  std::string id;
  int type = 1;
  std::string name;
};

struct SeedBulletin {
  std::int64_t id = 0;
  std::string title;
  std::string content;
  std::int64_t publishTime = 0;
};

struct SeedGrant {
  int minutes = 0;
  int groupId = 0;
};

struct SeedLottery {
  std::int64_t activityId = 1;
  std::string activityName = "Draw";
  std::int64_t cycleSeconds = 604800;
  int rewardMinutes = 60;
  double winRate = 0.5;
  int groupId = 0;
  std::string eligibility = "any";  // any, bound, member
};

// A public agreement page: the service document name and its title per language.
struct SeedDocument {
  std::string name;
  std::map<std::string, std::string> titles;  // "en", "zh-CN", "zh-TW"
};

struct Seed {
  std::map<std::int64_t, SeedNode> nodes;
  std::vector<SeedRegion> regions;
  std::vector<SeedGroup> groups;
  std::string paymentNotice;
  std::vector<SeedChannel> channels;
  std::set<std::string> codeStylePaths;
  std::set<std::string> encipheredPaths;
  Json homeNotice = Json::object();
  Json floatBall = Json::object();
  Json productConfig = Json::object();
  std::string deviceRule;
  std::vector<SeedBulletin> bulletins;
  Json update = Json::object();
  SeedGrant welfare;
  SeedGrant checkin;
  bool checkinEnabled = true;
  SeedLottery lottery;
  std::string autoReplyText;
  std::int64_t autoReplyDelaySeconds = 0;
  std::string traceLoc = "XX";
  std::vector<SeedDocument> documents;

  const SeedGroup* group(int groupId) const;
  const SeedPackage* package(std::int64_t packageId, const SeedGroup** owner) const;
  const SeedDocument* document(std::string_view name) const;
  const SeedLine* line(std::int64_t lineId, const SeedRegion** owner) const;
};

// The seed compiled into the program (node ports and credentials documented in the README).
const char* builtinSeedText();

// Parses and checks a seed document; "{origin}" in texts becomes `origin`. Throws
// std::runtime_error naming the first problem.
Seed parseSeed(const std::string& text, const std::string& origin);

}  // namespace velmora::devservice
