#pragma once

// The service's public pages (agreements, quick start): their addresses, which addresses are safe
// to load, and a loader that follows redirects by hand so each hop is checked.

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <memory>
#include <set>

#include <qcoro/qcorotask.h>

#include "core/config/app_config.h"
#include "core/models/api_failure.h"
#include "core/network/http_transport.h"

namespace velmora {

class Clock;
class PageFetch;

// The port a public page must use (443; the development profile's own port in dev builds).
int secureWebPort();

// The document names, in the order the agreement list shows them; each is also the
// localisation key of its title.
QStringList publicDocumentNames();

// "en", "zh-TW" or "zh-CN" for an interface language tag.
QString documentLocale(const QString& tag);

// https, a host, no user information and the secure web port.
bool safePublicUri(const QUrl& uri, int securePort = secureWebPort());

// The address of a named document on the service origin. Throws ApiFailure: untrustedPage for an
// unsafe origin, invalidRequest for an unknown name or a missing app key.
QUrl publicPageUri(const QString& origin, const QString& name, const QString& appKey,
                   int securePort = secureWebPort());

struct PublicDocument {
  QUrl uri;  // where the document was finally found
  QString html;
  bool operator==(const PublicDocument&) const = default;
};

inline ApiFailure untrustedPageFailure() { return {403, QStringLiteral("untrustedPage")}; }

class PublicPageRepository {
 public:
  // The longest body taken as a document, in characters.
  static constexpr qsizetype kMaxDocumentLength = 4'000'001;
  static constexpr int kMaxRequests = 6;

  struct Options {
    std::shared_ptr<Clock> clock;  // the signature's timestamp
    QString platform;              // "X-App-Platform" and the signature's platform part
    int securePort = secureWebPort();
    HttpLimits limits;
  };

  explicit PublicPageRepository(Options options);
  ~PublicPageRepository();
  PublicPageRepository(const PublicPageRepository&) = delete;
  PublicPageRepository& operator=(const PublicPageRepository&) = delete;

  // Throws ApiFailure: untrustedPage, networkUnavailable, documentUnavailable or
  // responseDecodeError.
  QCoro::Task<PublicDocument> load(QUrl uri, AppConfig config, QString deviceId, QString localeTag);
  // Cuts running loads; later loads fail with networkUnavailable.
  void close();
  int securePort() const { return o_.securePort; }

 private:
  struct State {
    bool closed = false;
    std::set<PageFetch*> running;
  };
  Options o_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace velmora
