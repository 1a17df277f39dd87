/*
 * Converts a range of whole numbers between its text form and two optional bounds, and throws
 * FormatError quoting the whole text when it cannot be read.
 */
#include "qx_singbox_plugin/singbox/model/optional_range.h"

#include <QStringList>

#include "qx_singbox_plugin/singbox/model/record_support.h"

namespace velmora::singbox {

namespace {

int parseBound(const QString& part, const QString& text) {
  bool ok = false;
  // Plain decimal digits only: no sign, blanks or other bases.
  const bool digits = !part.isEmpty() && std::all_of(part.begin(), part.end(), [](QChar c) {
    return c >= u'0' && c <= u'9';
  });
  // toInt clears ok when the digits exceed int, so "2147483648" is rejected like a non-digit; a
  // part that fails the digit test leaves ok false from the start.
  const int value = digits ? part.toInt(&ok, 10) : 0;
  if (!ok) throw FormatError(QStringLiteral("Invalid range: %1").arg(text));
  return value;
}

}  // namespace

OptionalRange OptionalRange::parse(const QString& text) {
  // An empty text gives no bounds, "10" sets only min, and "10-20" sets both. "-5" and "10-" split
  // into two parts with one empty, which parseBound rejects; "1-2-3" has three parts and throws
  // below.
  const QStringList parts = text.split(u'-');
  if (parts.size() == 1) {
    if (parts[0].isEmpty()) return {};
    return {parseBound(parts[0], text), std::nullopt};
  }
  if (parts.size() == 2) return {parseBound(parts[0], text), parseBound(parts[1], text)};
  throw FormatError(QStringLiteral("Invalid range: %1").arg(text));
}

QString OptionalRange::format() const {
  QStringList parts;
  if (min) parts << QString::number(*min);
  if (max) parts << QString::number(*max);
  return parts.join(u'-');
}

QString OptionalRange::toString() const {
  return detail::RecordText(QLatin1String("OptionalRange"))
      .field(QLatin1String("min"), min)
      .field(QLatin1String("max"), max)
      .str();
}

size_t OptionalRange::hash(size_t seed) const { return detail::hashFields(seed, min, max); }

}  // namespace velmora::singbox
