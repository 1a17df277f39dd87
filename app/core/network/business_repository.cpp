/*
 * Turns named service calls into typed results: a method picks a path under "/api/", hands it to
 * the shared ApiClient and shapes the decoded JSON into records, lists or plain values. Simple
 * calls go through fetch and action, while some methods call the client with a full path. Where an
 * answer has to be a list or an object, businessList and businessObject throw responseDecodeError
 * on any other shape. Arguments checked here fail with invalidRequest before anything is sent. The
 * only state is the client pointer, so the methods can be called in any order.
 */
#include "core/network/business_repository.h"

namespace velmora {

namespace {
QString apiPath(const QString& name) { return QString::fromLatin1("/api/") + name; }
}  // namespace

// All or nothing: a single entry that is not an object rejects the whole list, so callers never
// get a silently shortened one. An empty array is valid and gives an empty vector, but null data
// throws.
std::vector<Json> businessList(const Json& data) {
  if (!data.is_array()) throw failures::responseDecodeError();
  std::vector<Json> out;
  out.reserve(data.size());
  for (const auto& e : data) {
    if (!e.is_object()) throw failures::responseDecodeError();
    out.push_back(e);
  }
  return out;
}

Json businessObject(const Json& data) {
  if (!data.is_object()) throw failures::responseDecodeError();
  return data;
}

// Strings must match exactly, so "True" and " 1" give none. Numbers count only as integers: 2
// gives none, and so does the floating-point 1.0.
std::optional<bool> welfareBoolean(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) {
    if (value == 1) return true;
    if (value == 0) return false;
    return std::nullopt;
  }
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s == "1" || s == "true") return true;
    if (s == "0" || s == "false") return false;
  }
  return std::nullopt;
}

QCoro::Task<Json> BusinessRepository::fetch(QString name) {
  auto result_ = co_await api_->request(apiPath(name));
  co_return result_;
}

QCoro::Task<Json> BusinessRepository::action(QString name, std::optional<Json> data, QString method,
                                             Query query) {
  auto result_ =
      co_await api_->request(apiPath(name), std::move(method), std::move(query), std::move(data));
  co_return result_;
}

// Like action, but keeps the envelope's message beside the data, which request drops.
QCoro::Task<ApiResult> BusinessRepository::actionResult(QString name, std::optional<Json> data,
                                                        QString method, Query query) {
  auto result_ = co_await api_->requestResult(apiPath(name), std::move(method), std::move(query),
                                              std::move(data));
  co_return result_;
}

QCoro::Task<Account> BusinessRepository::account() {
  const Json data = co_await api_->request(QString::fromLatin1("/api/get_userinfo"));
  co_return Account::fromJson(data);
}

QCoro::Task<std::vector<Line>> BusinessRepository::lines() {
  Query query;
  // The list travels as the text of one query parameter, not as three parameters; the brackets and
  // commas have to be percent-encoded on the way.
  query.emplace_back(QString::fromLatin1("groups"), QString::fromLatin1("[50,100,200]"));
  const Json data = co_await api_->request(QString::fromLatin1("/api/region_list"),
                                           QString::fromLatin1("GET"), std::move(query));
  co_return Line::fromRegions(data);
}

QCoro::Task<std::vector<Json>> BusinessRepository::nodes(std::optional<Line> line) {
  if (!line) {
    co_return asList(co_await api_->request(QString::fromLatin1("/api/auto_node_list")));
  }
  Json body = Json::object();
  body["line_id"] = line->id.toStdString();
  // Group 100 sends type "vip" with level "100" as text; group 50 or lower sends type "free" and
  // no level at all.
  if (line->group > 50) {
    body["type"] = "vip";
    body["level"] = std::to_string(line->group);
  } else {
    body["type"] = "free";
  }
  // A POST that only reads: NebrinApiClient lists this path among its repeatable reads, so the
  // same body may be sent up to three times.
  co_return asList(co_await api_->request(QString::fromLatin1("/api/node_list"),
                                          QString::fromLatin1("POST"), {}, std::move(body)));
}

QCoro::Task<Json> BusinessRepository::membershipCatalog() {
  auto result_ = co_await api_->request(QString::fromLatin1("/api/vip_types"));
  co_return result_;
}

QCoro::Task<std::vector<Offer>> BusinessRepository::offers() {
  const Json data = co_await membershipCatalog();
  co_return MembershipCatalog::fromApi(data).offers();
}

QCoro::Task<std::vector<PaymentChannel>> BusinessRepository::paymentChannels() {
  const Json data = co_await fetch(QString::fromLatin1("pay_channels"));
  co_return paymentChannelsFrom(data);
}

QCoro::Task<std::vector<Json>> BusinessRepository::feedbackHistory() {
  co_return businessList(co_await fetch(QString::fromLatin1("feedback_list")));
}

QCoro::Task<void> BusinessRepository::sendFeedback(int type, QString content) {
  const QString trimmed = content.trimmed();
  // Length in characters as the user sees them, not UTF-16 units.
  const auto length = trimmed.toUcs4().size();
  // The trimmed text is both measured and sent, so content of spaces only has length 0 and is
  // refused. An emoji held as a surrogate pair counts once: 2000 of them pass although they fill
  // 4000 UTF-16 units.
  if (type < 1 || type > 4 || length < 1 || length > kFeedbackMaxLength) {
    throw failures::invalidRequest();
  }
  Json body = Json::object();
  body["type"] = type;
  body["content"] = trimmed.toStdString();
  body["img_url"] = "";
  co_await action(QString::fromLatin1("feedback_commit"), std::move(body));
}

QCoro::Task<std::vector<Json>> BusinessRepository::bulletins() {
  co_return businessList(co_await fetch(QString::fromLatin1("bulletin_list")));
}

QCoro::Task<qint64> BusinessRepository::unreadCount() {
  const Json data = businessObject(co_await fetch(QString::fromLatin1("bulletin_unread_count")));
  const auto count = integer(member(data, "unread_count"));
  // A missing or negative count is an error rather than 0, so a broken answer can't pass for
  // "nothing unread".
  if (!count || *count < 0) throw failures::responseDecodeError();
  co_return *count;
}

QCoro::Task<void> BusinessRepository::readBulletin(qint64 id) {
  // Ids start at 1; a smaller one is refused without a request. For id 7 the body becomes
  // {"bulletin_ids":[7]}.
  if (id < 1) throw failures::invalidRequest();
  Json body = Json::object();
  Json ids = Json::array();
  ids.push_back(id);  // no braced list: GCC 12 miscompiles initializer lists in coroutines
  body["bulletin_ids"] = std::move(ids);
  co_await action(QString::fromLatin1("bulletin_read"), std::move(body));
}

QCoro::Task<std::vector<Json>> BusinessRepository::devices() {
  co_return businessList(co_await fetch(QString::fromLatin1("device_list")));
}

QCoro::Task<QString> BusinessRepository::deviceRule() {
  co_return field(businessObject(co_await fetch(QString::fromLatin1("device_rule"))), "value");
}

QCoro::Task<void> BusinessRepository::revokeDevice(Json device) {
  const QString id = field(device, "id");
  // Both conditions are tested before sending, so an entry flagged is_self never reaches the
  // service through this method.
  if (id.isEmpty() || asBool(member(device, "is_self"))) throw failures::invalidRequest();
  Json body = Json::object();
  body["id"] = id.toStdString();
  co_await action(QString::fromLatin1("revoke_device"), std::move(body));
}

QCoro::Task<Json> BusinessRepository::contacts() {
  co_return businessObject(co_await fetch(QString::fromLatin1("product_config")));
}

QCoro::Task<Json> BusinessRepository::welfareStatus() {
  co_return businessObject(co_await fetch(QString::fromLatin1("free_member_claim_status")));
}

QCoro::Task<Json> BusinessRepository::claimWelfare() {
  const Json data =
      businessObject(co_await action(QString::fromLatin1("free_member_claim"), Json::object()));
  // A successful envelope is not yet a granted claim. An unreadable "claimed" is a decode error, a
  // readable false becomes trialUnavailable, and only true hands the whole object back.
  const auto claimed = welfareBoolean(member(data, "claimed"));
  if (!claimed) throw failures::responseDecodeError();
  if (!*claimed) throw failures::trialUnavailable();
  co_return data;
}

QCoro::Task<Json> BusinessRepository::checkInStatus() {
  co_return businessObject(co_await fetch(QString::fromLatin1("checkin_status")));
}

QCoro::Task<QString> BusinessRepository::checkIn() {
  // Calls requestResult because the wanted text is in the envelope, not in the data, which is
  // ignored here. The text is empty when the envelope carries no string message.
  const ApiResult r = co_await api_->requestResult(QString::fromLatin1("/api/checkin_bonus"));
  co_return r.message;
}

}  // namespace velmora
