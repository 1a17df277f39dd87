// Shared helpers of the bridge records: strict JSON field readers, text forms and hashing.
#pragma once

#include <QHashFunctions>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "qx_singbox_plugin/singbox/model/enums.h"
#include "qx_singbox_plugin/singbox/model/format_error.h"

namespace velmora::singbox::detail {

using Json = nlohmann::ordered_json;

// Decodes `text` as UTF-8; JSON texts arrive as std::string and the records hold QString.
inline QString qs(const std::string& text) { return QString::fromStdString(text); }

// Never returns, so callers may use the checked value straight after the call. For key "mtu" and
// "a number" the message is: field "mtu": expected a number. Both arguments go into one `arg`
// call, so a "%2" inside a key is not replaced again.
[[noreturn]] inline void fail(const std::string& key, const char* expected) {
  throw FormatError(
      QStringLiteral("field \"%1\": expected %2").arg(qs(key), QLatin1String(expected)));
}

// The readers below go through this lookup, so a missing key and a non-object parent are reported
// here. A key that is present with JSON null passes and is then rejected by the caller's type
// check. The result refers into `object`, which must outlive it.
inline const Json& requireKey(const Json& object, const std::string& key) {
  if (!object.is_object()) throw FormatError(QStringLiteral("expected a JSON object"));
  const auto it = object.find(key);
  if (it == object.end()) fail(key, "a value (missing)");
  return *it;
}

// Returns the nested value itself, not a copy. Checking here lets the error name the key, where a
// nested reader could only say that it expected a JSON object.
inline const Json& requireObject(const Json& object, const std::string& key) {
  const Json& value = requireKey(object, key);
  if (!value.is_object()) fail(key, "an object");
  return value;
}

inline QString requireString(const Json& object, const std::string& key) {
  const Json& value = requireKey(object, key);
  if (!value.is_string()) fail(key, "a text");
  return qs(value.get<std::string>());
}

inline bool requireBool(const Json& object, const std::string& key) {
  const Json& value = requireKey(object, key);
  if (!value.is_boolean()) fail(key, "a boolean");
  return value.get<bool>();
}

// Any JSON number, truncated toward zero. Values that do not fit the target type fail instead of
// wrapping (a float cast out of range is undefined behaviour).
template <typename Int>
Int numberAs(const Json& value, const std::string& key) {
  static_assert(std::is_integral_v<Int>);
  constexpr auto lo = std::numeric_limits<Int>::min();
  constexpr auto hi = std::numeric_limits<Int>::max();
  // Must come before the signed test: `is_number_integer` is also true for unsigned values, and
  // reading a huge one as int64 would wrap. For a 32-bit `Int`, 3000000000 is above 2147483647 and
  // fails here.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(hi)) fail(key, "a number in range");
    return static_cast<Int>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < static_cast<std::int64_t>(lo) || v > static_cast<std::int64_t>(hi)) {
      fail(key, "a number in range");
    }
    return static_cast<Int>(v);
  }
  // Truncation comes before the range check, so for a 32-bit int 2147483647.9 becomes 2147483647
  // and passes, while 2147483648.0 fails. 5.9 gives 5 and -5.9 gives -5.
  if (value.is_number_float()) {
    const double v = std::trunc(value.get<double>());
    // hi + 1 is a power of two, exactly representable, so the upper bound is exact.
    if (!std::isfinite(v) || v < static_cast<double>(lo) || v >= static_cast<double>(hi) + 1.0) {
      fail(key, "a number in range");
    }
    return static_cast<Int>(v);
  }
  fail(key, "a number");
}

template <typename Int>
Int requireInt(const Json& object, const std::string& key) {
  return numberAs<Int>(requireKey(object, key), key);
}

// Tells two failures apart: a value that is not a text, and a text `fromWireName` does not know.
// The second message quotes the text that was found.
template <typename E>
E requireEnum(const Json& object, const std::string& key) {
  const Json& value = requireKey(object, key);
  if (!value.is_string()) fail(key, "a text");
  const auto parsed = fromWireName<E>(value.get<std::string>());
  if (!parsed) {
    throw FormatError(QStringLiteral("field \"%1\": unknown value \"%2\"")
                          .arg(qs(key), qs(value.get<std::string>())));
  }
  return *parsed;
}

inline std::string wire(std::string_view text) { return std::string(text); }

// ---- text forms ----

inline QString textOf(const QString& v) { return v; }
// As a non-template this wins over the integral template below, which would also accept bool and
// print 1 or 0.
inline QString textOf(bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); }
template <typename T>
requires std::is_integral_v<T> QString textOf(T v) { return QString::number(v); }
template <typename E>
requires std::is_enum_v<E> QString textOf(E v) { return enumText(v); }
// Durations read like "0:10:00.000000" (hours:minutes:seconds.microseconds).
inline QString textOf(std::chrono::milliseconds v) {
  // Worked in microseconds on the absolute value, with the sign put in front: 90500 ms gives
  // "0:01:30.500000" and -1500 ms gives "-0:00:01.500000". Hours are not wrapped at 24, so 25
  // hours reads "25:00:00.000000".
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(v).count();
  const bool negative = us < 0;
  const auto a = negative ? -us : us;
  const auto hours = a / 3600000000LL;
  const auto minutes = (a / 60000000LL) % 60;
  const auto seconds = (a / 1000000LL) % 60;
  const auto micros = a % 1000000LL;
  return QStringLiteral("%1%2:%3:%4.%5")
      .arg(negative ? QStringLiteral("-") : QString())
      .arg(hours)
      .arg(minutes, 2, 10, QLatin1Char('0'))
      .arg(seconds, 2, 10, QLatin1Char('0'))
      .arg(micros, 6, 10, QLatin1Char('0'));
}
// Picks up types that have their own `toString`, which is how records and ranges nest inside other
// records.
template <typename T>
requires requires(const T& t) { t.toString(); }
QString textOf(const T& v) { return v.toString(); }
template <typename T>
QString textOf(const std::optional<T>& v) {
  return v ? textOf(*v) : QStringLiteral("null");
}
// Items go through `textOf` again, in order; an empty list gives "[]".
template <typename T>
QString textOf(const std::vector<T>& v) {
  QStringList parts;
  for (const auto& item : v) parts << textOf(item);
  return u'[' + parts.join(QStringLiteral(", ")) + u']';
}

// "Name(field: value, ...)".
class RecordText {
 public:
  explicit RecordText(QLatin1String name) : _text(name) { _text += u'('; }
  template <typename T>
  RecordText& field(QLatin1String name, const T& value) {
    // The separator goes before each field but the first, so no trailing comma has to be removed.
    if (_any) _text += QStringLiteral(", ");
    _any = true;
    _text += name;
    _text += QStringLiteral(": ");
    _text += textOf(value);
    return *this;
  }
  // Adds the closing bracket to a copy and leaves `_text` open.
  QString str() const { return _text + u')'; }

 private:
  QString _text;
  bool _any = false;
};

// ---- hashing ----

inline size_t hashOf(const QString& v, size_t seed) { return ::qHash(v, seed); }
// Keeps bool away from the integral template, as with `textOf`.
inline size_t hashOf(bool v, size_t seed) { return ::qHash(v, seed); }
template <typename T>
requires std::is_integral_v<T> size_t hashOf(T v, size_t seed) { return ::qHash(v, seed); }
template <typename E>
requires std::is_enum_v<E> size_t hashOf(E v, size_t seed) {
  return ::qHash(static_cast<std::underlying_type_t<E>>(v), seed);
}
inline size_t hashOf(std::chrono::milliseconds v, size_t seed) {
  return ::qHash(static_cast<qint64>(v.count()), seed);
}
template <typename T>
requires requires(const T& t, size_t s) { t.hash(s); }
size_t hashOf(const T& v, size_t seed) { return v.hash(seed); }
// A present value is hashed with a changed seed; otherwise a present 0 would hash just like an
// absent value.
template <typename T>
size_t hashOf(const std::optional<T>& v, size_t seed) {
  return v ? hashOf(*v, seed ^ 0x9e3779b9U) : ::qHash(0, seed);
}
// Starts from the size and feeds each result in as the next seed, so both length and order count.
template <typename T>
size_t hashOf(const std::vector<T>& v, size_t seed) {
  size_t h = ::qHash(v.size(), seed);
  for (const auto& item : v) h = hashOf(item, h);
  return h;
}

// Runs left to right, each field's hash seeding the next, so the argument order matters. With seed
// 0 the first field is hashed with seed 17. The arithmetic is unsigned and may wrap.
template <typename... Fields>
size_t hashFields(size_t seed, const Fields&... fields) {
  size_t h = seed;
  ((h = hashOf(fields, h * 31 + 17)), ...);
  return h;
}

}  // namespace velmora::singbox::detail
