/*
 * Carries a service call from its path to the decoded answer. initialize probes the configured
 * origins and keeps the first that answers; until then the base address is empty and requests have
 * nowhere to go. requestResult checks the path, and attemptLoop signs, sends, reads the envelope
 * and repeats the listed reads. A dead token passes through _expireToken, which concurrent
 * failures share, before sessionExpired is thrown. The transport can be swapped at any time
 * because each attempt holds its own reference.
 */
#include "core/network/nebrin_api_client.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QUrl>
#include <array>

#include "core/network/api_codec.h"
#include "core/storage/token_store.h"
#include "core/util/clock.h"

Q_LOGGING_CATEGORY(lcApi, "velmora.api")

namespace velmora {

QCoro::Task<Json> ApiClient::request(QString path, QString method, Query query,
                                     std::optional<Json> data) {
  ApiResult r =
      co_await requestResult(std::move(path), std::move(method), std::move(query), std::move(data));
  co_return std::move(r.data);
}

namespace {

// Paths that may be sent up to three times. The whole path must match and the HTTP method is not
// looked at, so add a path only if repeating it changes nothing on the service.
constexpr std::array kIdempotentReads = {
    "/api/lottery_info",   "/api/lottery_records",
    "/api/get_userinfo",   "/api/region_list",
    "/api/node_list",      "/api/auto_node_list",
    "/api/vip_types",      "/api/pay_channels",
    "/api/order_query",    "/api/order_list",
    "/api/invite_info",    "/api/reward_list",
    "/api/device_list",    "/api/device_rule",
    "/api/bulletin_list",  "/api/bulletin_unread_count",
    "/api/home_notice",    "/api/float_ball",
    "/api/product_config", "/api/free_member_claim_status",
    "/api/feedback_list",  "/api/update_version",
};

// The scheme, host and port of a configured origin; the path is dropped.
QUrl originBase(const QString& origin) {
  const QUrl parsed(origin);
  QUrl base;
  base.setScheme(parsed.scheme());
  base.setHost(parsed.host());
  // port() is -1 when the origin names none; leaving it unset keeps the scheme's default port.
  if (parsed.port() != -1) base.setPort(parsed.port());
  return base;
}

QUrl endpoint(const QUrl& base, const QString& path, const Query& query) {
  if (base.isEmpty()) return QUrl();  // not initialised: the transport fails the request
  QUrl url = base;
  url.setPath(path);
  if (!query.empty()) {
    QByteArray q;
    for (const auto& [k, v] : query) {
      if (!q.isEmpty()) q += '&';
      // Keys and values are encoded before the separators are added, so a value "a&b" becomes
      // "a%26b" and can't split into two parameters.
      q += QUrl::toPercentEncoding(k) + '=' + QUrl::toPercentEncoding(v);
    }
    url.setQuery(QString::fromLatin1(q), QUrl::StrictMode);
  }
  return url;
}

QByteArray headerValue(const QString& s) {
  QByteArray v = s.toUtf8();
  // A null value would drop the header; an empty one is still sent.
  if (v.isNull()) v = QByteArray("");
  return v;
}

QString messageKey(const ApiEnvelope& env) {
  if (env.message.is_null()) return QString::fromLatin1("requestFailed");
  // Unlike messageText, this also accepts a message that is not a string; null or empty text falls
  // back to "requestFailed".
  const QString text = writtenAsText(env.message);
  return text.isEmpty() ? QString::fromLatin1("requestFailed") : text;
}

std::optional<Json> parseBody(const QByteArray& body) {
  // The last argument turns parse exceptions off, so broken or empty input comes back as a
  // discarded value. The literal null parses fine and is left for ApiEnvelope::read to refuse.
  Json parsed = Json::parse(body.constData(), body.constData() + body.size(), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

}  // namespace

NebrinApiClient::NebrinApiClient(NebrinApiClientOptions options) : o_(std::move(options)) {
  transport_ = o_.transportFactory();
}

NebrinApiClient::~NebrinApiClient() = default;

bool NebrinApiClient::isIdempotentRead(const QString& path) {
  for (const char* p : kIdempotentReads) {
    if (path == QLatin1String(p)) return true;
  }
  return false;
}

QString NebrinApiClient::deviceName() const {
  return o_.platform + QLatin1Char(' ') + o_.osVersion;
}

void NebrinApiClient::reachable(bool value) const {
  if (o_.reportReachable) o_.reportReachable(value);
}

QCoro::Task<void> NebrinApiClient::initialize() {
  if (!o_.config.missingConfiguration().isEmpty()) throw failures::configurationRequired();
  auto self = shared_from_this();
  auto transport = transport_;
  Completer<QString> winner;
  auto outstanding = std::make_shared<int>(static_cast<int>(o_.config.apiOrigins.size()));
  for (const QString& origin : o_.config.apiOrigins) {
    // The lambda captures nothing: captures would die with the temporary lambda while the
    // coroutine is suspended, but parameters live in its frame. The tasks are not awaited, so the
    // probes run side by side.
    [](std::shared_ptr<HttpTransport> t, QString origin, Completer<QString> done,
       std::shared_ptr<int> left) -> QCoro::Task<> {
      HttpRequest ping;
      ping.url = endpoint(originBase(origin), QString::fromLatin1("/api/ping"), {});
      const HttpResponse r = co_await t->send(std::move(ping));
      // Counted down before the verdict, so the last probe to finish sees 0. With two origins, a
      // first failure leaves 1 and only logs; a second leaves 0 and reports networkUnavailable.
      --*left;
      // Only 200 wins; a redirect or a 204 counts as a failed probe.
      if (r.answered && r.status == 200) {
        done.complete(origin);
      } else {
        qCInfo(lcApi) << "origin probe failed:" << origin << r.status << r.error;
        if (*left == 0) done.fail(std::make_exception_ptr(failures::networkUnavailable()));
      }
    }(transport, origin, winner, outstanding);
  }
  const QString chosen = co_await winner.wait();
  // Requests use the origin without its path, while activeOrigin_ keeps the configured text.
  baseUrl_ = originBase(chosen);
  activeOrigin_ = chosen;
  qCInfo(lcApi) << "using origin" << chosen;
}

QCoro::Task<ApiResult> NebrinApiClient::requestResult(QString path, QString method, Query query,
                                                      std::optional<Json> data) {
  // Keeps requests below "/api/" on the chosen origin: "/api/../x" is refused, as is a path
  // holding a full address.
  if (!path.startsWith(QLatin1String("/api/")) || path.contains(QLatin1String("://")) ||
      path.contains(QLatin1String(".."))) {
    throw failures::invalidRequest();
  }
  // Held for the whole request: the client may be dropped from the graph meanwhile.
  auto self = shared_from_this();
  auto result_ = co_await attemptLoop(std::move(path), method.toUpper().toLatin1(),
                                      std::move(query), std::move(data));
  co_return result_;
}

QCoro::Task<ApiResult> NebrinApiClient::attemptLoop(QString path, QByteArray method, Query query,
                                                    std::optional<Json> data) {
  // The session as it was when the call began; each attempt is compared with it.
  const int epoch = o_.sessionEpoch ? o_.sessionEpoch() : 0;
  const std::optional<QString> token = co_await o_.tokens->read();
  const int attempts = isIdempotentRead(path) ? 3 : 1;
  const QByteArray secret = o_.config.apiSecret.toUtf8();

  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // Taken anew for each attempt, because the signature covers the timestamp.
    const QString timestamp = QString::number(o_.clock->nowMs());
    // Never deliver an answer to an account other than the one that asked.
    const int epochNow = o_.sessionEpoch ? o_.sessionEpoch() : 0;
    const std::optional<QString> tokenNow = co_await o_.tokens->read();
    // Checked ahead of each send, so a login or logout during the retry pause stops the repeat
    // instead of sending it with the old token.
    if (epochNow != epoch || tokenNow != token) throw failures::sessionChanged();

    HttpRequest req;
    req.method = method;
    req.url = endpoint(baseUrl_, path, query);
    if (data) req.body = QByteArray::fromStdString(data->dump());
    req.headers = headers(timestamp, data.has_value(), token);
    // Holds the transport for this attempt even if resetTransport swaps it meanwhile; the next
    // attempt picks up the new one.
    auto transport = transport_;
    const HttpResponse r = co_await transport->send(std::move(req));

    // A 2xx status only means the envelope can be read; its code decides the outcome. HTTP 200
    // with code 500 throws an ApiFailure with code 500, and no failure in this branch is retried.
    if (r.ok()) {
      reachable(true);
      const auto body = parseBody(r.body);
      if (!body) throw failures::responseDecodeError();
      const auto env = ApiEnvelope::read(*body);
      if (!env) throw failures::responseDecodeError();
      if (env->tokenDead()) {
        qCInfo(lcApi) << method << path << "token rejected";
        co_await _expireToken(token);
        throw failures::sessionExpired();
      }
      if (env->success()) {
        qCDebug(lcApi) << method << path << r.status;
        co_return ApiResult{ApiCodec::decode(env->data, secret), env->messageText()};
      }
      qCInfo(lcApi) << method << path << "failed with code" << env->code;
      throw ApiFailure(static_cast<int>(env->code), messageKey(*env));
    }

    // Any status proves the service can be reached, so a 503 reports true and only a missing
    // answer reports false.
    reachable(r.answered);
    qCInfo(lcApi) << method << path << "attempt" << attempt << "status" << r.status << r.error;
    if (r.answered && r.status == 401) {
      co_await _expireToken(token);
      throw failures::sessionExpired();
    }
    if (r.answered && r.status >= 400 && r.status <= 499) {
      // A 4xx body may hold an envelope whose code and message say more than networkUnavailable.
      // If it can't be read, or claims success, the general failure below applies.
      if (const auto body = parseBody(r.body)) {
        if (const auto env = ApiEnvelope::read(*body)) {
          if (env->tokenDead()) {
            co_await _expireToken(token);
            throw failures::sessionExpired();
          }
          if (!env->success()) throw ApiFailure(static_cast<int>(env->code), messageKey(*env));
        }
      }
    }
    // Only a missing answer or a status from 500 up is worth repeating: a 404 stops at once, a 503
    // on a listed read goes on to the third attempt.
    if (attempt == attempts || (r.answered && r.status < 500)) {
      throw failures::networkUnavailable();
    }
    // Waits 300 ms after the first attempt and 600 ms after the second.
    co_await o_.clock->sleep(attempt * 300);
  }
  throw failures::networkUnavailable();  // not reached: the last attempt always returns or throws
}

std::vector<std::pair<QByteArray, QByteArray>> NebrinApiClient::headers(
    const QString& timestamp, bool withBody, const std::optional<QString>& token) const {
  const AppConfig& c = o_.config;
  std::vector<std::pair<QByteArray, QByteArray>> h;
  h.emplace_back("User-Agent", headerValue(o_.osVersion));
  if (withBody) h.emplace_back("Content-Type", "application/json");
  h.emplace_back("X-App-Key", headerValue(c.appKey));
  h.emplace_back("X-App-Platform", headerValue(o_.platform));
  h.emplace_back("X-App-Device-Id", headerValue(o_.deviceId));
  h.emplace_back("X-App-Device-Name", headerValue(deviceName()));
  h.emplace_back("X-App-Version", headerValue(c.appVersion));
  h.emplace_back("X-App-Ad-Channel", headerValue(c.adChannel));
  const QString tag = o_.languageTag ? o_.languageTag() : QString();
  if (!tag.isEmpty()) {
    QString locale = tag;
    // A tag "zh_CN" is sent as locale "zh-CN" and language "zh"; a plain "en" gives "en" for both.
    locale.replace(QLatin1Char('_'), QLatin1Char('-'));
    h.emplace_back("X-App-Locale", headerValue(locale));
    h.emplace_back("X-App-Lang", headerValue(locale.section(QLatin1Char('-'), 0, 0).toLower()));
  }
  h.emplace_back("X-App-Ts", headerValue(timestamp));
  // Signs the same key, device id, platform and timestamp that the headers above carry, so a
  // change to one must be made in both places. The secret enters the hash only and is not a
  // header.
  h.emplace_back("X-App-Sg", headerValue(requestSignature(c.appKey, o_.deviceId, o_.platform,
                                                          timestamp, c.apiSecret)));
  if (token && !token->isEmpty()) {
    h.emplace_back("Authorization", headerValue(QString::fromLatin1("Bearer ") + *token));
  }
  const auto installation = o_.installationId ? o_.installationId() : std::nullopt;
  if (installation && !installation->isEmpty()) {
    h.emplace_back("X-App-Installation-Id", headerValue(*installation));
  }
  return h;
}

QCoro::Task<void> NebrinApiClient::_expireToken(std::optional<QString> token) {
  if (pendingExpiry_) {
    // Another request saw the dead token first: share its operation.
    try {
      // A failure of the shared operation is swallowed, since the waiting request throws
      // sessionExpired either way.
      co_await pendingExpiry_->wait();
    } catch (...) {
    }
    co_return;
  }
  Completer<bool> op;
  // Set before the first co_await, so a request that fails while this one is suspended finds it
  // and waits.
  pendingExpiry_ = op;
  try {
    const std::optional<QString> stored = co_await o_.tokens->read();
    // After a new login the stored token differs, and a late failure of the old one must not end
    // the new session.
    if (stored == token) {
      qCInfo(lcApi) << "session token is no longer valid; ending the session";
      // Cleared before endSession, so the dead token is already gone if ending the session throws.
      co_await o_.tokens->clear();
      if (o_.endSession) co_await o_.endSession();
    }
    op.complete(true);
  } catch (...) {
    qCWarning(lcApi) << "ending the expired session failed";
    // Handed to the waiters but not rethrown, so the caller still goes on to throw sessionExpired.
    op.fail(std::current_exception());
  }
  // Reached after success and failure alike; otherwise later expiries would wait on this finished
  // operation and never clear their token.
  pendingExpiry_.reset();
}

// The chosen origin stays in place, so no new probe is needed.
void NebrinApiClient::resetTransport() {
  // The old transport lives on in the requests that still use it and closes with the last one.
  transport_ = o_.transportFactory();
  qCInfo(lcApi) << "transport replaced";
}

// The closed transport stays installed, and requests go on using it until resetTransport puts in a
// new one.
void NebrinApiClient::close() {
  if (transport_) transport_->close();
}

}  // namespace velmora
