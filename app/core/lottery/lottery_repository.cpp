/*
 * Sends the prize draw's requests and passes each answer through businessObject() and then the
 * matching fromJson(). Nothing is caught here, so failures reach the awaiting caller as
 * exceptions.
 */
#include "core/lottery/lottery_repository.h"

#include "core/network/business_repository.h"

namespace velmora {

QCoro::Task<LotteryInfo> LotteryRepository::info() {
  const Json data = co_await api_->request(QString::fromLatin1("/api/lottery_info"));
  co_return LotteryInfo::fromJson(businessObject(data));
}

// The page number in the answer is not compared with the one asked for; LotteryController does
// that.
QCoro::Task<LotteryRecords> LotteryRepository::records(qint64 page) {
  Query query;
  query.emplace_back(QString::fromLatin1("page"), QString::number(page));
  query.emplace_back(QString::fromLatin1("page_size"), QString::number(kPageSize));
  const Json data = co_await api_->request(QString::fromLatin1("/api/lottery_records"),
                                           QString::fromLatin1("GET"), std::move(query));
  co_return LotteryRecords::fromJson(businessObject(data));
}

// The body is an empty object: the request does not name the cycle it enters.
QCoro::Task<LotteryResult> LotteryRepository::claim() {
  const Json data = co_await api_->request(QString::fromLatin1("/api/lottery_claim"),
                                           QString::fromLatin1("POST"), {}, Json::object());
  co_return LotteryResult::fromJson(businessObject(data));
}

}  // namespace velmora
