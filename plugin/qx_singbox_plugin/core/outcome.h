#pragma once

#include <QString>

namespace velmora::singbox {

// Result of a core operation: success, or the core's error text. The library answers with a text
// in which empty means success, so a failure always carries a non-empty text.
class Outcome {
 public:
  static Outcome success() { return Outcome(); }
  static Outcome failure(QString error) {
    return Outcome(error.isEmpty() ? QStringLiteral("unknown error") : std::move(error));
  }
  // The library's result convention: the empty text is success.
  static Outcome fromResult(QString result) { return Outcome(std::move(result)); }

  bool ok() const { return _error.isEmpty(); }
  explicit operator bool() const { return ok(); }
  // Empty on success.
  const QString& error() const { return _error; }

  bool operator==(const Outcome&) const = default;

 private:
  Outcome() = default;
  explicit Outcome(QString error) : _error(std::move(error)) {}

  QString _error;
};

}  // namespace velmora::singbox
