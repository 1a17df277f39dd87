/*
 * Reads the prize draw's JSON answers into plain records. Fields that may be missing stay empty
 * optionals instead of getting a default, so callers decide what an absent value means. Only a
 * list of the wrong shape and an unreadable outcome are raised as failures here.
 */
#include "core/lottery/lottery_records.h"

#include "core/extras/business_records.h"
#include "core/network/business_repository.h"

namespace velmora {

// Activity 7 from A to B gives "7:A:B". The times are used exactly as served, so equal cycles
// compare equal only while the service writes them the same way.
std::optional<QString> LotteryInfo::cycle() const {
  if (!activityId || cycleStart.isEmpty() || cycleEnd.isEmpty()) return std::nullopt;
  return QString::number(*activityId) + QLatin1Char(':') + cycleStart + QLatin1Char(':') + cycleEnd;
}

LotteryInfo LotteryInfo::fromJson(const Json& map) {
  LotteryInfo i;
  i.activityId = integer(member(map, "activity_id"));
  i.activityName = field(map, "activity_name");
  i.canClaim = welfareBoolean(member(map, "can_claim"));
  i.claimedMinutes = welfareMinutes(member(map, "claimed_minutes"));
  i.winnerCount = welfareMinutes(member(map, "winner_count"));
  i.cycleStart = field(map, "cycle_start_time");
  i.cycleEnd = field(map, "cycle_end_time");
  i.serverTime = field(map, "server_time");
  return i;
}

LotteryRecord LotteryRecord::fromJson(const Json& map) {
  LotteryRecord r;
  r.id = integer(member(map, "id"));
  r.activityName = field(map, "activity_name");
  r.title = field(map, "title");
  r.rewardMinutes = welfareMinutes(member(map, "reward_minutes"));
  r.wonAt = field(map, "won_at");
  r.cycleStart = field(map, "cycle_start_time");
  r.cycleEnd = field(map, "cycle_end_time");
  return r;
}

LotteryRecords LotteryRecords::fromJson(const Json& map) {
  LotteryRecords r;
  for (const auto& e : businessList(member(map, "list")))
    r.list.push_back(LotteryRecord::fromJson(e));
  r.page = integer(member(map, "page"));
  r.hasMore = welfareBoolean(member(map, "has_more"));
  return r;
}

LotteryResult LotteryResult::fromJson(const Json& map) {
  const auto won = welfareBoolean(member(map, "won"));
  // Defaulting to false would report a loss that the service never stated.
  if (!won) throw failures::responseDecodeError();
  LotteryResult r;
  r.won = *won;
  r.rewardMinutes = welfareMinutes(member(map, "reward_minutes"));
  return r;
}

}  // namespace velmora
