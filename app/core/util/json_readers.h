#pragma once

// Readers for the service's loosely typed answers. Every record reader goes through these.

#include <QtCore/QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

namespace velmora {

using Json = nlohmann::ordered_json;

// An object becomes a copy of itself; anything else an empty object.
Json asMap(const Json& value);
// An array becomes its entries, each read with asMap; anything else an empty list.
std::vector<Json> asList(const Json& value);
// The value written out as text, parsed as a decimal integer; 0 when that fails.
qint64 asInt(const Json& value);
// True only for true, 1 and "1".
bool asBool(const Json& value);

// The value written out as text: texts as they are, numbers in decimal, null as "null".
QString writtenAsText(const Json& value);
// The member of an object written out as text; empty when the member is absent or null.
QString text(const Json& map, std::string_view key);
// As text, trimmed.
QString field(const Json& map, std::string_view key);
// The value's text form parsed as a decimal integer, or none.
std::optional<qint64> integer(const Json& value);
// The member of an object, or null when absent (or when map is not an object).
const Json& member(const Json& map, std::string_view key);

// Conversions at the Qt boundary.
inline std::string toStd(const QString& s) { return s.toStdString(); }
inline QString fromStd(const std::string& s) { return QString::fromStdString(s); }

}  // namespace velmora
