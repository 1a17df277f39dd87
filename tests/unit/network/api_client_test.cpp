/*
 * Runs the API client against local HTTPS test servers and checks what it sends, how it reads
 * answers and when it tries again. Requests travel in real time while retry waits run on a fake
 * clock, so a test first pumps events until the client sleeps on that clock and only then advances
 * it. spawn() leaves a request running for the test to act on meanwhile, and finish() gives the
 * ended result. Tokens, epoch and ended sessions are fixture state which the client and the tests
 * share.
 */
#include <QtCore/QCryptographicHash>

#include "network_fixture.h"

using namespace velmora;
using namespace velmora::testing;

namespace {

// Gives the data of a finished request. A failure is thrown again, so a test that expects success
// fails with the real cause instead of reading a missing value.
Json dataOf(const std::shared_ptr<Outcome<ApiResult>>& o) {
  if (o->error) std::rethrow_exception(o->error);
  return o->value->data;
}

class ApiClientTest : public NetworkTest {};

}  // namespace

TEST_F(ApiClientTest, BadPathsAreRefusedBeforeSending) {
  auto client = readyClient();
  // The paths cover a climb out of /api in the middle and at the end, another prefix, a missing
  // leading slash, a query string inside the path, and an empty path.
  for (const char* path : {"/api/../admin", "/v1/get_userinfo", "api/get_userinfo",
                           "/api/redirect?to=https://elsewhere", "/api/a/..", ""}) {
    auto o = finish(client->requestResult(path, "GET", {}, std::nullopt));
    ASSERT_TRUE(o->error) << path;
    EXPECT_EQ(o->failure(), failures::invalidRequest()) << path;
  }
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(ApiClientTest, EnvelopeStylesAndCipher) {
  // One answer and what the client should make of it. Either data or error is set, and data
  // decides which branch of the loop is checked; a row without message expects an empty one.
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<Json> data;         // expected data on success
    std::optional<ApiFailure> error;  // expected failure otherwise
    QString message = {};
  };
  const std::string cipherObject = enciphered(R"({"uid":7,"list":[1,2]})");
  // Two envelope styles are read: errCode with msg, where 0 means success, and code with message,
  // where 200 does. Deciphered text that is not JSON becomes a string, and a message that is not
  // text is dropped. Code 3 is an ordinary failure only in the code style; as errCode it means a
  // dead token.
  const std::vector<Case> cases = {
      {"errCode 0, enciphered", 200, R"({"errCode":0,"msg":"ok","data":")" + cipherObject + R"("})",
       Json::parse(R"({"uid":7,"list":[1,2]})"), std::nullopt, "ok"},
      {"errCode as text", 200, R"({"errCode":"0","data":")" + cipherObject + R"("})",
       Json::parse(R"({"uid":7,"list":[1,2]})"), std::nullopt},
      {"code 200, enciphered plain text", 200,
       R"({"code":200,"message":"hi","data":")" + enciphered("just words") + R"("})",
       Json("just words"), std::nullopt, "hi"},
      {"plain data, numeric message", 200, R"({"code":200,"message":5,"data":{"a":1}})",
       Json::parse(R"({"a":1})"), std::nullopt},
      {"empty text data", 200, R"({"code":200,"data":""})", Json(""), std::nullopt},
      {"code style failure", 200, R"({"code":1001,"message":"bad"})", std::nullopt,
       ApiFailure(1001, "bad")},
      {"code 3 is ordinary in the code style", 200, R"({"code":3,"message":"nope"})", std::nullopt,
       ApiFailure(3, "nope")},
      {"errCode failure without message", 200, R"({"errCode":42})", std::nullopt,
       ApiFailure(42, "requestFailed")},
      {"not JSON", 200, "<html>", std::nullopt, failures::responseDecodeError()},
      {"not an object", 200, "[1,2]", std::nullopt, failures::responseDecodeError()},
      {"no parsable code", 200, R"({"code":"x","data":1})", std::nullopt,
       failures::responseDecodeError()},
      {"cipher text that is not Base64", 200, R"({"errCode":0,"data":"%%%"})", std::nullopt,
       failures::responseDecodeError()},
      {"cipher under another key", 200,
       R"({"errCode":0,"data":")" + ApiCodec::encode("{}", "another-key-1234").toStdString() +
           R"("})",
       std::nullopt, failures::responseDecodeError()},
  };
  auto client = readyClient();
  for (const auto& c : cases) {
    server->answer("/api/home_notice", c.status, c.body);
    auto o = finish(client->requestResult("/api/home_notice", "GET", {}, std::nullopt));
    if (c.data) {
      ASSERT_FALSE(o->error) << c.name;
      EXPECT_EQ(o->value->data, *c.data) << c.name;
      EXPECT_EQ(o->value->message, c.message) << c.name;
    } else {
      ASSERT_TRUE(o->error) << c.name;
      EXPECT_EQ(o->failure(), *c.error) << c.name;
    }
  }
}

TEST_F(ApiClientTest, SignedHeadersTokenAndBody) {
  auto client = readyClient();
  server->answer("/api/feedback_commit", 200, R"({"errCode":0})");
  server->answer("/api/region_list", 200, R"({"errCode":0,"data":[]})");

  tokens->set(QStringLiteral("tok-1"));
  installationId = QStringLiteral("inst-9");
  // Moves the clock off its starting value, so the time stamp checked below has to come from a
  // reading at the time of the request.
  clock->advance(1234);
  Json body = {{"type", 1}, {"content", "hi"}};
  dataOf(finish(client->requestResult("/api/feedback_commit", "POST", {}, body)));

  // With no token, installation id or language tag, the matching headers must be left out, not
  // sent empty.
  tokens->set(std::nullopt);
  installationId = QString();
  languageTag = QString();
  // The values hold characters that need escaping. An unescaped "&" would split q into "a b" and a
  // separate parameter c.
  dataOf(finish(client->requestResult("/api/region_list", "GET",
                                      {{"groups", "[50,100,200]"}, {"q", "a b&c"}}, std::nullopt)));

  const auto posts = server->requests("/api/feedback_commit");
  ASSERT_EQ(posts.size(), 1u);
  const auto& p = posts[0];
  EXPECT_EQ(p.method, "POST");
  EXPECT_EQ(Json::parse(p.body), body);
  EXPECT_EQ(p.header("Content-Type"), "application/json");
  EXPECT_EQ(p.header("User-Agent"), "TestOS 1.0");
  EXPECT_EQ(p.header("X-App-Key"), kAppKey.toStdString());
  EXPECT_EQ(p.header("X-App-Platform"), "linux");
  EXPECT_EQ(p.header("X-App-Device-Id"), kDeviceId.toStdString());
  EXPECT_EQ(p.header("X-App-Device-Name"), "linux TestOS 1.0");
  EXPECT_EQ(p.header("X-App-Version"), "2.3.4");
  EXPECT_EQ(p.header("X-App-Locale"), "zh-CN");
  EXPECT_EQ(p.header("X-App-Lang"), "zh");
  const std::string ts = p.header("X-App-Ts");
  // The fake clock moves only when advanced, so reading it after both requests still gives the
  // time at which the first was signed.
  EXPECT_EQ(ts, std::to_string(clock->nowMs()));
  // The signature is the lower-case hex MD5 of key, device id, platform, time stamp and secret
  // joined in this order without separators. It uses the time stamp just read from the header, so
  // header and signature must agree.
  const QByteArray expected =
      QCryptographicHash::hash(
          (kAppKey + kDeviceId + "linux" + QString::fromStdString(ts) + kSecret).toUtf8(),
          QCryptographicHash::Md5)
          .toHex();
  EXPECT_EQ(p.header("X-App-Sg"), expected.toStdString());
  EXPECT_EQ(p.header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(p.header("X-App-Installation-Id"), "inst-9");

  const auto gets = server->requests("/api/region_list");
  ASSERT_EQ(gets.size(), 1u);
  const auto& g = gets[0];
  EXPECT_EQ(g.method, "GET");
  EXPECT_TRUE(g.body.empty());
  EXPECT_FALSE(g.has("Content-Type"));
  EXPECT_FALSE(g.has("Authorization"));
  EXPECT_FALSE(g.has("X-App-Installation-Id"));
  EXPECT_FALSE(g.has("X-App-Locale"));
  EXPECT_FALSE(g.has("X-App-Lang"));
  EXPECT_EQ(g.params.find("groups")->second, "[50,100,200]");
  EXPECT_EQ(g.params.find("q")->second, "a b&c");
}

TEST_F(ApiClientTest, IdempotentReadsRetryAfter300And600Ms) {
  auto client = readyClient();
  server->answer("/api/node_list", 503, "busy");
  // Sent as a POST, yet retried: whether a request may be repeated does not follow from its HTTP
  // method.
  auto o = spawn(client->requestResult("/api/node_list", "POST", {}, Json::object()));

  ASSERT_TRUE(pumpUntil([&] { return clock->sleepers() == 1; }));
  EXPECT_EQ(server->count("/api/node_list"), 1);
  clock->advance(299);
  // Real time for a request sent too early to reach the server; without it the count below could
  // pass by accident.
  pumpFor(100);
  EXPECT_EQ(server->count("/api/node_list"), 1);  // not before 300 ms
  clock->advance(1);
  // Waiting for the second request alone is not enough. The client must also have taken its answer
  // and gone to sleep again, or the next advance would pass before there is a sleeper to wake.
  ASSERT_TRUE(
      pumpUntil([&] { return server->count("/api/node_list") == 2 && clock->sleepers() == 1; }));
  clock->advance(599);
  pumpFor(100);
  EXPECT_EQ(server->count("/api/node_list"), 2);  // the second wait is 600 ms
  clock->advance(1);
  ASSERT_TRUE(pumpUntil([&] { return o->done; }));
  // The attempts start at 0, 300 and 900 ms of fake time. The third failure is final.
  EXPECT_EQ(server->count("/api/node_list"), 3);
  EXPECT_EQ(o->failure(), failures::networkUnavailable());
  // Reachability is about the connection, not the outcome: a 503 still proves that the server can
  // be reached.
  EXPECT_EQ(reachability, (std::vector<bool>{true, true, true}));  // answers did arrive

  // A sign-in is not idempotent: one attempt only.
  server->answer("/api/login_pwd", 503, "busy");
  auto login = finish(client->requestResult("/api/login_pwd", "POST", {}, Json::object()));
  EXPECT_EQ(login->failure(), failures::networkUnavailable());
  EXPECT_EQ(server->count("/api/login_pwd"), 1);

  // A retried read that succeeds on the second attempt gives its data.
  int calls = 0;
  server->on("/api/vip_types", [&calls](const httplib::Request&, httplib::Response& res) {
    // The first call answers 502 and later ones 200, with the same body. The body of the 502 must
    // therefore not be taken as the result.
    res.status = ++calls == 1 ? 502 : 200;
    res.set_content(R"({"errCode":0,"data":[1]})", "application/json");
  });
  auto read = spawn(client->requestResult("/api/vip_types", "GET", {}, std::nullopt));
  ASSERT_TRUE(pumpUntil([&] { return clock->sleepers() == 1; }));
  clock->advance(300);
  ASSERT_TRUE(pumpUntil([&] { return read->done; }));
  EXPECT_EQ(dataOf(read), Json::parse("[1]"));
}

TEST_F(ApiClientTest, ClientErrorStatuses) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    ApiFailure failure;
    bool tokenCleared;
  };
  // An envelope that reports a failure wins over the HTTP status, so errCode 3 in a 400 ends the
  // session just as a 401 does. One that reports success does not: a 409 with errCode 0 remains a
  // failure. Without a usable envelope, 404 becomes networkUnavailable.
  const std::vector<Case> cases = {
      {"401", 401, "", failures::sessionExpired(), true},
      {"404 without envelope", 404, "<html>not here</html>", failures::networkUnavailable(), false},
      {"404 with an object that is no envelope", 404, R"({"error":"x"})",
       failures::networkUnavailable(), false},
      {"422 with an envelope", 422, R"({"code":1001,"message":"bad"})", ApiFailure(1001, "bad"),
       false},
      {"400 with a dead-token envelope", 400, R"({"errCode":3,"msg":"expired"})",
       failures::sessionExpired(), true},
      {"409 with a success envelope", 409, R"({"errCode":0})", failures::networkUnavailable(),
       false},
  };
  auto client = readyClient();
  for (const auto& c : cases) {
    // Set again for each row, because a row that ends the session clears it.
    tokens->set(QStringLiteral("tok"));
    sessionsEnded = 0;
    server->clearRecords();
    server->answer("/api/get_userinfo", c.status, c.body);
    auto o = finish(client->requestResult("/api/get_userinfo", "GET", {}, std::nullopt));
    EXPECT_EQ(o->failure(), c.failure) << c.name;
    // Statuses below 500 are never retried, even for idempotent reads.
    EXPECT_EQ(server->count("/api/get_userinfo"), 1) << c.name;
    EXPECT_EQ(!tokens->current().has_value(), c.tokenCleared) << c.name;
    EXPECT_EQ(sessionsEnded, c.tokenCleared ? 1 : 0) << c.name;
  }
}

TEST_F(ApiClientTest, DeadTokenInAnswerEndsTheSessionOnceForConcurrentRequests) {
  auto client = readyClient();
  tokens->set(QStringLiteral("dead"));
  // Both requests are answered only once both have arrived, so both see the dead token.
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  server->on("/api/device_list", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(m);
    ++arrived;
    cv.notify_all();
    // The 5 second limit keeps a server thread from hanging if the second request never comes; the
    // checks below then fail instead.
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return arrived >= 2; });
    res.set_content(R"({"errCode":3,"msg":"token expired"})", "application/json");
  });
  // Ending the session takes a while: the second failure arrives meanwhile.
  Completer<bool> release;
  // Holds the end of the session open until the test completes release, so the second dead-token
  // answer falls into that span.
  onEndSession = [release]() -> QCoro::Task<void> { co_await release.wait(); };

  auto a = spawn(client->requestResult("/api/device_list", "GET", {}, std::nullopt));
  auto b = spawn(client->requestResult("/api/device_list", "GET", {}, std::nullopt));
  ASSERT_TRUE(pumpUntil([&] { return sessionsEnded == 1; }));
  pumpFor(300);
  EXPECT_FALSE(a->done && b->done);  // the one waiting on the shared expiry is still waiting
  release.complete(true);
  ASSERT_TRUE(pumpUntil([&] { return a->done && b->done; }));
  EXPECT_EQ(a->failure(), failures::sessionExpired());
  EXPECT_EQ(b->failure(), failures::sessionExpired());
  // Both requests report the expiry, but the second joins the ending in progress and does not
  // start its own.
  EXPECT_EQ(sessionsEnded, 1);
  EXPECT_FALSE(tokens->current().has_value());

  // A dead answer to a token that has already been replaced leaves the new one alone.
  tokens->set(QStringLiteral("old"));
  server->on("/api/order_list", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"errCode":3})", "application/json");
  });
  onEndSession = nullptr;
  sessionsEnded = 0;
  // The request takes the token "old" before spawn() returns, so the change on the next line no
  // longer affects what is sent.
  auto late = spawn(client->requestResult("/api/order_list", "GET", {}, std::nullopt));
  tokens->set(QStringLiteral("new"));  // a sign-in finished while the request ran
  ASSERT_TRUE(pumpUntil([&] { return late->done; }));
  // The caller still learns that its request failed on a dead token, although the current session
  // goes on.
  EXPECT_EQ(late->failure(), failures::sessionExpired());
  EXPECT_EQ(tokens->current(), QStringLiteral("new"));
  EXPECT_EQ(sessionsEnded, 0);
}

TEST_F(ApiClientTest, SessionChangeBetweenAttempts) {
  struct Case {
    const char* name;
    std::function<void(ApiClientTest&)> change;
  };
  // Each change alone must stop the retry. The first row leaves the token as it is, so comparing
  // tokens would not be enough; the other two leave the epoch alone.
  const std::vector<Case> cases = {
      {"sign-out (epoch)", [](ApiClientTest& t) { ++t.epoch; }},
      {"token replaced", [](ApiClientTest& t) { t.tokens->set(QStringLiteral("other")); }},
      {"token cleared", [](ApiClientTest& t) { t.tokens->set(std::nullopt); }},
  };
  auto client = readyClient();
  server->answer("/api/bulletin_list", 503, "");
  for (const auto& c : cases) {
    tokens->set(QStringLiteral("mine"));
    server->clearRecords();
    auto o = spawn(client->requestResult("/api/bulletin_list", "GET", {}, std::nullopt));
    // The first attempt has failed with 503 and the client is in its 300 ms wait, so the change
    // falls exactly between two attempts.
    ASSERT_TRUE(pumpUntil([&] { return clock->sleepers() == 1; })) << c.name;
    c.change(*this);
    clock->advance(300);
    ASSERT_TRUE(pumpUntil([&] { return o->done; })) << c.name;
    EXPECT_EQ(o->failure(), failures::sessionChanged()) << c.name;
    EXPECT_EQ(server->count("/api/bulletin_list"), 1) << c.name;  // nothing sent after the change
  }
}

TEST_F(ApiClientTest, OriginRace) {
  // Set before the client is made. The slow server answers after 1500 ms, well past this limit,
  // while the late one, at 300 ms, stays within it and loses only on time.
  limits.receiveMs = 400;  // the silent origin times out quickly
  limits.sendMs = 400;
  HttpsTestServer slow(ca()), good(ca()), late(ca());
  slow.on("/api/ping", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.status = 200;
  });
  good.answer("/api/ping", 200, "{}");
  late.on("/api/ping", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    res.status = 200;
  });
  auto client = makeClient({slow.origin(), good.origin() + "/", late.origin()});
  EXPECT_FALSE(client->activeOrigin());
  complete(client->initialize());
  // The winner is reported exactly as configured, with its trailing slash, and the request further
  // down still reaches the right path.
  EXPECT_EQ(client->activeOrigin(), good.origin() + "/");
  // Probed in parallel: the slow origin was asked before the winner was known.
  EXPECT_TRUE(pumpUntil([&] { return slow.count("/api/ping") == 1; }, 200));
  EXPECT_FALSE(good.requests("/api/ping")[0].has("X-App-Sg"));  // probes are not signed

  // Requests go to the winner.
  good.answer("/api/home_notice", 200, R"({"errCode":0,"data":7})");
  EXPECT_EQ(dataOf(finish(client->requestResult("/api/home_notice", "GET", {}, std::nullopt))),
            Json(7));

  // Every origin answering something other than 200, or not at all: no origin.
  HttpsTestServer a(ca()), b(ca());
  a.answer("/api/ping", 404, "");
  b.answer("/api/ping", 500, "");
  // The last origin is a local port where nothing is expected to listen, which adds a failed
  // connection to the two bad statuses.
  auto none = makeClient({a.origin(), b.origin(), QStringLiteral("https://127.0.0.1:1")});
  auto o = finish(none->initialize());
  EXPECT_EQ(o->failure(), failures::networkUnavailable());
  EXPECT_FALSE(none->activeOrigin());
  pumpFor(1300);  // let the slow probe end before its server goes
}

TEST_F(ApiClientTest, BeforeInitializeAndWithoutConfiguration) {
  // Made but not initialized, so no origin has been chosen. The request fails without being sent,
  // even though the server has an answer ready.
  auto client = makeClient({server->origin()});
  server->answer("/api/send_code", 200, R"({"errCode":0})");
  auto early = finish(client->requestResult("/api/send_code", "POST", {}, Json::object()));
  EXPECT_EQ(early->failure(), failures::networkUnavailable());
  EXPECT_TRUE(server->requests().empty());

  auto unconfigured = makeClient({});
  auto o = finish(unconfigured->initialize());
  // An empty list of origins has its own failure, distinct from the one for origins that do not
  // answer.
  EXPECT_EQ(o->failure(), failures::configurationRequired());
}

TEST_F(ApiClientTest, RedirectsAreNotFollowed) {
  auto client = readyClient();
  // The target would answer with success, so a followed redirect would show both in the result and
  // in the count for the second path.
  const std::string target = server->origin().toStdString() + "/api/home_notice";
  server->on("/api/float_ball", [target](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", target);
  });
  server->answer("/api/home_notice", 200, R"({"errCode":0})");
  auto o = finish(client->requestResult("/api/float_ball", "GET", {}, std::nullopt));
  EXPECT_EQ(o->failure(), failures::networkUnavailable());
  // One request only: a 302 is not retried either.
  EXPECT_EQ(server->count("/api/float_ball"), 1);
  EXPECT_EQ(server->count("/api/home_notice"), 0);
}

TEST_F(ApiClientTest, ResetTransportKeepsRunningRequests) {
  auto client = readyClient();
  EXPECT_EQ(transportsMade, 1);
  server->on("/api/order_query", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    res.set_content(R"({"errCode":0,"data":{"state":"paid"}})", "application/json");
  });
  auto running = spawn(client->requestResult("/api/order_query", "POST", {}, Json::object()));
  // The request must have reached the server before the reset, otherwise it could simply start on
  // the new transport. The handler's 500 ms keep it running meanwhile.
  ASSERT_TRUE(pumpUntil([&] { return server->count("/api/order_query") == 1; }));
  client->resetTransport();
  EXPECT_EQ(transportsMade, 2);
  ASSERT_TRUE(pumpUntil([&] { return running->done; }));
  // The answer arrives over the old transport, which therefore has to live until its last request
  // ends.
  EXPECT_EQ(dataOf(running), Json::parse(R"({"state":"paid"})"));

  // close() cuts what runs.
  server->on("/api/login_out", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    res.set_content(R"({"errCode":0})", "application/json");
  });
  auto cut = spawn(client->requestResult("/api/login_out", "GET", {}, std::nullopt));
  ASSERT_TRUE(pumpUntil([&] { return server->count("/api/login_out") == 1; }));
  client->close();
  // The limit of 700 ms is shorter than the handler's 800 ms, so the request can only be done
  // because close() ended it, not because the answer came.
  ASSERT_TRUE(pumpUntil([&] { return cut->done; }, 700));
  EXPECT_EQ(cut->failure(), failures::networkUnavailable());
  // A request that was cut got no answer, so it is reported as unreachable, unlike the 503 answers
  // in the retry test.
  EXPECT_EQ(reachability.back(), false);
  // Outlasts the 800 ms handler, so it is no longer running when the test ends.
  pumpFor(900);
}
