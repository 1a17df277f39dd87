#pragma once

#include <QString>

#include <stdexcept>

namespace velmora::singbox {

// A record could not be read from its JSON form, or a text could not be parsed.
class FormatError : public std::runtime_error {
 public:
  explicit FormatError(const QString& message)
      : std::runtime_error(message.toStdString()), _message(message) {}
  const QString& message() const { return _message; }

 private:
  QString _message;
};

}  // namespace velmora::singbox
