#pragma once

// The prize draw as the service answers it: the current cycle, the account's past rewards page
// by page, and the outcome of an entry.

#include <QtCore/QString>
#include <optional>
#include <vector>

#include "core/util/json_readers.h"

namespace velmora {

struct LotteryInfo {
  std::optional<qint64> activityId;
  QString activityName;
  std::optional<bool> canClaim;
  std::optional<qint64> claimedMinutes;
  std::optional<qint64> winnerCount;
  QString cycleStart;
  QString cycleEnd;
  QString serverTime;

  // "<activity>:<start>:<end>", naming one draw cycle; none without an activity or both times.
  std::optional<QString> cycle() const;

  static LotteryInfo fromJson(const Json& map);
  bool operator==(const LotteryInfo&) const = default;
};

struct LotteryRecord {
  std::optional<qint64> id;
  QString activityName;
  QString title;
  std::optional<qint64> rewardMinutes;
  QString wonAt;
  QString cycleStart;
  QString cycleEnd;

  static LotteryRecord fromJson(const Json& map);
  bool operator==(const LotteryRecord&) const = default;
};

struct LotteryRecords {
  std::vector<LotteryRecord> list;
  std::optional<qint64> page;
  std::optional<bool> hasMore;

  // Fails with responseDecodeError when "list" is not a list of objects.
  static LotteryRecords fromJson(const Json& map);
  bool operator==(const LotteryRecords&) const = default;
};

struct LotteryResult {
  bool won = false;
  std::optional<qint64> rewardMinutes;

  // Fails with responseDecodeError when "won" is missing or not a flag.
  static LotteryResult fromJson(const Json& map);
  bool operator==(const LotteryResult&) const = default;
};

}  // namespace velmora
