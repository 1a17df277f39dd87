#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::devservice {

using Json = nlohmann::ordered_json;

// Two answer styles: {"errCode", "msg", "data"} (success 0) and {"code", "message", "data"}
// (success 200). Code 3 in the errCode style tells the client its token is dead.
enum class EnvelopeStyle { ErrCode, Code };

inline constexpr int kOk = -1;  // "the success code of the style"

Json makeEnvelope(EnvelopeStyle style, int code, std::string_view message, Json data);

// JSON text of a value; invalid UTF-8 that came in through headers or paths is replaced
// rather than failing the whole answer.
std::string jsonText(const Json& value);

// Service error codes. Anything thrown as ApiError becomes an envelope.
namespace err {
inline constexpr int kSessionDead = 3;
inline constexpr int kBadAppKey = 1001;
inline constexpr int kBadTimestamp = 1002;
inline constexpr int kBadSignature = 1003;
inline constexpr int kUnknownPath = 1004;
inline constexpr int kBadRequest = 1005;
inline constexpr int kTooLarge = 1006;
inline constexpr int kMethod = 1007;
inline constexpr int kInternal = 1500;
inline constexpr int kWrongCredentials = 2001;
inline constexpr int kEmailTaken = 2002;
inline constexpr int kBadCode = 2003;
inline constexpr int kCodeTooSoon = 2004;
inline constexpr int kBadEmail = 2005;
inline constexpr int kWeakPassword = 2006;
inline constexpr int kNoAccount = 2007;
inline constexpr int kNotGuest = 2008;
inline constexpr int kGuestNotAllowed = 2009;
inline constexpr int kPasswordMismatch = 2010;
inline constexpr int kNotFound = 3004;
inline constexpr int kAlreadyDone = 3101;
inline constexpr int kNoMembership = 40041;
inline constexpr int kMembershipExpired = 40042;
inline constexpr int kLevelTooLow = 40043;
inline constexpr int kPlanNotAllowed = 40044;
inline constexpr int kTrialNotAllowed = 40045;
}  // namespace err

struct ApiError {
  int code;
  int httpStatus;
  std::string message;
};

// The request signature: MD5 hex of appKey, device id, platform, timestamp (ms) and secret.
std::string requestSignature(std::string_view appKey, std::string_view deviceId,
                             std::string_view platform, std::string_view timestamp,
                             std::string_view secret);

struct SignedHeaders {
  std::string appKey;
  std::string deviceId;
  std::string platform;
  std::string timestamp;
  std::string signature;
};

inline constexpr std::int64_t kSignatureWindowMs = 5 * 60 * 1000;

// nullopt when the headers carry the right key, a timestamp within the window and the matching
// signature; otherwise the refusal to answer.
std::optional<ApiError> checkSignature(const SignedHeaders& headers, std::string_view appKey,
                                       std::string_view secret, std::int64_t nowMs);

// The customer-service link signature: MD5 hex of uid, ts (seconds) and secret.
std::string customerServiceSign(std::string_view uid, std::string_view ts, std::string_view secret);

// E-mail codes: one per 60 s per address, valid 10 minutes, at most 5 wrong guesses.
struct StoredCode {
  std::string codeHash;
  std::int64_t sentAtMs = 0;
  std::int64_t expiresAtMs = 0;
  int failedAttempts = 0;
};

inline constexpr std::int64_t kCodeCooldownMs = 60 * 1000;
inline constexpr std::int64_t kCodeLifetimeMs = 10 * 60 * 1000;
inline constexpr int kCodeMaxFailures = 5;

// Milliseconds until a new code may be sent to an address; 0 when it may be sent now.
std::int64_t codeCooldownLeftMs(const std::optional<StoredCode>& last, std::int64_t nowMs);

enum class CodeVerdict { Accepted, Missing, Expired, Wrong, Exhausted };
CodeVerdict checkCode(const std::optional<StoredCode>& stored, std::string_view email,
                      std::string_view givenCode, std::int64_t nowMs);
std::string hashCode(std::string_view email, std::string_view code);

// Numeric dot-separated version comparison ("1.10.0" > "1.9"); non-digits end a part.
int compareVersions(std::string_view a, std::string_view b);

// Lower-cased, trimmed address when it looks like an e-mail address, else nullopt.
std::optional<std::string> normaliseEmail(std::string_view text);

std::string trim(std::string_view text);
// Number of Unicode code points of UTF-8 text (invalid bytes count one each).
std::size_t utf8Length(std::string_view text);

}  // namespace velmora::devservice
