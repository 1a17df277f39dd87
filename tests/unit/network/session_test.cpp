/*
 * Drives the session controller through its provider graph against the local server and checks
 * restore, sign-in, sign-out, password change, binding and the device report. The consent flag and
 * the stored token live outside the graph, so building a new graph acts as a restart of the
 * application. Results are read from the recorded requests, the token store, the session epoch and
 * the hooks that note tunnel disconnects and line clears. Tests that begin with signInAsGuest
 * count requests and hook calls from zero.
 */
#include <condition_variable>
#include <mutex>

#include "core/app_providers.h"
#include "core/session_providers.h"
#include "core/storage/preferences.h"
#include "network_fixture.h"

using namespace velmora;
using namespace velmora::testing;

namespace {

// A token store whose clearing can be made to fail, like a locked secure storage.
class FlakyTokenStore final : public TokenStore {
 public:
  QCoro::Task<std::optional<QString>> read() override { co_return std::optional<QString>(token); }
  QCoro::Task<void> write(QString t) override {
    token = std::move(t);
    co_return;
  }
  QCoro::Task<void> clear() override {
    // Throws before the token is touched, so a failed clear leaves it in place. With failClears at
    // 1 the first call fails and the second succeeds.
    if (failClears > 0) {
      --failClears;
      throw failures::secureStorageError();
    }
    token.reset();
    co_return;
  }
  std::optional<QString> token;
  int failClears = 0;
};

// The default account: a guest with a numeric uid, no email and an empty membership list.
const std::string kUser = R"({"errCode":0,"data":{"uid":1001,"email":"","is_guest":1,"info":[]}})";

class SessionTest : public NetworkTest {
 protected:
  std::shared_ptr<MemoryPreferences> prefs = std::make_shared<MemoryPreferences>();
  std::shared_ptr<FlakyTokenStore> store = std::make_shared<FlakyTokenStore>();
  std::vector<bool> disconnects;  // the report flag of every tunnel disconnect
  int lineClears = 0;
  // Declared last so that it is destroyed first, while the store, the preferences and the fields
  // its hooks write to still exist.
  std::unique_ptr<Graph> graph;

  void SetUp() override {
    // Default answers for the calls that restore, guest sign-in and sign-out make. A test
    // overrides one by answering the same path again.
    server->answer("/api/ping", 200, "{}");
    server->answer("/api/get_userinfo", 200, kUser);
    server->answer("/api/yk_login", 200, R"({"errCode":0,"data":{"token":"guest-token"}})");
    server->answer("/api/login_out", 200, R"({"errCode":0})");
    resetGraph();
  }

  // A fresh start of the application over the same preferences and token store.
  void resetGraph() {
    // The old graph goes before the new one is built, so two sessions never work on the same store
    // at once.
    graph.reset();
    graph = std::make_unique<Graph>();
    Graph& g = *graph;
    // Overrides are set before anything is read from the graph, so the session is first built with
    // the test's config, clock and storage.
    g.overrideValue(configProvider, testConfig({server->origin()}));
    g.overrideValue(preferencesProvider, std::shared_ptr<Preferences>(prefs));
    g.overrideValue(deviceIdProvider, kDeviceId);
    g.overrideValue(clockProvider, std::shared_ptr<Clock>(clock));
    g.overrideValue(tokenStoreProvider, std::shared_ptr<TokenStore>(store));
    SessionTunnelHooks hooks;
    hooks.disconnect = [this](bool report) -> QCoro::Task<void> {
      // Only the flag is noted, in call order, so a test can tell a reported disconnect from a
      // silent one.
      disconnects.push_back(report);
      co_return;
    };
    hooks.clearSelectedLine = [this] { ++lineClears; };
    g.overrideValue(sessionTunnelHooksProvider, hooks);
  }

  // The key is built from a config without origins, so it matches the one the graph looks up only
  // while the storage namespace does not depend on the origin list.
  void consent() { prefs->setBool(testConfig({}).storageNamespace() + ".consent.v1", true); }
  std::shared_ptr<SessionController> session() { return graph->controller(sessionProvider); }
  SessionState state() { return graph->read(sessionProvider); }
  bool settled() { return !state().isLoading(); }
  // There are two levels of optional here: the outer one says that loading gave a result, the
  // inner one whether that result is an account. A restore that ends signed out has data but no
  // account.
  bool signedIn() { return state().hasData() && state().data && state().data->has_value(); }
  // Hides the int field of the same name in NetworkTest, which feeds only clients from makeClient;
  // this one reads the graph's own epoch.
  int epoch() { return graph->read(sessionEpochProvider); }

  // Consent, restore (no token), guest sign-in.
  void signInAsGuest() {
    consent();
    // Reading the state starts the restore; waiting for it to settle keeps it from overlapping the
    // sign-in.
    ASSERT_TRUE(pumpUntil([&] { return settled(); }));
    complete(session()->authenticate("yk_login", Json::object()));
    ASSERT_TRUE(signedIn());
    // Drops the traces of the sign-in itself, including its ping, account fetch and any hook
    // calls.
    server->clearRecords();
    disconnects.clear();
    lineClears = 0;
  }
};

}  // namespace

TEST_F(SessionTest, RestoreWithoutConsentContactsNobody) {
  EXPECT_TRUE(state().hasData());
  EXPECT_FALSE(signedIn());
  // Leaves time for a stray request to arrive, since an empty record right after the start would
  // prove little.
  pumpFor(200);
  EXPECT_TRUE(server->requests().empty());
  auto o = finish(session()->authenticate("yk_login", Json::object()));
  EXPECT_EQ(o->failure(), failures::consentRequired());
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(SessionTest, RestoreOutcomes) {
  struct Case {
    const char* name;
    // Each row is one start of the application: the token found in the store, the account answer
    // it meets and what must be left. Both errCode 3 and HTTP 401 mean a dead token, which is
    // removed from the store, and without a token the account is not asked for at all.
    std::optional<QString> token;
    int status;
    std::string userinfo;
    bool signedIn;
    int userinfoRequests;
  } cases[] = {
      {"no token", std::nullopt, 200, kUser, false, 0},
      {"valid token", "good", 200, kUser, true, 1},
      {"dead token", "dead", 200, R"({"errCode":3,"msg":"expired"})", false, 1},
      {"refused token", "dead", 401, "", false, 1},
  };
  consent();
  for (const auto& c : cases) {
    // The previous graph is dropped before the records are cleared, so nothing it still sends can
    // count towards this row.
    graph.reset();
    server->clearRecords();
    server->answer("/api/get_userinfo", c.status, c.userinfo);
    // Must be set before the new graph is read, because the restore takes its token from here.
    store->token = c.token;
    resetGraph();
    ASSERT_TRUE(pumpUntil([&] { return settled(); })) << c.name;
    EXPECT_TRUE(state().hasData()) << c.name;  // a dead token is no error
    EXPECT_EQ(signedIn(), c.signedIn) << c.name;
    EXPECT_EQ(store->token.has_value(), c.signedIn) << c.name;
    EXPECT_EQ(server->count("/api/ping"), 1) << c.name;
    EXPECT_EQ(server->count("/api/get_userinfo"), c.userinfoRequests) << c.name;
  }
}

TEST_F(SessionTest, FailedRestoreShowsTheErrorAndSignInStillWorks) {
  server->answer("/api/ping", 503, "");
  consent();
  ASSERT_TRUE(pumpUntil([&] { return settled(); }));
  ASSERT_TRUE(state().hasError());
  try {
    std::rethrow_exception(state().error);
  } catch (const ApiFailure& f) {
    EXPECT_EQ(f, failures::networkUnavailable());
  }
  server->answer("/api/ping", 200, "{}");
  // Taken after the failed restore, so the rise by one belongs to the sign-in alone.
  const int before = epoch();
  complete(session()->authenticate("yk_login", Json::object()));
  EXPECT_TRUE(signedIn());
  EXPECT_EQ(epoch(), before + 1);
  EXPECT_EQ(store->token, "guest-token");
  EXPECT_EQ(server->count("/api/ping"), 2);  // the failed probe did not count as initialised
}

TEST_F(SessionTest, SignInActions) {
  signInAsGuest();
  // The first sign-in's records were cleared: look at a second guest sign-in.
  complete(session()->authenticate("yk_login", Json::object()));
  auto yk = server->requests("/api/yk_login");
  ASSERT_EQ(yk.size(), 1u);
  EXPECT_EQ(yk[0].method, "GET");
  EXPECT_TRUE(yk[0].body.empty());
  // Signing in over an account stops the tunnel without a report and forgets the line.
  EXPECT_EQ(disconnects, std::vector<bool>{false});
  EXPECT_EQ(lineClears, 1);

  server->answer("/api/login_pwd", 200, R"({"errCode":0,"data":{"token":"pwd-token"}})");
  Json body = {{"account", "a@b.test"}, {"pwd", "secret-pw"}};
  complete(session()->authenticate("login_pwd", body));
  auto pwd = server->requests("/api/login_pwd");
  ASSERT_EQ(pwd.size(), 1u);
  EXPECT_EQ(pwd[0].method, "POST");
  EXPECT_EQ(Json::parse(pwd[0].body), body);
  EXPECT_EQ(store->token, "pwd-token");
  // The request carries the token of the account still signed in; the new token replaces it only
  // after the answer.
  EXPECT_EQ(pwd[0].header("Authorization"), "Bearer guest-token");

  // No token in the answer: nothing is stored.
  server->answer("/api/login_code", 200, R"({"errCode":0,"data":{"uid":5}})");
  auto o = finish(session()->authenticate("login_code", Json::object()));
  EXPECT_EQ(o->failure(), failures::responseDecodeError());
  // The answer failed before anything was stored, so the earlier sign-in keeps its token.
  EXPECT_EQ(store->token, "pwd-token");
  EXPECT_FALSE(session()->busy());

  // The account fetch after a stored token fails: the token goes again.
  server->answer("/api/register_code", 200, R"({"errCode":0,"data":{"token":"new-token"}})");
  // An answer without a uid makes the account fetch fail after new-token was stored. Unlike the
  // case above, the earlier session is not brought back: the store ends empty and the user signed
  // out.
  server->answer("/api/get_userinfo", 200, R"({"errCode":0,"data":{"email":"x"}})");
  o = finish(session()->authenticate("register_code", Json::object()));
  EXPECT_EQ(o->failure(), failures::responseDecodeError());  // an account without id
  EXPECT_FALSE(store->token.has_value());
  EXPECT_FALSE(signedIn());
}

TEST_F(SessionTest, LogoutAndDelete) {
  signInAsGuest();
  server->answer("/api/revoke_account", 200, R"({"errCode":500,"msg":"cannot delete"})");
  // The server refuses the deletion, so the session and its token must survive; only the tunnel
  // has been disconnected by then.
  auto del = finish(session()->logout(true));
  EXPECT_EQ(del->failure(), ApiFailure(500, "cannot delete"));
  EXPECT_TRUE(signedIn());
  EXPECT_EQ(store->token, "guest-token");

  // Sign-out must finish locally even when the server answers with an error.
  server->answer("/api/login_out", 500, "");
  const int before = epoch();
  complete(session()->logout());
  EXPECT_FALSE(signedIn());
  EXPECT_FALSE(store->token.has_value());
  EXPECT_EQ(epoch(), before + 1);
  EXPECT_EQ(server->count("/api/login_out"), 1);
  // Sign-out disconnects with its report, then the session end disconnects silently.
  EXPECT_EQ(disconnects, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(lineClears, 1);
}

TEST_F(SessionTest, PasswordChangeWhoseLocalSignOutFailsIsRetriedWithoutChangingAgain) {
  signInAsGuest();
  server->answer("/api/reset_pwd", 200, R"({"errCode":0})");
  // The server accepts the new password, but the first attempt to clear the token throws, which
  // leaves the user signed in with only the cleanup outstanding.
  store->failClears = 1;
  auto first = finish(session()->changePassword("old-pw", "new-pw", "new-pw", true));
  EXPECT_EQ(first->failure(), failures::passwordChangedCleanupRetry());
  ASSERT_EQ(server->count("/api/reset_pwd"), 1);
  EXPECT_EQ(Json::parse(server->requests("/api/reset_pwd")[0].body),
            Json::parse(
                R"({"old_pwd":"old-pw","new_pwd":"new-pw","new_pwd_again":"new-pw","offline":1})"));
  EXPECT_TRUE(signedIn());
  EXPECT_FALSE(session()->busy());

  // Same arguments as before: this call only finishes the local sign-out, which the unchanged
  // request count shows.
  auto second = finish(session()->changePassword("old-pw", "new-pw", "new-pw", true));
  ASSERT_FALSE(second->error);
  EXPECT_TRUE(*second->value);
  EXPECT_EQ(server->count("/api/reset_pwd"), 1);  // the password is not changed twice
  EXPECT_FALSE(signedIn());
  EXPECT_FALSE(store->token.has_value());
  EXPECT_FALSE(session()->pendingCleanup());

  // The cleanup signed the user out, so a further change is refused as an expired session.
  auto signedOut = finish(session()->changePassword("a", "b", "b", false));
  EXPECT_EQ(signedOut->failure(), ApiFailure(401, "sessionExpired"));
}

TEST_F(SessionTest, PasswordChangeOverlappingASignOutGivesFalse) {
  signInAsGuest();
  server->on("/api/reset_pwd", [](const httplib::Request&, httplib::Response& res) {
    // Holds the answer back so that the second call and expire() both run while the first change
    // is in flight; the delay has to outlast them.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    res.set_content(R"({"errCode":0})", "application/json");
  });
  auto change = spawn(session()->changePassword("o", "n", "n", false));
  // The request is recorded before its handler sleeps, so this returns while the answer is still
  // held.
  ASSERT_TRUE(pumpUntil([&] { return server->count("/api/reset_pwd") == 1; }));
  auto again = finish(session()->changePassword("o", "n", "n", false));
  EXPECT_EQ(again->failure(), failures::requestInProgress());
  complete(session()->expire());
  ASSERT_TRUE(pumpUntil([&] { return change->done; }));
  ASSERT_FALSE(change->error);
  // The session ended during the request, so the change reports false rather than an error, and
  // the busy flag is released.
  EXPECT_FALSE(*change->value);
  EXPECT_FALSE(session()->busy());
}

TEST_F(SessionTest, ConcurrentDeadTokenAnswersEndTheSessionOnce) {
  signInAsGuest();
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  server->on("/api/order_list", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(m);
    ++arrived;
    cv.notify_all();
    // Neither answer leaves until both requests have arrived, so both were sent under the same
    // session. The five-second limit keeps the test from hanging if one never comes.
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return arrived >= 2; });
    res.set_content(R"({"errCode":3})", "application/json");
  });
  auto repo = graph->read(repositoryProvider);
  const int before = epoch();
  const int generation = session()->generation();
  auto a = spawn(repo->fetch("order_list"));
  auto b = spawn(repo->fetch("order_list"));
  // Both calls must be done before the test returns, because the handler refers to the locals m,
  // cv and arrived.
  ASSERT_TRUE(pumpUntil([&] { return a->done && b->done; }));
  EXPECT_EQ(a->failure(), failures::sessionExpired());
  EXPECT_EQ(b->failure(), failures::sessionExpired());
  EXPECT_FALSE(signedIn());
  // Two dead-token answers raise the epoch and the generation by one each, not by two: the later
  // one finds the session already ended.
  EXPECT_EQ(epoch(), before + 1);
  EXPECT_EQ(session()->generation(), generation + 1);
  EXPECT_FALSE(store->token.has_value());
}

TEST_F(SessionTest, BindRefreshesTheAccount) {
  signInAsGuest();
  server->answer("/api/yk_bind", 200, R"({"errCode":0})");
  // The bind answer itself holds no account data, so the new email and membership can only come
  // from a second account fetch.
  server->answer(
      "/api/get_userinfo", 200,
      R"({"errCode":0,"data":{"uid":1001,"email":"a@b.test","is_guest":0,"info":[{"is_active":"1"}],"invite_code":"XY"}})");
  complete(session()->bind({{"account", "a@b.test"}, {"pwd", "pw"}, {"code", "123456"}}));
  const auto account = session()->account();
  ASSERT_TRUE(account);
  EXPECT_EQ(account->email, "a@b.test");
  EXPECT_FALSE(account->isGuest);
  EXPECT_TRUE(account->hasMembership());
  EXPECT_TRUE(account->membershipStatusKnown());
  EXPECT_EQ(server->count("/api/yk_bind"), 1);
}

TEST_F(SessionTest, DeviceReportFollowsTheSession) {
  server->answer("/api/report_device", 200, R"({"errCode":0})");
  // The listener keeps the provider active through the sign-ins and sign-outs below, so sub has to
  // stay in scope.
  auto sub = graph->listen(deviceRegistrationProvider, [](const AsyncValue<bool>&) {});
  consent();
  complete(session()->authenticate("yk_login", Json::object()));
  ASSERT_TRUE(pumpUntil([&] { return server->count("/api/report_device") == 1; }));
  const auto report = server->requests("/api/report_device")[0];
  EXPECT_EQ(report.method, "POST");
  const Json body = Json::parse(report.body);
  EXPECT_EQ(body["platform"], "linux");
  EXPECT_EQ(body["appVersion"], "2.3.4");
  EXPECT_EQ(body["network"], "unknown");
  // Signing in again rebuilds the entry, but a report is due once a day only.
  complete(session()->logout());
  complete(session()->authenticate("yk_login", Json::object()));
  // Gives an unwanted second report time to arrive before the count is checked.
  pumpFor(300);
  EXPECT_EQ(server->count("/api/report_device"), 1);
  // One day in milliseconds (24 × 60 × 60 × 1000). Only the fake clock moves, and the report then
  // follows the next sign-in.
  clock->advance(86'400'000);
  complete(session()->logout());
  complete(session()->authenticate("yk_login", Json::object()));
  ASSERT_TRUE(pumpUntil([&] { return server->count("/api/report_device") == 2; }));
}
