/*
 * Turns raw connection figures into display text; the QML-facing methods only sort out absent or
 * unusable input and then call the free functions.
 */
#include "features/connection/connection_format.h"

#include <algorithm>
#include <cmath>

namespace velmora {

QString formatRate(std::optional<qint64> bytesPerSecond) {
  if (!bytesPerSecond) return QStringLiteral("—");
  const qint64 value = std::max<qint64>(0, *bytesPerSecond);
  if (value < 1024) return QString::number(value) + QStringLiteral(" B/s");
  // From exactly 1048576 (1024 * 1024) on the unit is MB: 1572864 gives "1.5 MB/s", 1536 gives
  // "1.5 KB/s".
  if (value > 1048575) {
    return QString::number(double(value) / 1048576.0, 'f', 1) + QStringLiteral(" MB/s");
  }
  return QString::number(double(value) / 1024.0, 'f', 1) + QStringLiteral(" KB/s");
}

QString formatDuration(qint64 milliseconds) {
  // Whole seconds, rounded down: 3725999 ms is 3725 s, shown as "01:02:05".
  const qint64 seconds = std::max<qint64>(0, milliseconds) / 1000;
  const auto two = [](qint64 n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); };
  return two(seconds / 3600) + QLatin1Char(':') + two(seconds / 60 % 60) + QLatin1Char(':') +
         two(seconds % 60);
}

QString ConnectionFormat::rate(const QVariant& bytesPerSecond) const {
  if (!bytesPerSecond.isValid() || bytesPerSecond.isNull()) return formatRate(std::nullopt);
  bool ok = false;
  const double value = bytesPerSecond.toDouble(&ok);
  // NaN and infinity have no integer value to convert to, so they count as unknown.
  if (!ok || !std::isfinite(value)) return formatRate(std::nullopt);
  return formatRate(qint64(std::floor(value)));
}

QString ConnectionFormat::duration(double milliseconds) const {
  return formatDuration(qint64(milliseconds));
}

}  // namespace velmora
