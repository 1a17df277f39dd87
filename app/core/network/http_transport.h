#pragma once

// The HTTP transport of the service client: one QNetworkAccessManager with its proxy choice,
// time limits and trust store. A transport is made once and replaced as a whole.

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

class QNetworkAccessManager;

namespace velmora {

struct HttpLimits {
  int connectMs = 12'000;
  int receiveMs = 15'000;
  int sendMs = 15'000;
};

struct HttpRequest {
  QByteArray method = "GET";
  QUrl url;
  std::vector<std::pair<QByteArray, QByteArray>> headers;  // sent in this order
  std::optional<QByteArray> body;
};

struct HttpResponse {
  bool answered = false;  // a status line arrived (any status)
  int status = 0;
  QByteArray body;
  QString error;  // transport error text when not answered; for logs only
  bool ok() const { return answered && status >= 200 && status < 300; }
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Never throws for network or HTTP failures: they come back in the response.
  virtual QCoro::Task<HttpResponse> send(HttpRequest request) = 0;
  // Cuts running requests; the transport sends nothing more.
  virtual void close() = 0;
};

using TransportFactory = std::function<std::shared_ptr<HttpTransport>()>;

inline constexpr quint16 kLocalProxyPort = 13434;

// A transport over Qt Network with the system trust store (plus the dev CA in dev builds),
// no redirect following, and every request through 127.0.0.1:13434 when useLocalProxy.
std::shared_ptr<HttpTransport> createDesktopHttpClient(bool useLocalProxy,
                                                       HttpLimits limits = HttpLimits{});

}  // namespace velmora
