#pragma once

// The update check: the request, the answer read as an offer, the session check around the
// round trip, and the rule for the links the "Update" button may open.

#include <QtCore/QString>
#include <QtCore/QUrl>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/util/graph.h"
#include "core/util/json_readers.h"

namespace velmora {

class ApiClient;

// What the dialog shows. Texts are trimmed; the title is the plain text of the service's title.
struct UpdateOffer {
  bool forced = false;
  QString title;
  QString contentHtml;
  QString latestVersion;
  QString downloadUrl;  // as received; checked only when the user asks for it
  bool operator==(const UpdateOffer&) const = default;
};

// The body of "/api/update_version".
Json versionCheckBody(const QString& appVersion);

// The answer's data as an offer, or none when it offers no update. An answer that is not an
// object offers none.
std::optional<UpdateOffer> readUpdateAnswer(const Json& data);

// The link "Update" may hand to the browser: an https address with a host. Anything else
// (another scheme, plain http, text that is no address) is refused.
std::optional<QUrl> updateDownloadLink(const QString& url);

struct VersionCheckResult {
  // False when the session changed during the round trip: the answer belongs to nobody.
  bool current = true;
  std::optional<UpdateOffer> offer;
};

// Asks the service whether `appVersion` is the latest. `epoch` reads the session epoch; it is
// read before the request and again after the answer. Fails with the request's ApiFailure.
QCoro::Task<VersionCheckResult> requestVersionCheck(std::shared_ptr<ApiClient> api,
                                                    QString appVersion, std::function<int()> epoch);

// Opens the download link in the browser; yields whether the system took it. By default the
// desktop link handler the screen layer installs for payment links.
using UpdateLinkOpener = std::function<QCoro::Task<bool>(QUrl)>;
extern const Value<UpdateLinkOpener> updateLinkOpenerProvider;

}  // namespace velmora
