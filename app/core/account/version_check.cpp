/*
 * Posts the app version, turns the answer into an optional offer and judges the download link as a
 * separate step. The session epoch is compared on both sides of the await, so only an answer that
 * still belongs to the asking session reaches readUpdateAnswer.
 */
#include "core/account/version_check.h"

#include "core/membership_providers.h"
#include "core/network/api_client.h"
#include "core/web/public_html.h"

namespace velmora {

Json versionCheckBody(const QString& appVersion) { return Json{{"version", toStd(appVersion)}}; }

std::optional<UpdateOffer> readUpdateAnswer(const Json& data) {
  if (!data.is_object() || !asBool(member(data, "has_update"))) return std::nullopt;
  const Json& info = member(data, "update_info");
  UpdateOffer offer;
  offer.forced = asBool(member(data, "force_update"));
  // Trimmed after the reduction to plain text, so blanks left at the ends by removed markup go
  // too.
  offer.title = plainDocumentText(text(info, "title")).trimmed();
  offer.contentHtml = field(info, "content_html");
  offer.latestVersion = field(data, "latest_version");
  offer.downloadUrl = field(data, "download_url");
  return offer;
}

std::optional<QUrl> updateDownloadLink(const QString& url) {
  // StrictMode refuses malformed text, where the default tolerant mode would try to repair it.
  const QUrl link(url.trimmed(), QUrl::StrictMode);
  if (!link.isValid() || link.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0 ||
      link.host().isEmpty()) {
    return std::nullopt;
  }
  return link;
}

QCoro::Task<VersionCheckResult> requestVersionCheck(std::shared_ptr<ApiClient> api,
                                                    QString appVersion,
                                                    std::function<int()> epoch) {
  const int started = epoch();
  const Json data = co_await api->request(QStringLiteral("/api/update_version"),
                                          QStringLiteral("POST"), {}, versionCheckBody(appVersion));
  VersionCheckResult result;
  if (epoch() != started) {
    result.current = false;
    co_return result;
  }
  result.offer = readUpdateAnswer(data);
  co_return result;
}

// The launcher is read from the graph at each call, not when this entry is built. The lambda holds
// the graph by reference, so an opener must not outlive it.
const Value<UpdateLinkOpener> updateLinkOpenerProvider("updateLinkOpenerProvider", [](Ref& ref) {
  Graph& g = ref.graph();
  return UpdateLinkOpener(
      [&g](QUrl url) { return g.read(paymentLauncherProvider)(std::move(url)); });
});

}  // namespace velmora
