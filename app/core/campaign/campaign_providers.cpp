/*
 * Turns the service's "float_ball" data into a campaign entry, keeps the set of closed campaigns
 * and downloads card images. The entry and the closed set watch their sources, so they are rebuilt
 * when those change. The image download reads its transport factory just once, and refuses an
 * unsuitable address before it makes a transport.
 */
#include "core/campaign/campaign_providers.h"

#include <QtCore/QLoggingCategory>
#include <memory>

#include "core/app_providers.h"
#include "core/extras_providers.h"
#include "core/models/api_failure.h"
#include "core/session_providers.h"

namespace velmora {

namespace {
Q_LOGGING_CATEGORY(lcCampaign, "velmora.campaign")
}  // namespace

const Value<CampaignEntry> campaignEntryProvider("campaignEntryProvider", [](Ref& ref) {
  const AsyncValue<Json> v = ref.watch(resourceProvider(QStringLiteral("float_ball")));
  if (!v.hasData() || !v.data) return CampaignEntry{};
  return CampaignEntry::fromJson(*v.data);
});

const Mutable<std::set<QString>> campaignDismissedProvider("campaignDismissedProvider",
                                                           [](Ref& ref) {
                                                             // Neither value is used: watching them makes a new
                                                             // session or another account rerun this function,
                                                             // which starts the set empty again.
                                                             ref.watch(sessionEpochProvider);
                                                             ref.watch(sessionAccountIdProvider);
                                                             return std::set<QString>{};
                                                           });

const Value<TransportFactory> campaignImageTransportProvider(
    "campaignImageTransportProvider", [](Ref& ref) -> TransportFactory {
      Graph& g = ref.graph();
      // The factory can be called after this entry is gone. The expired token then stops it from
      // touching the graph, and the client is made without the proxy.
      const std::weak_ptr<int> alive = ref.token();
      return [&g, alive]() {
        const bool viaProxy = !alive.expired() && g.read(usesLocalProxyProvider)();
        return createDesktopHttpClient(viaProxy);
      };
    });

const AsyncFamily<QByteArray, QString> campaignImageProvider(
    "campaignImageProvider", [](Ref& ref, const QString& address) -> QCoro::Task<QByteArray> {
      const TransportFactory factory = ref.read(campaignImageTransportProvider);
      // The coroutine takes its inputs as parameters because captures would die with this
      // temporary lambda while the request is still running.
      return [](TransportFactory factory, QString address) -> QCoro::Task<QByteArray> {
        const QUrl uri(address, QUrl::StrictMode);
        if (!campaignSafeWeb(uri)) throw failures::invalidRequest();
        auto transport = factory();
        HttpRequest request;
        request.url = uri;
        auto sending = transport->send(std::move(request));
        HttpResponse response = co_await std::move(sending);
        transport->close();
        if (!response.ok() || response.body.isEmpty()) {
          qCInfo(lcCampaign) << "card image not loaded, status" << response.status;
          throw failures::requestFailed();
        }
        co_return response.body;
      }(factory, address);
    });

}  // namespace velmora
