/*
 * Reads the service's answer envelope, converts encrypted data and computes the request signature.
 * decode() undoes base64, then AES-128-CBC, then checks the UTF-8 before parsing JSON; a failure
 * in the first three steps throws responseDecodeError, whereas encode() reports failure by an
 * empty result.
 */
#include "core/network/api_codec.h"

#include <openssl/evp.h>
#include <QtCore/QCryptographicHash>
#include <QtCore/QStringDecoder>
#include <memory>

#include "core/models/api_failure.h"

namespace velmora {

std::optional<ApiEnvelope> ApiEnvelope::read(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  ApiEnvelope e;
  // The presence of errCode settles the style, even when it is null: {"errCode": null, "code": 0}
  // gives no envelope.
  e.style = body.contains("errCode") ? Style::errCode : Style::code;
  const Json& code = member(body, e.style == Style::errCode ? "errCode" : "code");
  if (code.is_null()) return std::nullopt;
  const auto parsed = integer(code);
  if (!parsed) return std::nullopt;
  e.code = *parsed;
  e.message = member(body, e.style == Style::errCode ? "msg" : "message");
  e.data = member(body, "data");
  return e;
}

namespace {
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::optional<QByteArray> aes128Cbc(const QByteArray& input, const QByteArray& key, bool encrypt) {
  if (key.size() != 16) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  const auto* k = reinterpret_cast<const unsigned char*>(key.constData());
  // The same 16 bytes serve as key and initialisation vector, so the size check covers both.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, k, encrypt ? 1 : 0) != 1) {
    return std::nullopt;
  }
  // Padding adds 1 to 16 bytes when encrypting: 20 bytes become 32, and 16 also become 32.
  QByteArray out(input.size() + 16, Qt::Uninitialized);
  int len = 0;
  int total = 0;
  if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                       reinterpret_cast<const unsigned char*>(input.constData()),
                       static_cast<int>(input.size())) != 1) {
    return std::nullopt;
  }
  total = len;
  // Writes the last block behind the bytes already produced; when decrypting, it fails on bad
  // padding.
  if (EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + total, &len) !=
      1) {
    return std::nullopt;
  }
  total += len;
  out.truncate(total);
  return out;
}
}  // namespace

Json ApiCodec::decode(const Json& data, const QByteArray& secret) {
  if (!data.is_string()) return data;
  const std::string& s = data.get_ref<const std::string&>();
  if (s.empty()) return data;
  const auto b64 = QByteArray::fromBase64Encoding(QByteArray::fromStdString(s),
                                                  QByteArray::AbortOnBase64DecodingErrors);
  if (!b64) throw failures::responseDecodeError();
  const auto plain = aes128Cbc(*b64, secret, false);
  if (!plain) throw failures::responseDecodeError();
  // Strict UTF-8: a wrong key must not turn into replacement characters.
  QString text;
  {
    auto toUtf16 = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The conversion runs during this assignment, so hasError() can only be asked afterwards.
    // Being stateless, the decoder also counts a sequence cut off at the end as an error.
    text = toUtf16(*plain);
    if (toUtf16.hasError()) throw failures::responseDecodeError();
  }
  const std::string utf8 = plain->toStdString();
  Json parsed = Json::parse(utf8, nullptr, false);
  // Plain text that is no JSON becomes a JSON string: hello stays text, while 123 has parsed as a
  // number.
  if (parsed.is_discarded()) return Json(text.toStdString());
  return parsed;
}

QByteArray ApiCodec::encode(const QByteArray& plain, const QByteArray& secret) {
  const auto c = aes128Cbc(plain, secret, true);
  // Padding makes every successful result non-empty, so an empty one always means failure.
  return c ? c->toBase64() : QByteArray();
}

QString requestSignature(const QString& appKey, const QString& deviceId, const QString& platform,
                         const QString& timestamp, const QString& secret) {
  // The parts are joined without separators, so their order determines the digest, which is
  // returned as 32 lowercase hex digits.
  const QByteArray input = (appKey + deviceId + platform + timestamp + secret).toUtf8();
  return QString::fromLatin1(QCryptographicHash::hash(input, QCryptographicHash::Md5).toHex());
}

}  // namespace velmora
