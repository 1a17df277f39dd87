#pragma once

// The prize-draw page's state: the current cycle, the rewards loaded so far and the entry. One
// cycle is entered at most once from this client, even when the entry's answer is lost: the
// page stays locked until a refresh shows a new cycle or the service refused the entry.

#include <QtCore/QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/lottery/lottery_records.h"
#include "core/lottery/lottery_repository.h"
#include "core/util/graph.h"

namespace velmora {

struct LotteryState {
  std::optional<LotteryInfo> info;
  std::vector<LotteryRecord> records;
  qint64 page = 0;  // the last records page loaded
  bool hasMore = false;
  bool loading = false;
  bool loadingMore = false;
  bool submitting = false;
  bool refreshFailed = false;  // a refresh failed while the cycle was locked
  bool uncertain = false;      // the last entry's outcome is unknown
  bool locked = false;         // this client entered (or may have entered) the current cycle
  std::optional<LotteryResult> result;
  std::optional<QString> error;  // localisation key or service message of the last failure

  // The fields to change in copy(); error is cleared unless given.
  struct Change {
    std::optional<std::optional<LotteryInfo>> info;
    std::optional<std::vector<LotteryRecord>> records;
    std::optional<qint64> page;
    std::optional<bool> hasMore;
    std::optional<bool> loading;
    std::optional<bool> loadingMore;
    std::optional<bool> submitting;
    std::optional<bool> refreshFailed;
    std::optional<bool> uncertain;
    std::optional<bool> locked;
    std::optional<std::optional<LotteryResult>> result;
    std::optional<QString> error;
    bool clearResult = false;
  };
  LotteryState copy(const Change& change) const;

  bool operator==(const LotteryState&) const = default;
};

class LotteryController : public StateNotifier<LotteryState>,
                          public std::enable_shared_from_this<LotteryController> {
 public:
  // Run while the cycle is locked, before a refresh publishes (the account shows a reward).
  using OnLocked = std::function<QCoro::Task<void>()>;

  LotteryController(std::shared_ptr<LotteryRepository> repository, OnLocked onLocked);

  // Never fail outward; outcomes go into the state.
  QCoro::Task<void> refresh();
  QCoro::Task<void> loadMore();
  QCoro::Task<void> claim();

  // The cycle of the last entry, while it is not known to be over.
  const std::optional<QString>& claimCycle() const { return claimCycle_; }

 private:
  void publish(const LotteryState::Change& change) { setState(state().copy(change)); }
  bool current(int generation) const { return generation_ == generation; }

  std::shared_ptr<LotteryRepository> repository_;
  OnLocked onLocked_;
  std::optional<QString> claimCycle_;
  int generation_ = 0;
};

}  // namespace velmora
