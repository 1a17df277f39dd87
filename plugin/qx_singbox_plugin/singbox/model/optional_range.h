#pragma once

#include <QString>

#include <optional>

namespace velmora::singbox {

// A range with optional bounds, written as text: "", "5", "5-10".
struct OptionalRange {
  std::optional<int> min;
  std::optional<int> max;

  // Splits at every "-": one part gives `min` (or nothing when empty), two parts give both
  // bounds. Throws FormatError "Invalid range: <text>" for more parts, and for a part that is
  // not a decimal integer.
  static OptionalRange parse(const QString& text);
  // The present bounds joined with "-".
  QString format() const;

  QString toString() const;
  size_t hash(size_t seed = 0) const;
  bool operator==(const OptionalRange&) const = default;
};

inline size_t qHash(const OptionalRange& v, size_t seed = 0) { return v.hash(seed); }

}  // namespace velmora::singbox
