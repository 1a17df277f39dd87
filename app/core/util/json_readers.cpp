/*
 * Reads loosely typed JSON into Qt and C++ values, with a wrong type giving an empty or default
 * result. Member lookups go through one null-for-absent accessor, and numbers are parsed from
 * their written text, so 7 and "7" read alike.
 */
#include "core/util/json_readers.h"

namespace velmora {

Json asMap(const Json& value) { return value.is_object() ? value : Json::object(); }

std::vector<Json> asList(const Json& value) {
  std::vector<Json> out;
  if (!value.is_array()) return out;
  out.reserve(value.size());
  // Entries that are not objects become empty objects instead of being dropped, so positions and
  // count match the source: [1, {"a":2}] gives {} and {"a":2}.
  for (const auto& e : value) out.push_back(asMap(e));
  return out;
}

QString writtenAsText(const Json& value) {
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  if (value.is_null()) return QStringLiteral("null");
  return QString::fromStdString(value.dump());
}

std::optional<qint64> integer(const Json& value) {
  const QString t = writtenAsText(value).trimmed();
  if (t.isEmpty()) return std::nullopt;
  // Decimal digits with an optional sign only: "0x10", "1e3" and "7.0" are not integers.
  for (int i = 0; i < t.size(); ++i) {
    const QChar c = t.at(i);
    // isDigit() also accepts digits of other scripts, hence the ASCII bound.
    if (c.isDigit() && c.unicode() < 128) continue;
    if (i == 0 && (c == QLatin1Char('-') || c == QLatin1Char('+')) && t.size() > 1) continue;
    return std::nullopt;
  }
  bool ok = false;
  // Well-formed digits can still overflow: "9223372036854775808" clears ok and gives none.
  const qint64 v = t.toLongLong(&ok, 10);
  if (!ok) return std::nullopt;
  return v;
}

qint64 asInt(const Json& value) { return integer(value).value_or(0); }

bool asBool(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<qint64>() == 1;
  if (value.is_number_unsigned()) return value.get<quint64>() == 1;
  if (value.is_string()) return value.get<std::string>() == "1";
  return false;
}

const Json& member(const Json& map, std::string_view key) {
  // Static, so the returned reference stays valid after the call; a found member instead lives
  // only as long as map.
  static const Json none;
  if (!map.is_object()) return none;
  auto it = map.find(key);
  return it == map.end() ? none : *it;
}

QString text(const Json& map, std::string_view key) {
  const Json& v = member(map, key);
  return v.is_null() ? QString() : writtenAsText(v);
}

QString field(const Json& map, std::string_view key) { return text(map, key).trimmed(); }

}  // namespace velmora
