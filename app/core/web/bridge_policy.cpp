/*
 * Decides by address alone whether a page may use the bridge. General checks on scheme, user info
 * and port come first, then one of three rules has to accept the page: the invitation folder on
 * the storage host, a configured direct host, or one exact redirect path on an API origin.
 */
#include "core/web/bridge_policy.h"

namespace velmora {
namespace {

bool sameOrigin(const QUrl& a, const QUrl& b) {
  return a.scheme() == b.scheme() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
         a.port(443) == b.port(443);
}

}  // namespace

BridgePolicy::BridgePolicy(AppConfig config, bool allowInvitePages, int securePort)
    : config_(std::move(config)), allowInvitePages_(allowInvitePages), securePort_(securePort) {}

bool BridgePolicy::trusted(const QUrl& uri) const {
  if (!uri.isValid() || uri.scheme() != QLatin1String("https") || !uri.userInfo().isEmpty() ||
      uri.port(443) != securePort_) {
    return false;
  }
  const QString host = uri.host();
  if (host.compare(assetStorageHost(), Qt::CaseInsensitive) == 0) {
    // "%" is refused outright: an encoded "/" or "." could step out of the prefix later.
    if (!allowInvitePages_ || uri.path(QUrl::FullyEncoded).contains(QLatin1Char('%'))) return false;
    // Dot segments are resolved before the prefix test, so "/velmora/h5/invite/../x" is compared
    // as "/velmora/h5/x" and refused.
    const QString path = uri.adjusted(QUrl::NormalizePathSegments).path();
    return path.startsWith(QLatin1String("/velmora/h5/invite/"));
  }
  for (const auto& direct : config_.directHosts) {
    if (host.compare(direct, Qt::CaseInsensitive) == 0) return true;
  }
  // The whole path must match here, not a prefix. API origins are accepted for this one path only,
  // unless they are also direct hosts.
  if (uri.path(QUrl::FullyEncoded) == QLatin1String("/api/redirect/activity/invite")) {
    for (const auto& origin : config_.apiOrigins) {
      if (sameOrigin(uri, QUrl(origin))) return true;
    }
  }
  return false;
}

bool activityUriConfigured(const QUrl& uri) {
  return uri.isValid() && uri.scheme() == QLatin1String("https") && !uri.authority().isEmpty();
}

}  // namespace velmora
