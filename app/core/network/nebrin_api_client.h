#pragma once

// The signed request protocol of the service: origin probing, signing, the token, retries of
// idempotent reads, the answer envelope and cipher, and one ApiFailure for every failure.

#include <QtCore/QString>
#include <functional>
#include <memory>
#include <optional>

#include "core/config/app_config.h"
#include "core/network/api_client.h"
#include "core/network/http_transport.h"
#include "core/util/async.h"

namespace velmora {

class TokenStore;
class Clock;

struct NebrinApiClientOptions {
  AppConfig config;
  std::shared_ptr<TokenStore> tokens;
  QString deviceId;
  QString platform;   // "X-App-Platform" and the signature's platform part
  QString osVersion;  // "User-Agent" and the device name's version part
  std::function<std::optional<QString>()> installationId;
  std::function<QString()> languageTag;
  std::function<int()> sessionEpoch;
  std::function<void(bool)> reportReachable;
  std::function<QCoro::Task<void>()> endSession;  // called once per dead token
  TransportFactory transportFactory;
  std::shared_ptr<Clock> clock;
};

class NebrinApiClient final : public ApiClient,
                              public std::enable_shared_from_this<NebrinApiClient> {
 public:
  explicit NebrinApiClient(NebrinApiClientOptions options);
  ~NebrinApiClient() override;

  QCoro::Task<void> initialize() override;
  std::optional<QString> activeOrigin() const override { return activeOrigin_; }
  QCoro::Task<ApiResult> requestResult(QString path, QString method, Query query,
                                       std::optional<Json> data) override;
  void resetTransport() override;
  void close() override;

  QString deviceName() const;
  // Whether the path is one of the reads that are tried three times.
  static bool isIdempotentRead(const QString& path);

 private:
  QCoro::Task<ApiResult> attemptLoop(QString path, QByteArray method, Query query,
                                     std::optional<Json> data);
  std::vector<std::pair<QByteArray, QByteArray>> headers(const QString& timestamp, bool withBody,
                                                         const std::optional<QString>& token) const;
  // Clears the token and ends the session when the failing request's token is still stored.
  QCoro::Task<void> _expireToken(std::optional<QString> token);
  void reachable(bool value) const;

  NebrinApiClientOptions o_;
  std::shared_ptr<HttpTransport> transport_;
  std::optional<QString> activeOrigin_;
  QUrl baseUrl_;
  std::optional<Completer<bool>> pendingExpiry_;
};

}  // namespace velmora
