/*
 * Checks the device service at three depths: pure functions fed fixed inputs, a RouteTable filled
 * by hand, and a whole Service driven through handle() with no socket. Time is an argument or a
 * fixed clock throughout, so window, cooldown and expiry cases can sit exactly on their boundary.
 * The InProcess fixture builds a new in-memory database, logger and service for each test; its
 * tests sign requests with the same formula that the Signature tests pin, then read the JSON
 * envelope that comes back. Most other tests walk a table of cases and print the case on failure.
 * The database test alone uses real files and threads.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <string>
#include <vector>

#include "admin.h"
#include "crypto.h"
#include "log.h"
#include "membership.h"
#include "messages.h"
#include "options.h"
#include "protocol.h"
#include "routes.h"
#include "seed.h"
#include "service.h"

using namespace velmora::devservice;

namespace {

// Exactly 16 bytes, because it also serves as AES-128 key and IV in the Cipher test and must pass
// the length check in parseOptions.
constexpr const char* kSecret = "0123456789abcdef";
// Milliseconds. Code that wants seconds gets kNow / 1000, which is 1,700,000,000.
constexpr std::int64_t kNow = 1'700'000'000'000;

// Fixed digests pin the formula itself. The other signature tests sign and check with the same
// function, so they would still pass if both sides changed together and real clients stopped
// matching.
TEST(Signature, KnownVectorMatchesTheClientFormula) {
  EXPECT_EQ(requestSignature("appkey1", "device-9", "windows", "1700000000000", kSecret),
            "d06857774b63a38613bcd938e2f713ff");
  EXPECT_EQ(customerServiceSign("100001", "1700000000", kSecret),
            "19c826a28b2ef53bac41ca170099c8d7");
}

// The expected codes also fix the order of the checks. Changing the app key or timestamp after
// signing spoils the digest too, yet those cases expect kBadAppKey and kBadTimestamp, so both must
// be tested before the digest.
TEST(Signature, WindowKeyAndDigestAreChecked) {
  // Returns headers whose digest fits their contents. The variants below alter a field afterwards
  // and keep the old digest.
  auto signedAt = [](std::int64_t ts) {
    const std::string t = std::to_string(ts);
    return SignedHeaders{"appkey1", "device-9", "windows", t,
                         requestSignature("appkey1", "device-9", "windows", t, kSecret)};
  };
  struct Case {
    const char* name;
    SignedHeaders headers;
    int code;  // 0: accepted
  };
  SignedHeaders upper = signedAt(kNow);
  for (auto& ch : upper.signature) ch = static_cast<char>(std::toupper(ch));
  SignedHeaders otherPlatform = signedAt(kNow);
  otherPlatform.platform = "linux";  // signed for windows
  SignedHeaders noDevice = signedAt(kNow);
  noDevice.deviceId.clear();
  SignedHeaders wrongKey = signedAt(kNow);
  wrongKey.appKey = "appkey2";
  SignedHeaders letters = signedAt(kNow);
  letters.timestamp = "17000000000x0";
  SignedHeaders seconds = signedAt(kNow);
  // Read as milliseconds, 1,700,000,000 lies 1,698,300,000,000 ms before kNow, so the window check
  // refuses it.
  seconds.timestamp = "1700000000";  // seconds instead of milliseconds: far outside the window
  // The window includes both ends: an age of exactly kSignatureWindowMs passes and one millisecond
  // more fails, in the past and the future alike.
  const std::vector<Case> cases = {
      {"now", signedAt(kNow), 0},
      {"five minutes old", signedAt(kNow - kSignatureWindowMs), 0},
      {"just over five minutes old", signedAt(kNow - kSignatureWindowMs - 1), err::kBadTimestamp},
      {"five minutes ahead", signedAt(kNow + kSignatureWindowMs), 0},
      {"just over five minutes ahead", signedAt(kNow + kSignatureWindowMs + 1), err::kBadTimestamp},
      {"upper-case digest", upper, 0},
      {"signed for another platform", otherPlatform, err::kBadSignature},
      {"no device id", noDevice, err::kBadSignature},
      {"wrong app key", wrongKey, err::kBadAppKey},
      {"timestamp with letters", letters, err::kBadTimestamp},
      {"timestamp in seconds", seconds, err::kBadTimestamp},
  };
  for (const auto& c : cases) {
    // An empty result means accepted and is mapped to 0, so one integer column covers both
    // outcomes.
    auto refusal = checkSignature(c.headers, "appkey1", kSecret, kNow);
    EXPECT_EQ(refusal ? refusal->code : 0, c.code) << c.name;
  }
}

TEST(Cipher, MatchesAes128CbcWithTheSecretAsKeyAndIv) {
  // The 10 bytes of text are padded to one 16-byte block, which gives 24 Base64 characters.
  EXPECT_EQ(crypto::encipherData(R"([{"id":1}])", kSecret), "jkgyhthNOZ/n6fSuOG6DgH==");
  // Empty text still yields a full block, since padding is added even when there is nothing to
  // pad.
  EXPECT_EQ(crypto::encipherData("", kSecret), "7Uh+2ZDmU8kaMi1XbB0F5B==");
  // The text is 111 bytes of UTF-8 (11 for the prefix, 100 for the run), so it spans seven blocks
  // with a single padding byte. That covers chaining between blocks and multi-byte characters.
  const std::string text = "节点 ✓ " + std::string(100, 'x');
  EXPECT_EQ(crypto::decipherData(crypto::encipherData(text, kSecret), kSecret), text);
  // A key of the wrong length is reported as an empty string. It can't be confused with a real
  // result, because even empty text encrypts to a non-empty one.
  EXPECT_EQ(crypto::encipherData("x", "short"), "");
  // Not Base64, truncated ciphertext, wrong key (padding check fails).
  EXPECT_FALSE(crypto::decipherData("not base64!", kSecret));
  // Sixteen Base64 characters decode to 12 bytes, which is not a whole AES block.
  EXPECT_FALSE(crypto::decipherData("jkzkdmdXBI/v4hYm", kSecret));
  EXPECT_FALSE(crypto::decipherData("jkgyhthNOZ/n6fSuOG6DgH==", "fedcba9876543210"));
}

// Callers pass kOk for success in either style, and makeEnvelope turns it into 0 or 200; other
// codes go through unchanged. Comparing whole dumps also pins the key order: a JSON type that
// sorted its keys would put "data" ahead of "msg" and "message".
TEST(Envelope, BothStylesCarryTheirOwnSuccessCode) {
  const Json a = makeEnvelope(EnvelopeStyle::ErrCode, kOk, "ok", Json{{"x", 1}});
  EXPECT_EQ(a.dump(), R"({"errCode":0,"msg":"ok","data":{"x":1}})");
  const Json b = makeEnvelope(EnvelopeStyle::Code, kOk, "ok", nullptr);
  EXPECT_EQ(b.dump(), R"({"code":200,"message":"ok","data":null})");
  const Json c = makeEnvelope(EnvelopeStyle::Code, 409, "again", nullptr);
  EXPECT_EQ(c["code"], 409);
  const Json d = makeEnvelope(EnvelopeStyle::ErrCode, err::kSessionDead, "dead", nullptr);
  EXPECT_EQ(d["errCode"], 3);
}

TEST(CodeLimiter, CooldownAndVerdicts) {
  const std::string email = "a@example.com";
  const StoredCode sent{hashCode(email, "123456"), kNow, kNow + kCodeLifetimeMs, 0};
  EXPECT_EQ(codeCooldownLeftMs(std::nullopt, kNow), 0);
  EXPECT_EQ(codeCooldownLeftMs(sent, kNow + 1000), kCodeCooldownMs - 1000);
  EXPECT_EQ(codeCooldownLeftMs(sent, kNow + kCodeCooldownMs), 0);
  // The elapsed time is -5000 ms here. Without a cap the wait would grow to kCodeCooldownMs +
  // 5000.
  EXPECT_EQ(codeCooldownLeftMs(sent, kNow - 5000), kCodeCooldownMs);  // clock went back

  // The failure limit outranks a match: the correct digits are still answered with Exhausted.
  StoredCode exhausted = sent;
  exhausted.failedAttempts = kCodeMaxFailures;
  StoredCode used = sent;
  // An empty hash marks a code as spent. checkCode must report it as Missing, just like a code
  // that was never sent.
  used.codeHash.clear();
  struct Case {
    const char* name;
    std::optional<StoredCode> stored;
    const char* email;
    const char* given;
    std::int64_t now;
    CodeVerdict verdict;
  };
  // The lifetime excludes its end: kLifetime - 1 ms after sending is accepted, and exactly
  // kCodeLifetimeMs after sending is Expired.
  const std::vector<Case> cases = {
      {"right code", sent, "a@example.com", "123456", kNow + 1, CodeVerdict::Accepted},
      {"surrounding blanks", sent, "a@example.com", " 123456 ", kNow + 1, CodeVerdict::Accepted},
      {"last valid millisecond", sent, "a@example.com", "123456", kNow + kCodeLifetimeMs - 1,
       CodeVerdict::Accepted},
      {"expired", sent, "a@example.com", "123456", kNow + kCodeLifetimeMs, CodeVerdict::Expired},
      {"wrong digits", sent, "a@example.com", "123457", kNow + 1, CodeVerdict::Wrong},
      {"code of another address", sent, "b@example.com", "123456", kNow + 1, CodeVerdict::Wrong},
      {"never sent", std::nullopt, "a@example.com", "123456", kNow, CodeVerdict::Missing},
      {"already used", used, "a@example.com", "123456", kNow + 1, CodeVerdict::Missing},
      {"too many failures", exhausted, "a@example.com", "123456", kNow + 1, CodeVerdict::Exhausted},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkCode(c.stored, c.email, c.given, c.now), c.verdict) << c.name;
  }
}

// verifyPassword gets only the password and the stored text, so that text has to carry the salt
// and iteration count as well as the digest.
TEST(Passwords, SaltedKdfVerifiesOnlyTheRightPassword) {
  const std::string a = crypto::hashPassword("correct horse", 1000);
  const std::string b = crypto::hashPassword("correct horse", 1000);
  EXPECT_NE(a, b);  // salted
  EXPECT_TRUE(crypto::verifyPassword("correct horse", a));
  EXPECT_FALSE(crypto::verifyPassword("correct horsE", a));
  // Unusable stored texts must give false, not an exception: an empty string, no separators, zero
  // iterations, a field that isn't hex, an empty last field and another scheme name. The empty
  // last field matters because comparing zero bytes would otherwise succeed for every password.
  for (const char* bad : {"", "plain", "pbkdf2-sha256$0$00$00", "pbkdf2-sha256$10$zz$00",
                          "pbkdf2-sha256$10$00$", "md5$1$00$00"}) {
    EXPECT_FALSE(crypto::verifyPassword("x", bad)) << bad;
  }
}

TEST(Gating, EachRefusalCodeHasItsCause) {
  const Seed seed = parseSeed(builtinSeedText(), "https://127.0.0.1:8443");
  const std::int64_t now = 1'000'000;
  // The fourth value is the expiry time, followed by the lifetime flag and the trial flag. The
  // lifetime row has expiry 0, so the flag must be looked at before the time.
  const MembershipRow member{100, 100, "m", now + 60, false, false};
  const MembershipRow premium{200, 200, "p", now + 60, false, false};
  const MembershipRow lapsed{100, 100, "m", now - 1, false, false};
  const MembershipRow trial{100, 100, "t", now + 60, false, true};
  const MembershipRow lifetime{200, 200, "p", 0, true, false};
  struct Case {
    std::int64_t line;
    std::vector<MembershipRow> rows;
    int code;
  };
  const std::vector<Case> cases = {
      {101, {}, 0},                   // free line
      {102, {}, err::kNoMembership},  // never a member
      {102, {lapsed}, err::kMembershipExpired},
      {102, {member}, 0},
      {102, {trial}, 0},                   // trials open ordinary member lines
      {103, {member}, err::kLevelTooLow},  // level 200 line
      {103, {premium}, 0},
      {103, {lifetime}, 0},
      {401, {member}, err::kPlanNotAllowed},  // reserved for plan group 200
      {401, {premium}, 0},
      {302, {trial}, err::kTrialNotAllowed},
      {302, {trial, member}, 0},
      {302, {lapsed, trial}, err::kTrialNotAllowed},
  };
  for (const auto& c : cases) {
    const SeedLine* line = seed.line(c.line, nullptr);
    // Stops the test when the built-in seed lacks the line, because the pointer is dereferenced
    // next.
    ASSERT_NE(line, nullptr) << c.line;
    EXPECT_EQ(lineRefusal(*line, seed, c.rows, now), c.code) << "line " << c.line;
  }
}

TEST(Seed, BuiltinSeedNamesTheFourLoopbackNodes) {
  const Seed seed = parseSeed(builtinSeedText(), "https://o");
  std::vector<std::string> protocols;
  // The protocol list is compared in iteration order, so it also depends on how the ids are
  // assigned in the seed. Ports follow from the id: node 1 must listen on 20001.
  for (const auto& [id, n] : seed.nodes) {
    EXPECT_EQ(n.host, "127.0.0.1");
    EXPECT_EQ(n.port, 20000 + id);
    protocols.push_back(n.protocol);
    EXPECT_EQ(n.sni, (n.protocol == "vless" || n.protocol == "trojan") ? "node.test" : "");
  }
  EXPECT_EQ(protocols, (std::vector<std::string>{"shadowsocks", "vmess", "vless", "trojan"}));
  // The origin given to parseSeed is put in front of the path, so links in the seed follow the
  // address the service is published under.
  EXPECT_EQ(seed.floatBall["url"], "https://o/dev/campaign");
}

TEST(Seed, RejectsInconsistentDocuments) {
  // Each document is paired with a fragment of the expected message, which proves that it was
  // refused for the intended reason and not for some earlier one.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"[]", "not a JSON object"},
      {R"({"nodes":[{"id":1,"protocol":"ftp","host":"h","port":1,"credential":"c"}]})",
       "unknown protocol"},
      {R"({"nodes":[{"id":1,"protocol":"vmess","host":"h","port":70000,"credential":"c"}]})",
       "port"},
      {R"({"regions":[{"id":1,"country_name":"X","lines":[{"line_id":1,"group":50,"nodes":[9]}]}]})",
       "seeded node"},
      {R"({"regions":[{"id":1,"country_name":"X","lines":[{"line_id":1,"group":50},{"line_id":1,"group":50}]}]})",
       "unique"},
      {R"({"lottery":{"cycle_seconds":0}})", "cycle_seconds"},
      {R"({"nodes":"x"})", "wrong type"},
      {R"({"documents":[{"name":"../x","titles":{"en":"a","zh-CN":"b","zh-TW":"c"}}]})",
       "names use"},
      {R"({"documents":[{"name":"terms","titles":{"en":"a"}}]})", "zh-CN"},
  };
  for (const auto& [text, expected] : cases) {
    try {
      // Parsing must throw to skip the failure recorded below it. Only std::runtime_error is
      // caught, and the JSON library's own exceptions don't derive from it, so the "wrong type"
      // case also requires parseSeed to translate them.
      parseSeed(text, "");
      ADD_FAILURE() << "accepted " << text;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
    }
  }
}

TEST(Versions, NumericComparison) {
  struct Case {
    const char* a;
    const char* b;
    int result;
  };
  // Parts compare as numbers, so 1.9 is below 1.10 because 9 < 10, where a text comparison would
  // say the opposite. Missing parts count as zero, which makes 1.0 equal to 1.0.0 and places the
  // empty string below 0.0.1, and a suffix such as -beta is ignored.
  for (const Case& c : std::vector<Case>{{"1.0.0", "1.0.0", 0},
                                         {"1.9", "1.10", -1},
                                         {"1.0", "1.0.0", 0},
                                         {"2", "1.99.99", 1},
                                         {"1.0.0-beta", "1.0.0", 0},
                                         {"", "0.0.1", -1}}) {
    EXPECT_EQ(compareVersions(c.a, c.b), c.result) << c.a << " vs " << c.b;
  }
}

TEST(Options, ListenAddressesMustBeLoopback) {
  std::string error;
  for (const char* ok : {"127.0.0.1:8443", "[::1]:8443", "127.0.0.2:1"}) {
    EXPECT_TRUE(parseEndpoint(ok, error)) << ok << ": " << error;
  }
  // Besides other interfaces and the wildcard addresses, this refuses the name localhost, a
  // missing port, a port above 65535, trailing characters after the port, and IPv6 without
  // brackets, where the port could not be told from the address.
  for (const char* bad : {"0.0.0.0:8443", "192.168.1.1:80", "[::]:80", "localhost:80", "127.0.0.1",
                          "127.0.0.1:99999", "::1:80", "127.0.0.1:8a"}) {
    EXPECT_FALSE(parseEndpoint(bad, error)) << bad;
  }
  Options opt;
  // parseOptions returns the message for the user, and an empty string means success.
  EXPECT_EQ(parseOptions({"--tls-cert", "c", "--tls-key", "k", "--db", "d", "--app-key", "a",
                          "--api-secret", "short"},
                         opt),
            "--api-secret must be exactly 16 bytes");
  Options good;
  EXPECT_EQ(parseOptions({"--tls-cert", "c", "--tls-key", "k", "--db", "d", "--app-key", "a",
                          "--api-secret", kSecret, "--listen", "[::1]:9443"},
                         good),
            "");
  // No origin was passed, so it is derived from --listen, with the IPv6 brackets kept. The plain
  // HTTP listener likewise has a default when it isn't given.
  EXPECT_EQ(good.publicOrigin, "https://[::1]:9443");
  ASSERT_TRUE(good.httpListen);
  EXPECT_EQ(good.httpListen->port, 18204);
}

// Handler sets register their own paths, so a path claimed twice must fail loudly rather than
// leave one set's handler silently unreachable.
TEST(Routes, APathClaimedTwiceIsRefused) {
  const auto data = [](ApiCtx&) { return Json(); };
  const auto page = [](const WebCtx&) -> std::optional<HttpResponse> { return HttpResponse{}; };
  RouteTable t;
  t.api("/api/x", Methods::Get, Auth::None, data);
  t.page("/p", page);
  t.pagesUnder("/pre/", page);
  // Registering POST on a path that has GET still throws: the path alone is the key, not path plus
  // method.
  EXPECT_THROW(t.api("/api/x", Methods::Post, Auth::Required, data), std::logic_error);
  // Signed calls and pages share one set of exact paths, so a clash is refused in either
  // direction.
  EXPECT_THROW(t.page("/api/x", page), std::logic_error);
  EXPECT_THROW(t.api("/p", Methods::Get, Auth::None, data), std::logic_error);
  EXPECT_THROW(t.pagesUnder("/pre/", page), std::logic_error);
  EXPECT_NE(t.findApi("/api/x"), nullptr);
  EXPECT_EQ(t.findApi("/p"), nullptr);  // pages are not signed calls
}

TEST(Routes, ExactPagesFirstThenTheLongestPrefix) {
  // Builds a handler that answers with its own tag, so the response body shows which route was
  // chosen.
  const auto tagged = [](std::string tag) {
    return [tag](const WebCtx&) -> std::optional<HttpResponse> {
      HttpResponse r;
      r.body = tag;
      return r;
    };
  };
  RouteTable t;
  t.pagesUnder("/a/", tagged("a"));
  t.pagesUnder("/a/b/", tagged("ab"));
  t.page("/a/b/exact", tagged("exact"));
  struct Case {
    const char* path;
    const char* tag;  // "": no page
    const char* rest;
  };
  // A prefix matches only with its trailing slash: /a/bc falls to /a/ because /a/b/ is not its
  // beginning, and /a matches nothing. Both prefixes fit /a/b/c, and the longer one wins although
  // it was registered second.
  for (const Case& c : std::vector<Case>{{"/a/b/exact", "exact", ""},
                                         {"/a/b/exact/more", "ab", "exact/more"},
                                         {"/a/b/c", "ab", "c"},
                                         {"/a/bc", "a", "bc"},
                                         {"/a/", "a", ""},
                                         {"/a", "", ""},
                                         {"/x/a/", "", ""}}) {
    // findPage may leave rest pointing into this string, so it has to be a named variable that
    // lives until the checks are done.
    const std::string path = c.path;
    // Starts with junk to prove that findPage sets it even when there is no match or the match is
    // exact.
    std::string_view rest = "stale";
    const WebRoute* route = t.findPage(path, rest);
    HttpRequest req;
    const std::string tag = route ? route->handler(WebCtx{req, 0, 0, rest})->body : "";
    EXPECT_EQ(tag, c.tag) << c.path;
    EXPECT_EQ(rest, c.rest) << c.path;
  }
}

// In-process requests: every path answers malformed input with an envelope, never a crash.
class InProcess : public ::testing::Test {
 protected:
  InProcess() : db(":memory:") {
    ServiceConfig config;
    config.appKey = "appkey1";
    config.apiSecret = kSecret;
    config.publicOrigin = "https://127.0.0.1:8443";
    config.passwordIterations = 1000;
    // The clock stands still at the same instant signedRequest stamps, so a signed request can't
    // fall out of the signature window however long a test runs.
    config.nowMs = [] { return kNow; };
    log.setStderr(false);
    service = std::make_unique<Service>(config, parseSeed(builtinSeedText(), config.publicOrigin),
                                        db, log);
  }

  // The signature covers the app key, device, platform and timestamp, but not the method, path,
  // query or body. Tests can therefore add a query or further headers to the returned request
  // without signing again. An empty token leaves out the Authorization header.
  HttpRequest signedRequest(const std::string& method, const std::string& path,
                            const std::string& body, const std::string& token) {
    HttpRequest r;
    r.method = method;
    r.path = path;
    r.body = body;
    const std::string ts = std::to_string(kNow);
    r.headers = {{"X-App-Key", "appkey1"},
                 {"X-App-Platform", "linux"},
                 {"X-App-Device-Id", "dev-1"},
                 {"X-App-Ts", ts},
                 {"X-App-Sg", requestSignature("appkey1", "dev-1", "linux", ts, kSecret)}};
    if (!token.empty()) r.headers["Authorization"] = "Bearer " + token;
    return r;
  }

  // The service is constructed with db and log. Declaring it after them means it is destroyed
  // first, so neither disappears while it still exists.
  Db db;
  Logger log;
  std::unique_ptr<Service> service;
};

TEST_F(InProcess, MalformedBodiesOnEveryPathGetAnEnvelope) {
  const HttpResponse login = service->handle(signedRequest("GET", "/api/yk_login", "", ""));
  const std::string token = Json::parse(login.body)["data"]["token"];
  // login_out has to stay last: it ends the session behind the shared token, and paths after it
  // would be refused before their handlers saw the malformed body.
  const std::vector<std::string> paths = {"/api/yk_login",
                                          "/api/login_pwd",
                                          "/api/login_code",
                                          "/api/register_code",
                                          "/api/send_code",
                                          "/api/yk_bind",
                                          "/api/forget_pwd",
                                          "/api/reset_pwd",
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
                                          "/api/no_such_path",
                                          "/api/login_out"};
  // Covers broken JSON, valid JSON that isn't an object, fields of the wrong type, values out of
  // range, a 70 KiB body of blanks, an overlong text and bytes that aren't UTF-8.
  const std::vector<std::string> bodies = {
      "{",
      "[1,2]",
      "\"text\"",
      "null",
      R"({"account":5,"pwd":[],"code":{},"type":"x","content":7,"line_id":"abc","oid":1.5,"id":{},"bulletin_ids":"1","version":false,"offline":"2"})",
      R"({"type":99,"content":"","line_id":-1,"bulletin_ids":[0,"x",null],"id":"999999999999999999999"})",
      std::string(70 * 1024, ' '),
      std::string("{\"content\":\"") + std::string(3000, 'a') + "\"}",
      "\xff\xfe{}"};
  for (const auto& path : paths) {
    for (const auto& body : bodies) {
      for (const char* method : {"POST", "GET"}) {
        const HttpResponse res = service->handle(signedRequest(method, path, body, token));
        // With exceptions turned off, text that isn't JSON becomes a discarded value, so the next
        // check fails and prints the body where a throw would hide it.
        const Json env = Json::parse(res.body, nullptr, false);
        ASSERT_TRUE(env.is_object()) << method << " " << path << ": " << res.body;
        const bool hasCode = env.contains("errCode") || env.contains("code");
        EXPECT_TRUE(hasCode) << path;
        EXPECT_NE(res.status, 500)
            << method << " " << path << " " << body.substr(0, 40) << ": " << res.body;
      }
    }
  }
  // Only login_out, last in the list, ended the session: garbage elsewhere changed nothing.
  const HttpResponse me = service->handle(signedRequest("GET", "/api/get_userinfo", "", token));
  // 3 is the value of err::kSessionDead, as the Envelope test shows.
  EXPECT_EQ(Json::parse(me.body)["errCode"], 3);
}

TEST_F(InProcess, InvalidUtf8FromPathsAndHeadersDoesNotBreakAnswers) {
  // The literal is split because a hex escape takes every hex digit that follows: in one piece,
  // \xc6 would swallow the "ed" of "edirect".
  HttpResponse res = service->handle(signedRequest("GET",
                                                   "/api/r\xc6"
                                                   "edirect",
                                                   "", ""));
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(Json::parse(res.body)["errCode"], err::kUnknownPath);

  HttpRequest login = signedRequest("GET", "/api/yk_login", "", "");
  // Only the login carries the device name; the list request doesn't send it, so the name must
  // have been stored at login.
  login.headers["X-App-Device-Name"] = "bad \xff\xfe name";
  const std::string token = Json::parse(service->handle(login).body)["data"]["token"];
  res = service->handle(signedRequest("GET", "/api/device_list", "", token));
  ASSERT_EQ(res.status, 200) << res.body;
  // Each invalid byte becomes one U+FFFD (EF BF BD), so two bad bytes give two replacement
  // characters. Serialising raw invalid UTF-8 would make the JSON library throw by default.
  EXPECT_EQ(Json::parse(res.body)["data"][0]["device_name"], "bad \xef\xbf\xbd\xef\xbf\xbd name");
}

TEST_F(InProcess, UnsignedAndUnknownRequestsAreRefusedWithClearMessages) {
  HttpRequest unsignedReq;
  unsignedReq.path = "/api/get_userinfo";
  // With no headers at all the app key is the first thing found wrong, hence kBadAppKey and not a
  // timestamp or signature error.
  HttpResponse res = service->handle(unsignedReq);
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(Json::parse(res.body)["errCode"], err::kBadAppKey);

  res = service->handle(signedRequest("GET", "/api/nope", "", ""));
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(Json::parse(res.body)["errCode"], err::kUnknownPath);

  res = service->handle(signedRequest("DELETE", "/api/get_userinfo", "", ""));
  EXPECT_EQ(res.status, 405);

  // A dead session in a code-style path is an HTTP 401, not code 3.
  res = service->handle(signedRequest("GET", "/api/lottery_info", "", "deadbeef"));
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(Json::parse(res.body)["code"], 401);

  HttpRequest plain;
  plain.secure = false;
  plain.path = "/api/ping";
  EXPECT_EQ(service->handle(plain).status, 404);  // plain HTTP only serves the checks
  plain.path = "/generate_204";
  EXPECT_EQ(service->handle(plain).status, 204);
}

// The payment page pays only through its own form: each pending order's form carries a token of
// its own, and a request without it (a stray GET, a query string, another order's token) pays
// nothing.
TEST_F(InProcess, PaymentPageConfirmsOnlyWithItsOwnFormToken) {
  // Written straight into the database the service is using, so the login below finds the account
  // without a restart. The time is in seconds here.
  admin::createAccount(db, "payer@velmora.test", "payer-password", 1000, kNow / 1000);
  const HttpResponse login = service->handle(signedRequest(
      "POST", "/api/login_pwd", R"({"account":"payer@velmora.test","pwd":"payer-password"})", ""));
  const std::string token = Json::parse(login.body)["data"]["token"];
  // Payment page requests carry no signature or session, as from a browser. The query argument
  // supplies only an "action" parameter, which lets a case put the action in the URL and not in
  // the form.
  auto page = [&](const std::string& method, const std::string& oid, const std::string& body,
                  const std::string& query = "") {
    HttpRequest r;
    r.method = method;
    r.path = "/dev/pay/" + oid;
    r.body = body;
    if (!query.empty()) r.query.emplace("action", query);
    return service->handle(r);
  };
  // Returns an empty string when the page has no 32-digit hex token; the assertions below turn
  // that into a clear stop.
  auto formToken = [](const std::string& html) {
    std::smatch m;
    return std::regex_search(html, m, std::regex(R"re(name="token" value="([0-9a-f]{32})")re"))
               ? m[1].str()
               : std::string();
  };
  // Asks the signed API for the state, where status 1 means paid, so the outcome doesn't rest on
  // the page's own wording.
  auto paid = [&](const std::string& oid) {
    const std::string body = Json{{"oid", oid}}.dump();
    const HttpResponse r = service->handle(signedRequest("POST", "/api/order_query", body, token));
    return Json::parse(r.body)["data"]["status"] == 1;
  };
  HttpRequest create = signedRequest("GET", "/api/pay_client", "", token);
  create.query = {{"vip_id", "11"}, {"pay_channel_target_id", "1"}};
  const std::string a = Json::parse(service->handle(create).body)["data"]["order_id"];
  // Sending the identical request again must open a second order, as the differing form tokens
  // below confirm.
  const std::string b = Json::parse(service->handle(create).body)["data"]["order_id"];
  const std::string tokenA = formToken(page("GET", a, "").body);
  const std::string tokenB = formToken(page("GET", b, "").body);
  ASSERT_FALSE(tokenA.empty());
  ASSERT_FALSE(tokenB.empty());
  EXPECT_NE(tokenA, tokenB);
  // The page shows the same form until it is used.
  EXPECT_EQ(formToken(page("GET", a, "").body), tokenA);

  struct Stray {
    const char* name;
    HttpResponse response;
    int status;
  };
  // The requests are sent in this order while the array is initialised, so the loop below sees the
  // state after all of them. A GET just shows the page and ignores its action. A POST with a
  // missing or wrong token gets 403, while one with a valid token but its action only in the query
  // gets 400, because the action is read from the form body.
  const Stray strays[] = {
      {"GET with the action", page("GET", a, "", "confirm"), 200},
      {"POST without a token", page("POST", a, "action=confirm"), 403},
      {"POST with another order's token", page("POST", a, "action=confirm&token=" + tokenB), 403},
      {"POST with a token cut short",
       page("POST", a, "action=confirm&token=" + tokenA.substr(0, 31)), 403},
      {"POST with the token in the query only", page("POST", a, "token=" + tokenA, "confirm"), 400},
      {"cancel without a token", page("POST", a, "action=cancel"), 403},
  };
  for (const auto& s : strays) {
    EXPECT_EQ(s.response.status, s.status) << s.name;
    EXPECT_FALSE(paid(a)) << s.name;
  }

  // The token still works after the refused attempts, so these must neither use it up nor cancel
  // the order.
  const HttpResponse confirmed = page("POST", a, "action=confirm&token=" + tokenA);
  EXPECT_NE(confirmed.body.find("Status: paid"), std::string::npos) << confirmed.body;
  EXPECT_TRUE(paid(a));
  EXPECT_FALSE(paid(b));
  const HttpResponse me = service->handle(signedRequest("GET", "/api/get_userinfo", "", token));
  // Payment has to take effect on the account at once, not merely mark the order.
  EXPECT_EQ(Json::parse(me.body)["data"]["info"][0]["is_active"], 1);
}

// The service and its admin command may open a new database at the same moment; neither may fail
// with "database is locked" (seen when a test created an account while the service started).
TEST(Database, TwoFirstOpensAtOnceBothSucceed) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/velmora-db-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  // Only the first open of a file has to create the schema, so every round uses a new path to
  // bring the race about again.
  for (int round = 0; round < 20; ++round) {
    const std::string path = std::string(dir) + "/race-" + std::to_string(round) + ".sqlite";
    // One slot for each thread means no lock is needed; the slots are read only after both joins.
    std::string errors[2];
    std::thread openers[2];
    for (int i = 0; i < 2; ++i) {
      // The index is captured by value because the loop changes it while the thread runs. The rest
      // may be captured by reference, since both threads are joined before the round ends.
      openers[i] = std::thread([&, i] {
        // An exception leaving a thread function would terminate the whole test program, so it is
        // kept as text for the main thread to check.
        try {
          Db db(path);
          admin::listFeedback(db);  // creates the schema
        } catch (const std::exception& e) {
          errors[i] = e.what();
        }
      });
    }
    for (auto& t : openers) t.join();
    EXPECT_EQ(errors[0], "") << "round " << round;
    EXPECT_EQ(errors[1], "") << "round " << round;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

// The service answers in the request's language; data it fills into a message stays as it is,
// and a language it does not speak gets English.
TEST(DevServiceMessages, AnswerInTheRequestsLanguage) {
  struct Case {
    std::map<std::string, std::string> headers;
    const char* english;
    const char* expected;
  };
  // The English text is the lookup key, and unknown texts or languages return it unchanged.
  // Language tags match regardless of case and of - or _, so ZH_tw counts as zh-TW, whereas
  // zh-HK-x falls back to English. For messages with a filled-in part, the surrounding text is
  // matched and the part is inserted into the translation, as 42 is here.
  const Case cases[] = {
      {{{"X-App-Lang", "en"}}, "the verification code is wrong", "the verification code is wrong"},
      {{{"X-App-Lang", "zh-CN"}}, "the verification code is wrong", "验证码错误"},
      {{{"X-App-Lang", "zh-TW"}}, "the verification code is wrong", "驗證碼錯誤"},
      {{{"x-app-lang", "ZH_tw"}}, "code sent", "驗證碼已傳送"},
      // What the app sends: the bare language, the script in its locale.
      {{{"X-App-Lang", "zh"}, {"X-App-Locale", "zh-TW"}}, "code sent", "驗證碼已傳送"},
      {{{"X-App-Lang", "zh"}, {"X-App-Locale", "zh-CN"}}, "code sent", "验证码已发送"},
      {{{"X-App-Lang", "fr"}}, "code sent", "code sent"},
      {{{"X-App-Lang", "zh-HK-x"}}, "code sent", "code sent"},
      {{}, "code sent", "code sent"},
      // Filled-in parts are carried over untranslated.
      {{{"X-App-Lang", "zh-CN"}},
       "wait 42 s before requesting a new code",
       "请等待 42 秒后再获取验证码"},
      {{{"X-App-Lang", "zh-TW"}}, "missing \"email\"", "缺少「email」"},
      {{{"X-App-Lang", "zh-CN"}}, "missing query \"oid\"", "缺少查询参数“oid”"},
      // Texts the service did not write (a seed file's notice) stay as they are.
      {{{"X-App-Lang", "zh-CN"}}, "Tokyo Premium is open", "Tokyo Premium is open"},
      {{{"X-App-Lang", "zh-CN"}}, "Service notice", "服务通知"},
  };
  for (const Case& c : cases) {
    HttpRequest req;
    // One case spells the header name in lower case, so the lookup must not depend on how a client
    // writes it.
    for (const auto& [k, v] : c.headers) req.headers[k] = v;
    EXPECT_EQ(say(requestLang(req), c.english), c.expected) << c.english;
  }
}
