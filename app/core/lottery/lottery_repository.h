#pragma once

// The three requests of the prize draw.

#include <memory>

#include "core/lottery/lottery_records.h"
#include "core/network/api_client.h"

namespace velmora {

class LotteryRepository {
 public:
  static constexpr int kPageSize = 20;

  explicit LotteryRepository(std::shared_ptr<ApiClient> api) : api_(std::move(api)) {}
  virtual ~LotteryRepository() = default;

  virtual QCoro::Task<LotteryInfo> info();
  // One page of the account's rewards, kPageSize at a time; pages count from 1.
  virtual QCoro::Task<LotteryRecords> records(qint64 page = 1);
  // Enters the current cycle.
  virtual QCoro::Task<LotteryResult> claim();

 private:
  std::shared_ptr<ApiClient> api_;
};

}  // namespace velmora
