#pragma once

// Texts of the connection figures: transfer rates and the time since the tunnel came up.

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariant>
#include <optional>

namespace velmora {

// Bytes per second as "1023 B/s", "1.0 KB/s" or "1.0 MB/s"; "—" when unknown. Negative counts
// as 0.
QString formatRate(std::optional<qint64> bytesPerSecond);

// "HH:MM:SS", each part at least two digits; hours keep growing past a day.
QString formatDuration(qint64 milliseconds);

// The same helpers for QML; an undefined or null value is absent.
class ConnectionFormat : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  Q_INVOKABLE QString rate(const QVariant& bytesPerSecond) const;
  Q_INVOKABLE QString duration(double milliseconds) const;
};

}  // namespace velmora
