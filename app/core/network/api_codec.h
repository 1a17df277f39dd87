#pragma once

// The wire pieces of the service protocol: the answer envelope, the answer cipher and the
// request signature.

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <optional>

#include "core/util/json_readers.h"

namespace velmora {

struct ApiEnvelope {
  enum class Style { errCode, code };
  Style style = Style::code;
  qint64 code = 0;
  Json message;  // "msg" or "message", null when absent
  Json data;

  // None when the value is not an object or carries no parsable code.
  static std::optional<ApiEnvelope> read(const Json& body);
  bool success() const { return code == (style == Style::errCode ? 0 : 200); }
  // Code 3 of the errCode style: the token is dead.
  bool tokenDead() const { return style == Style::errCode && code == 3; }
  QString messageText() const {
    return message.is_string() ? QString::fromStdString(message.get<std::string>()) : QString();
  }
};

namespace ApiCodec {
// Deciphers enciphered answer data (Base64 of AES-128-CBC, key and IV the 16 secret bytes).
// Non-text or empty data is returned as it stands; throws responseDecodeError.
Json decode(const Json& data, const QByteArray& secret);
// The reverse, used by tests and the development service's clients.
QByteArray encode(const QByteArray& plain, const QByteArray& secret);
}  // namespace ApiCodec

// MD5 (lower-case hex) of appKey, device id, platform, timestamp and secret, concatenated.
QString requestSignature(const QString& appKey, const QString& deviceId, const QString& platform,
                         const QString& timestamp, const QString& secret);

}  // namespace velmora
