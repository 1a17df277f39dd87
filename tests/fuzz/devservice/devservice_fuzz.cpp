// Input layout: byte 0 picks the method, byte 1 the path (or a raw path up to the first
// newline when it is past the table), byte 2 holds flags (bit 0: sign, bit 1: send the token,
// bit 2: stale timestamp, bit 3: code-style path pick), then "query\0body".
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol.h"
#include "seed.h"
#include "service.h"

using namespace velmora::devservice;

namespace {

// Turns fuzz bytes into one HTTP request and hands it straight to an in-process service, with no
// socket between. A single World lives for the whole process, so accounts, database rows and the
// cached token carry over from one input to the next, and a finding may depend on earlier inputs.
// The clock is fixed, which keeps signatures and time checks repeatable. A response fails the run
// when its status is 500 or more, or when it claims to be JSON but is not an object with errCode
// or code.
constexpr const char* kKey = "fuzz-key";
constexpr const char* kSecret = "0123456789abcdef";
// Serves both as the service's clock and as the base of request timestamps, so a signed request
// that is not stale has an age of zero.
constexpr std::int64_t kNow = 1'750'000'000'000;

// Byte 1 indexes this table: 0 is /api/ping, 50 is "/", and 51 to 255 select a raw path. Inserting
// or reordering entries changes what saved inputs mean, while appending takes values away from the
// raw range. The agreement entry repeats the value of kKey and has to follow it.
const std::vector<std::string> kPaths = {"/api/ping",
                                         "/api/yk_login",
                                         "/api/login_pwd",
                                         "/api/login_code",
                                         "/api/register_code",
                                         "/api/send_code",
                                         "/api/yk_bind",
                                         "/api/forget_pwd",
                                         "/api/reset_pwd",
                                         "/api/login_out",
                                         "/api/revoke_account",
                                         "/api/report_device",
                                         "/api/get_userinfo",
                                         "/api/update_version",
                                         "/api/region_list",
                                         "/api/node_list",
                                         "/api/auto_node_list",
                                         "/api/vip_types",
                                         "/api/pay_channels",
                                         "/api/pay_client",
                                         "/api/order_query",
                                         "/api/order_list",
                                         "/api/home_notice",
                                         "/api/float_ball",
                                         "/api/feedback_list",
                                         "/api/feedback_commit",
                                         "/api/bulletin_list",
                                         "/api/bulletin_unread_count",
                                         "/api/bulletin_read",
                                         "/api/device_list",
                                         "/api/device_rule",
                                         "/api/revoke_device",
                                         "/api/product_config",
                                         "/api/free_member_claim_status",
                                         "/api/free_member_claim",
                                         "/api/checkin_status",
                                         "/api/checkin_bonus",
                                         "/api/lottery_info",
                                         "/api/lottery_records",
                                         "/api/lottery_claim",
                                         "/api/invite_info",
                                         "/api/reward_list",
                                         "/api/agreement/user-agreement/fuzz-key",
                                         "/api/redirect/quick-start",
                                         "/api/redirect/activity/invite",
                                         "/api/redirect/customer-service",
                                         "/dev/pay/DEV17500000001234567",
                                         "/cdn-cgi/trace",
                                         "/generate_204",
                                         "/rule-set/country/geoip-cn.srs",
                                         "/"};

struct World {
  // Declared before the service, which is built from db and log, so both are destroyed after it.
  Db db{":memory:"};
  Logger log;
  std::unique_ptr<Service> service;
  // Session token shared by successive inputs; empty means the next request that wants one signs
  // in first.
  std::string token;

  World() {
    log.setStderr(false);
    ServiceConfig config;
    config.appKey = kKey;
    config.apiSecret = kSecret;
    config.publicOrigin = "https://127.0.0.1:8443";
    config.passwordIterations = 1;
    config.nowMs = [] { return kNow; };
    // The seed is parsed with the same origin as the config, so the two agree on the service's
    // address.
    service = std::make_unique<Service>(config, parseSeed(builtinSeedText(), config.publicOrigin),
                                        db, log);
  }

  HttpRequest request(const std::string& method, const std::string& path, bool sign, bool withToken,
                      bool stale) {
    HttpRequest r;
    r.method = method;
    r.path = path;
    if (sign) {
      // Stale means ten minutes back: 1750000000000 - 600000 = 1749999400000. The signature is
      // computed over this same value, so a stale request is still correctly signed and differs in
      // age alone.
      const std::string ts = std::to_string(stale ? kNow - 10 * 60 * 1000 : kNow);
      // This assignment replaces the whole header map, so it has to come before Authorization is
      // added below.
      r.headers = {{"X-App-Key", kKey},
                   {"X-App-Platform", "linux"},
                   {"X-App-Device-Id", "fuzz-device"},
                   {"X-App-Ts", ts},
                   {"X-App-Sg", requestSignature(kKey, "fuzz-device", "linux", ts, kSecret)}};
    }
    // Independent of signing: with flags 2 the request carries a token but none of the X-App
    // headers.
    if (withToken) {
      if (token.empty()) {
        // Sign in (again) as the guest of this device; a fuzz input may have signed it out.
        const HttpResponse login =
            service->handle(request("GET", "/api/yk_login", true, false, false));
        // The nested request asks for no token, so the recursion stops after one level. A login
        // answer without a token string throws here, which ends the fuzz run as a failure.
        token = Json::parse(login.body)["data"]["token"].get<std::string>();
      }
      r.headers["Authorization"] = "Bearer " + token;
    }
    return r;
  }
};

// Splits on & and then on the first =, without percent-decoding. "a=1&b&a=2" yields a=1, b with an
// empty value and a second a=2, since the multimap keeps duplicates; "k=x=y" gives k the value
// "x=y". An empty piece between two & becomes an empty name, but a trailing & adds nothing.
void parseQuery(const std::string& text, std::multimap<std::string, std::string>& out) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t amp = text.find('&', pos);
    if (amp == std::string::npos) amp = text.size();
    const std::string pair = text.substr(pos, amp - pos);
    const std::size_t eq = pair.find('=');
    out.emplace(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
    pos = amp + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  // Three bytes are the fixed header; what follows may be empty.
  if (size < 3) return 0;
  static const char* kMethods[] = {"GET", "POST", "PUT", "DELETE"};
  const std::string method = kMethods[data[0] % 4];
  const std::uint8_t flags = data[2];
  std::string rest(reinterpret_cast<const char*>(data + 3), size - 3);
  std::string path;
  if (data[1] < kPaths.size()) {
    path = kPaths[data[1]];
  } else {
    // Without a newline the whole remainder becomes the path, leaving query and body empty.
    const std::size_t nl = rest.find('\n');
    path = rest.substr(0, nl);
    rest = nl == std::string::npos ? std::string() : rest.substr(nl + 1);
  }
  // The masks convert to bool, so flags 3 means signed with a token. Bit 2 has no effect unless
  // bit 0 is set, because the timestamp is sent only when signing.
  HttpRequest req = world.request(method, path, flags & 1, flags & 2, flags & 4);
  // Searched after the raw path is cut off, so a NUL before the newline belongs to the path. The
  // first NUL left ends the query; later ones stay in the body.
  const std::size_t zero = rest.find('\0');
  parseQuery(rest.substr(0, zero), req.query);
  req.body = zero == std::string::npos ? std::string() : rest.substr(zero + 1);
  // Inverted: bit 3 clear marks the request secure, bit 3 set marks it insecure.
  req.secure = (flags & 8) == 0;

  const HttpResponse res = world.service->handle(req);
  if (res.status >= 500) __builtin_trap();  // a crash in disguise
  // A prefix match, so a charset suffix is accepted. Parsing runs with exceptions off, and
  // malformed text gives a discarded value that fails the object test below.
  if (res.contentType.rfind("application/json", 0) == 0) {
    const Json env = Json::parse(res.body, nullptr, false);
    if (!env.is_object() || !(env.contains("errCode") || env.contains("code"))) __builtin_trap();
    // Sign-out and deletion end the fuzz session; the next input signs in afresh.
    if (path == "/api/login_out" || path == "/api/revoke_account" || path == "/api/reset_pwd" ||
        path == "/api/revoke_device") {
      world.token.clear();
    }
  }
  return 0;
}
