#pragma once

// Pure logic of the extras pages: the signed support link, the invitation link, and how an
// order's time, price and status read. Tested directly; the view models only call these.

#include <QtCore/QDateTime>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <optional>

#include "core/config/app_config.h"
#include "core/util/graph.h"
#include "core/util/json_readers.h"
#include "core/web/public_pages.h"

namespace velmora {

// The support chat's address: "/api/redirect/customer-service" on origin with uid, ts (seconds),
// sign = MD5 hex of uid + ts + secret, and lang. Fails with linkNotConfigured (-4) without a
// secure origin or a uid.
QUrl customerServiceUri(const QString& localeTag, const std::optional<QString>& origin,
                        const QString& uid, const QString& apiSecret, qint64 nowSeconds);

// The invitation activity's address on origin. Fails with networkUnavailable (-1) without an
// origin and with untrustedPage (403) unless it is https on the secure web port (443 outside
// development builds) without user-info.
QUrl inviteActivityUrl(const AppConfig& config, const std::optional<QString>& origin,
                       const QString& languageTag, int securePort = secureWebPort());

// The service client's origin once it has probed them (none when no origin answered). Discarded
// when unwatched; recomputed at every session and client change.
extern const Async<std::optional<QString>> inviteOriginProvider;

// An order's purchase time: seconds below 1e11, milliseconds above (UTC), or ISO 8601; shown in
// local time. "—" for an empty text; an unreadable text as it stands. 0 is the epoch.
QString orderTime(const Json& value);

enum class OrderStatus { pending, paid, canceled, unknown };
OrderStatus orderStatus(const Json& value);
QString orderStatusKey(OrderStatus status);

}  // namespace velmora
