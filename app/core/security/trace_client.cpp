/*
 * Fetches one trace over IPv4 or IPv6 and turns every unusable outcome, from a bad address to an
 * answer that does not parse, into nullopt. Callers use fetch() directly or through the function
 * fetcher() returns; close() ends the transport both share.
 */
#include "core/security/trace_client.h"

#include <QtCore/QLoggingCategory>

#include <velmora/build_settings.h>

Q_LOGGING_CATEGORY(lcSecurity, "velmora.security")

namespace velmora {

TraceUrls TraceUrls::compiled() {
  return {QUrl(QString::fromUtf8(build::kTraceUrlIpv4)),
          QUrl(QString::fromUtf8(build::kTraceUrlIpv6))};
}

TraceClient::TraceClient(std::shared_ptr<HttpTransport> transport, TraceUrls urls)
    : transport_(std::move(transport)), urls_(std::move(urls)) {}

QCoro::Task<std::optional<TraceResult>> TraceClient::fetch(bool ipv6) {
  // The coroutine frame holds only a raw this, so this reference keeps the client alive across the
  // wait. The client must therefore be owned by a shared_ptr.
  auto self = shared_from_this();
  HttpRequest request;
  request.url = ipv6 ? urls_.ipv6 : urls_.ipv4;
  request.headers = {{"Accept", "text/plain"}};
  // Checked before sending, so an empty or plain http address causes no request.
  if (!request.url.isValid() || request.url.scheme() != QLatin1String("https")) {
    qCWarning(lcSecurity) << "trace address is not https; the check goes without it";
    co_return std::nullopt;
  }
  const HttpResponse response = co_await transport_->send(std::move(request));
  if (!response.ok()) {
    qCInfo(lcSecurity) << (ipv6 ? "IPv6" : "IPv4") << "trace gave no answer:"
                       << (response.answered ? QString::number(response.status) : response.error);
    co_return std::nullopt;
  }
  auto result = TraceResult::parse(QString::fromUtf8(response.body));
  if (!result) qCInfo(lcSecurity) << (ipv6 ? "IPv6" : "IPv4") << "trace answer without an ip";
  co_return result;
}

void TraceClient::close() { transport_->close(); }

TraceFetcher TraceClient::fetcher() {
  return [self = shared_from_this()](bool ipv6) { return self->fetch(ipv6); };
}

}  // namespace velmora
