#pragma once

// The service client interface handed out by the state graph.

#include <QtCore/QString>
#include <optional>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/models/api_failure.h"
#include "core/util/json_readers.h"

namespace velmora {

// Query parameters in the order they are sent.
using Query = std::vector<std::pair<QString, QString>>;

// Decoded answer data (null when none) and the envelope's message.
struct ApiResult {
  Json data;
  QString message;
};

class ApiClient {
 public:
  virtual ~ApiClient() = default;

  // Probes every configured origin and keeps the first that answers the ping.
  virtual QCoro::Task<void> initialize() = 0;
  virtual std::optional<QString> activeOrigin() const = 0;
  // Fails with an ApiFailure.
  virtual QCoro::Task<ApiResult> requestResult(QString path,
                                               QString method = QString::fromLatin1("GET"),
                                               Query query = {},
                                               std::optional<Json> data = std::nullopt) = 0;
  // Replaces the transport with a fresh one; requests already running finish on the old one.
  virtual void resetTransport() = 0;
  // Closes the transport at once, cutting running requests.
  virtual void close() = 0;

  QCoro::Task<Json> request(QString path, QString method = QString::fromLatin1("GET"),
                            Query query = {}, std::optional<Json> data = std::nullopt);
};

}  // namespace velmora
