#pragma once

// The one failure value of the application: a signed code and a text that is either a
// localisation key or the service's own message.

#include <QtCore/QString>
#include <exception>
#include <ostream>
#include <string>

namespace velmora {

class ApiFailure : public std::exception {
 public:
  ApiFailure(int code, QString key)
      : code(code),
        key(std::move(key)),
        what_(QStringLiteral("%1 %2").arg(code).arg(this->key).toStdString()) {}

  const char* what() const noexcept override { return what_.c_str(); }

  // The service's membership refusals.
  bool membershipRequired() const { return code >= 40041 && code <= 40045; }

  bool operator==(const ApiFailure& o) const { return code == o.code && key == o.key; }

  int code;
  QString key;

 private:
  std::string what_;
};

namespace failures {
inline ApiFailure networkUnavailable() { return {-1, QStringLiteral("networkUnavailable")}; }
inline ApiFailure requestFailed() { return {-1, QStringLiteral("requestFailed")}; }
inline ApiFailure responseDecodeError() { return {-2, QStringLiteral("responseDecodeError")}; }
inline ApiFailure configurationRequired() { return {-3, QStringLiteral("configurationRequired")}; }
inline ApiFailure invalidRequest() { return {-4, QStringLiteral("invalidRequest")}; }
inline ApiFailure consentRequired() { return {-4, QStringLiteral("consentRequired")}; }
inline ApiFailure requestInProgress() { return {-4, QStringLiteral("requestInProgress")}; }
inline ApiFailure passwordChangedCleanupRetry() {
  return {-4, QStringLiteral("passwordChangedCleanupRetry")};
}
// A public page answered with a status other than 200.
inline ApiFailure documentUnavailable() { return {-4, QStringLiteral("documentUnavailable")}; }
inline ApiFailure trialUnavailable() { return {-4, QStringLiteral("trialUnavailable")}; }
// The operating system's secure storage refused to read or write the token.
inline ApiFailure secureStorageError() { return {-4, QStringLiteral("secureStorageError")}; }
inline ApiFailure sessionChanged() { return {-8, QStringLiteral("sessionChanged")}; }
inline ApiFailure sessionExpired() { return {3, QStringLiteral("sessionExpired")}; }
}  // namespace failures

// Readable failures in test output.
inline void PrintTo(const ApiFailure& f, std::ostream* os) { *os << f.what(); }

}  // namespace velmora
