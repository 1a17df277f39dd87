#pragma once

// The two trace requests of the safety check, on a client of their own: never through the local
// proxy (the check looks at what the machine's traffic does), 5-second limits, plain text.

#include <QtCore/QUrl>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/network/http_transport.h"
#include "core/security/security_check.h"

namespace velmora {

// One trace: nothing on any failure.
using TraceFetcher = std::function<QCoro::Task<std::optional<TraceResult>>(bool ipv6)>;

inline constexpr HttpLimits kTraceLimits{5'000, 5'000, 5'000};

struct TraceUrls {
  QUrl ipv4;
  QUrl ipv6;
  // The build settings TRACE_URL_IPV4 and TRACE_URL_IPV6.
  static TraceUrls compiled();
};

class TraceClient : public std::enable_shared_from_this<TraceClient> {
 public:
  TraceClient(std::shared_ptr<HttpTransport> transport, TraceUrls urls);

  QCoro::Task<std::optional<TraceResult>> fetch(bool ipv6);
  void close();

  // fetch() of this client; the function keeps the client alive.
  TraceFetcher fetcher();

 private:
  std::shared_ptr<HttpTransport> transport_;
  TraceUrls urls_;
};

}  // namespace velmora
