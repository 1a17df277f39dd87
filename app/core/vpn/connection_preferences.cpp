/*
 * Turns a Line into JSON text and back, and keeps it with the connection start and routing mode as
 * three separate entries of the preference store. Saves go through write(), which absorbs
 * exceptions, and reads absorb their own, so callers see a missing, damaged or failing entry alike
 * as none or false. RoutingModeController sits on top: it takes its first value from readGlobal()
 * and passes each change back through saveGlobal().
 */
#include "core/vpn/connection_preferences.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QUrl>
#include <cstdint>
#include <exception>

#include "core/storage/preferences.h"
#include "core/util/clock.h"

Q_LOGGING_CATEGORY(lcVpnPrefs, "velmora.tunnel")

namespace velmora {

Json lineToStoredJson(const Line& line) {
  Json j = Json::object();
  j["id"] = toStd(line.id);
  j["name"] = toStd(line.name);
  j["country"] = toStd(line.country);
  j["iso"] = toStd(line.iso);
  j["group"] = line.group;
  return j;
}

std::optional<Line> lineFromStoredJson(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  const Json& id = member(v, "id");
  const Json& name = member(v, "name");
  const Json& country = member(v, "country");
  const Json& iso = member(v, "iso");
  const Json& group = member(v, "group");
  if (!id.is_string() || !name.is_string() || !country.is_string() || !iso.is_string() ||
      !group.is_number_integer()) {
    return std::nullopt;
  }
  Line line;
  line.id = fromStd(id.get<std::string>());
  // Only the test trims: an id of spaces is refused, while one with spaces around other text is
  // kept exactly as stored.
  if (line.id.trimmed().isEmpty()) return std::nullopt;
  line.name = fromStd(name.get<std::string>());
  line.country = fromStd(country.get<std::string>());
  line.iso = fromStd(iso.get<std::string>());
  // A stored group beyond 64 bits is not a level we ever wrote.
  if (group.is_number_unsigned() && group.get<quint64>() > quint64(INT64_MAX)) return std::nullopt;
  // The check above lets 9223372036854775807 through and refuses 9223372036854775808, which would
  // turn negative in this conversion.
  line.group = group.get<qint64>();
  return line;
}

ConnectionPreferences::ConnectionPreferences(std::shared_ptr<Preferences> prefs,
                                             const QString& storageNamespace,
                                             const QString& accountId, std::shared_ptr<Clock> clock)
    : prefs_(std::move(prefs)), clock_(std::move(clock)) {
  // Encoded as a URI component: everything but letters, digits and -_.!~*'() is escaped.
  const QByteArray encoded = QUrl::toPercentEncoding(accountId, QByteArrayLiteral("!*'()"));
  prefix_ = storageNamespace + QStringLiteral(".vpn.") + QString::fromLatin1(encoded);
}

// Only what runs inside fn is covered by the handlers; keys and JSON text are prepared before the
// call.
template <class Fn>
void ConnectionPreferences::write(Fn fn) {
  try {
    fn(*prefs_);
  } catch (const std::exception& e) {
    qCDebug(lcVpnPrefs) << "preference write failed:" << e.what();
  } catch (...) {
    qCDebug(lcVpnPrefs) << "preference write failed";
  }
}

std::optional<Line> ConnectionPreferences::readLine() const {
  try {
    const auto stored = prefs_->getString(lineKey());
    if (!stored) return std::nullopt;
    // With exceptions off, malformed text parses to a discarded value. That is not an object, so
    // lineFromStoredJson turns it into none.
    const Json decoded = Json::parse(toStd(*stored), nullptr, /*allow_exceptions=*/false);
    return lineFromStoredJson(decoded);
  } catch (...) {
    return std::nullopt;
  }
}

void ConnectionPreferences::saveLine(const std::optional<Line>& line) {
  const QString key = lineKey();
  if (!line) {
    write([&](Preferences& p) { p.remove(key); });
    return;
  }
  const QString textForm = fromStd(lineToStoredJson(*line).dump());
  write([&](Preferences& p) { p.setString(key, textForm); });
}

std::optional<QDateTime> ConnectionPreferences::readConnectedAt() const {
  try {
    const auto stored = prefs_->getInt(connectedAtKey());
    // At a clock reading of 1000, a stored 1000 is accepted, while 1500, 0 and -5 read as none.
    if (!stored || *stored <= 0 || *stored > clock_->nowMs()) return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(*stored);
  } catch (...) {
    return std::nullopt;
  }
}

void ConnectionPreferences::saveConnectedAt(const std::optional<QDateTime>& time) {
  const QString key = connectedAtKey();
  if (!time) {
    write([&](Preferences& p) { p.remove(key); });
    return;
  }
  const qint64 ms = time->toMSecsSinceEpoch();
  // The comparison goes through the checked read, so an entry that is absent, not positive or in
  // the future counts as none and is overwritten.
  const auto current = readConnectedAt();
  if (current && current->toMSecsSinceEpoch() == ms) return;
  write([&](Preferences& p) { p.setInt(key, ms); });
}

bool ConnectionPreferences::readGlobal() const {
  try {
    return prefs_->getBool(globalKey()).value_or(false);
  } catch (...) {
    return false;
  }
}

void ConnectionPreferences::saveGlobal(bool value) {
  const QString key = globalKey();
  write([&](Preferences& p) { p.setBool(key, value); });
}

// The base class is initialised before the member, so prefs is still intact for readGlobal() when
// the move into prefs_ follows.
RoutingModeController::RoutingModeController(std::shared_ptr<ConnectionPreferences> prefs)
    : StateNotifier<bool>(prefs ? prefs->readGlobal() : false), prefs_(std::move(prefs)) {}

void RoutingModeController::set(bool global) {
  setState(global);
  if (prefs_) prefs_->saveGlobal(global);
}

}  // namespace velmora
