#pragma once

#include <QString>

#include <stdexcept>

namespace velmora::singbox {

// Thrown by the bridge where it cannot answer with an Outcome: the library or one of its symbols
// is missing, a report client could not be started, or the service was initialised twice.
class CoreError : public std::runtime_error {
 public:
  explicit CoreError(const QString& message)
      : std::runtime_error(message.toStdString()), _message(message) {}
  const QString& message() const { return _message; }

 private:
  QString _message;
};

}  // namespace velmora::singbox
