/*
 * Builds the addresses of the service's public documents and loads them over https.
 * publicPageUri() turns a document name into an address on the service origin; load() takes an
 * address, fetches it and then either returns the HTML or goes round again with the redirect
 * target. Each address, first or redirected, has to pass safePublicUri() before a request is made
 * for it. The repository and its running loads share one State, through which close() aborts
 * fetches in flight and stops later requests.
 */
#include "core/web/public_pages.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QRegularExpression>
#include <array>

#include <velmora/build_settings.h>

#include "core/network/api_codec.h"
#include "core/util/clock.h"
#include "core/web/page_fetch.h"

Q_LOGGING_CATEGORY(lcPages, "velmora.pages")

namespace velmora {

namespace {

struct DocumentEntry {
  const char* name;
  const char* serviceDocument;  // none for the quick start, which is a redirect
};

// publicDocumentNames() returns the names in this order. publicPageUri() takes a null
// serviceDocument for an unknown name, so "quickStart" has to be handled there before the lookup.
constexpr std::array kDocuments = {
    DocumentEntry{"terms", "user-agreement"},
    DocumentEntry{"privacy", "privacy-policy"},
    DocumentEntry{"membershipAgreement", "membership-service-agreement"},
    DocumentEntry{"renewalAgreement", "auto-renewal-service-agreement"},
    DocumentEntry{"cancellationAgreement", "account-cancellation-agreement"},
    DocumentEntry{"quickStart", nullptr},
};

// A null string can give a null byte array; it is swapped for an empty one, so the header value is
// empty but not null.
QByteArray headerValue(const QString& s) {
  QByteArray v = s.toUtf8();
  if (v.isNull()) v = QByteArray("");
  return v;
}

// The form two addresses are compared in when looking for a redirect loop.
QString visitKey(const QUrl& url) {
  // The query stays in the key, so addresses that differ only there count as different.
  // "host:443/a/../b#x" and "host/b" give the same key.
  QUrl u = url.adjusted(QUrl::RemoveFragment | QUrl::NormalizePathSegments);
  if (u.port() == 443) u.setPort(-1);
  return u.toString(QUrl::FullyEncoded);
}

// Other 3xx answers, such as 300 or 304, are not followed; load() fails them as
// documentUnavailable because they are not 200.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One matching header is enough. Without it the body must begin, after white space, with
// "<!doctype" or "<html" in any letter case; a body that opens with a comment is then refused.
bool looksLikeHtml(const std::vector<QByteArray>& contentTypes, const QString& body) {
  for (const QByteArray& type : contentTypes) {
    if (type.toLower().contains("text/html")) return true;
  }
  static const QRegularExpression start(QStringLiteral("^\\s*<(?:!doctype|html)\\b"),
                                        QRegularExpression::CaseInsensitiveOption);
  return start.match(body).hasMatch();
}

}  // namespace

int secureWebPort() { return build::kSecureWebPort; }

QStringList publicDocumentNames() {
  QStringList names;
  for (const auto& d : kDocuments) names << QString::fromLatin1(d.name);
  return names;
}

QString documentLocale(const QString& tag) {
  // The tag is brought to one form before the tests: "zh_Hant_HK" becomes "zh-hant-hk" and gives
  // "zh-TW". A tag that matches no test, such as "fr" or an empty one, ends as "zh-CN".
  QString t = tag.toLower();
  t.replace(QLatin1Char('_'), QLatin1Char('-'));
  if (t.startsWith(QLatin1String("en"))) return QStringLiteral("en");
  if (t.contains(QLatin1String("tw")) || t.contains(QLatin1String("hant")) ||
      t.contains(QLatin1String("hk"))) {
    return QStringLiteral("zh-TW");
  }
  return QStringLiteral("zh-CN");
}

bool safePublicUri(const QUrl& uri, int securePort) {
  // port(443) answers 443 when the address names no port, so such an address passes only where
  // securePort is 443.
  return uri.isValid() && uri.scheme() == QLatin1String("https") && !uri.host().isEmpty() &&
         uri.userInfo().isEmpty() && uri.port(443) == securePort;
}

QUrl publicPageUri(const QString& origin, const QString& name, const QString& appKey,
                   int securePort) {
  const QUrl base(origin);
  if (!safePublicUri(base, securePort)) throw untrustedPageFailure();
  if (name == QLatin1String("quickStart")) {
    return base.resolved(QUrl(QStringLiteral("/api/redirect/quick-start")));
  }
  const char* document = nullptr;
  for (const auto& d : kDocuments) {
    if (name == QLatin1String(d.name)) document = d.serviceDocument;
  }
  if (!document || appKey.isEmpty()) throw failures::invalidRequest();
  // setPath() replaces any path the origin had. TolerantMode keeps the escapes made for the key:
  // "a/b" goes in as "a%2Fb", which the default DecodedMode would escape again to "a%252Fb".
  QUrl uri = base.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment);
  // The key is encoded as one segment: it cannot add segments, a query or a fragment.
  uri.setPath(QStringLiteral("/api/agreement/") + QLatin1String(document) + QLatin1Char('/') +
                  QString::fromLatin1(QUrl::toPercentEncoding(appKey)),
              QUrl::TolerantMode);
  return uri;
}

PublicPageRepository::PublicPageRepository(Options options) : o_(std::move(options)) {}

PublicPageRepository::~PublicPageRepository() { close(); }

void PublicPageRepository::close() {
  // The flag goes up before the aborts, so a load that resumes finds it before its next request.
  // The loop walks a copy because a resumed load erases its own entry from the shared set.
  state_->closed = true;
  auto running = state_->running;
  for (PageFetch* f : running) f->abort();
}

QCoro::Task<PublicDocument> PublicPageRepository::load(QUrl uri, AppConfig config, QString deviceId,
                                                       QString localeTag) {
  // Each UTF-8 byte gives at most one character: three times the limit in bytes is always
  // too long, so nothing larger is ever read.
  constexpr qsizetype maxBytes = 3 * kMaxDocumentLength + 3;
  // The repository may be closed and dropped while a request runs: only copies are used after
  // the first wait.
  const auto state = state_;
  const Options o = o_;
  std::set<QString> visited;
  QUrl current = std::move(uri);

  // Each pass makes one request. Six passes allow the first address and up to five redirects.
  for (int request = 0; request < kMaxRequests; ++request) {
    if (!safePublicUri(current, o.securePort)) {
      qCInfo(lcPages) << "refused unsafe page address";
      throw untrustedPageFailure();
    }
    // insert() reports false for an address already fetched: with A leading to B and B back to A,
    // the third pass stops here without a request.
    if (!visited.insert(visitKey(current)).second) {
      qCInfo(lcPages) << "redirect loop";
      throw untrustedPageFailure();
    }
    // Tested on each pass, because close() may have run while the previous request was waiting.
    if (state->closed) throw failures::networkUnavailable();

    std::vector<std::pair<QByteArray, QByteArray>> headers;
    // Only the first request carries the app's identity and signature; a redirect target gets none
    // of these headers, even on the same host.
    if (request == 0) {
      const QString timestamp = QString::number(o.clock->nowMs());
      const QString locale = documentLocale(localeTag);
      headers.emplace_back("X-App-Key", headerValue(config.appKey));
      headers.emplace_back("X-App-Platform", headerValue(o.platform));
      headers.emplace_back("X-App-Device-Id", headerValue(deviceId));
      headers.emplace_back("X-App-Ad-Channel", headerValue(config.adChannel));
      headers.emplace_back("X-App-Version", headerValue(config.appVersion));
      headers.emplace_back("X-App-Locale", headerValue(locale));
      headers.emplace_back("X-App-Lang", headerValue(locale.section(QLatin1Char('-'), 0, 0)));
      headers.emplace_back("X-App-Ts", headerValue(timestamp));
      // The signature is made from the same key, device id, platform and timestamp that go out in
      // the headers above, so these values must be changed together.
      headers.emplace_back(
          "X-App-Sg", headerValue(requestSignature(config.appKey, deviceId, o.platform, timestamp,
                                                   config.apiSecret)));
    }

    auto fetch = std::make_shared<PageFetch>(current, std::move(headers), o.limits, maxBytes);
    // The set holds a plain pointer for close() to abort; the shared pointer in this coroutine
    // keeps the fetch alive during the wait.
    state->running.insert(fetch.get());
    const PageResponse r = co_await fetch->run();
    state->running.erase(fetch.get());

    if (!r.answered) {
      qCInfo(lcPages) << "page request failed:" << r.error;
      throw failures::networkUnavailable();
    }
    if (isRedirect(r.status)) {
      const auto locations = r.values("Location");
      if (locations.size() > 1) throw failures::responseDecodeError();
      const QByteArray location = locations.empty() ? QByteArray() : locations.front().trimmed();
      if (location.isEmpty()) throw failures::responseDecodeError();
      // A relative target is resolved against the address just fetched, and the next pass checks
      // the result like any other address.
      current = current.resolved(QUrl(QString::fromUtf8(location)));
      continue;
    }
    if (r.status != 200) {
      qCInfo(lcPages) << "page answered" << r.status;
      throw failures::documentUnavailable();
    }
    if (r.bodyTooLarge) throw failures::responseDecodeError();
    const QString body = QString::fromUtf8(r.body);
    // The length counts UTF-16 units, not bytes: 4,000,001 three-byte characters take 12,000,003
    // bytes, which is under maxBytes, and are still accepted.
    if (body.trimmed().isEmpty() || body.size() > kMaxDocumentLength ||
        !looksLikeHtml(r.values("Content-Type"), body)) {
      throw failures::responseDecodeError();
    }
    co_return PublicDocument{current, body};
  }
  qCInfo(lcPages) << "too many redirects";
  throw failures::responseDecodeError();
}

}  // namespace velmora
