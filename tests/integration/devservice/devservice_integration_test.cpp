// Starts the real service binary on free loopback ports with a throw-away CA and talks to it
// over HTTPS like a client would.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "crypto.h"
#include "protocol.h"
#include "seed.h"

using namespace velmora::devservice;
namespace fs = std::filesystem;

namespace {

// The same key and secret go to the service as --app-key and --api-secret and into the request
// signing and deciphering below, so both sides agree as long as these constants are the one source
// for them.
constexpr const char* kAppKey = "it-app-key";
constexpr const char* kSecret = "fedcba9876543210";

// The zeroed address leaves the port at 0, which asks the kernel to pick an unused one.
// getsockname then reads back the choice, and ntohs turns it from network to host byte order.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A file that cannot be opened gives an empty string instead of an error, so codeFor then finds no
// match and the start-up failure message simply has no log text.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Wall-clock time since the Unix epoch, because the service compares it with its own clock.
// Callers that need seconds divide by 1000.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Throw-away CA and a server certificate for 127.0.0.1 and ::1, made with the openssl tool.
void makeCertificates(const fs::path& dir) {
  const std::string d = dir.string();
  // With set -e a failing openssl step ends the script with a non-zero status, which is what the
  // check on the result of std::system relies on. Each step reads files written by the steps
  // before it: ca.key, then ca.pem, then the server request, then the signed server.pem.
  const std::string script =
      "set -e; cd '" + d +
      "'; openssl ecparam -name prime256v1 -genkey -noout -out ca.key 2>/dev/null;"
      "openssl req -x509 -new -key ca.key -sha256 -days 2 -subj /CN=it-ca "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign "
      "-out ca.pem 2>/dev/null;"
      "openssl ecparam -name prime256v1 -genkey -noout -out server.key 2>/dev/null;"
      "openssl req -new -key server.key -subj /CN=127.0.0.1 -out server.csr 2>/dev/null;"
      "printf 'subjectAltName=IP:127.0.0.1,IP:::1\\nextendedKeyUsage=serverAuth\\n' > ext;"
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
      "-sha256 -extfile ext -out server.pem 2>/dev/null";
  ASSERT_EQ(std::system(script.c_str()), 0) << "openssl failed";
}

// One answer in the form the tests compare. A request that got no response keeps status 0 and a
// null env, so code() gives -999 and data() gives null.
struct Reply {
  int status = 0;
  Json env;
  std::string body;
  // The service answers in two envelope styles, one with errCode, where success is 0, and one with
  // code, where the tests expect 200. This reads whichever is there, errCode first, and gives -999
  // when neither is present or the body was not a JSON object.
  int code() const {
    if (env.contains("errCode")) return env["errCode"].get<int>();
    if (env.contains("code")) return env["code"].get<int>();
    return -999;
  }
  // A copy, so reading a member that is missing gives null instead of undefined behaviour.
  Json data() const { return env.is_object() && env.contains("data") ? env["data"] : Json(); }
};

// Owns one run of the service as a child process. start() and stop() may alternate on the same
// object: the database path stays the same while the ports and the log file name are chosen again
// at each start, which is how the lottery test restarts on its old data.
class ServiceProcess {
 public:
  ServiceProcess(fs::path dir, fs::path db, std::string seedFile = {})
      : dir_(std::move(dir)), db_(std::move(db)), seed_(std::move(seedFile)) {}
  // Stopping here also covers a test that returns early from a failed ASSERT, so the child does
  // not outlive the object.
  ~ServiceProcess() { stop(); }

  void start() {
    port_ = freePort();
    httpPort_ = freePort();
    // The port in the name ties the log to this run, and codeFor and the failure message below
    // read that file.
    logFile_ = dir_ / ("service-" + std::to_string(port_) + ".log");
    // The vector is filled before the fork, so the child inherits finished strings and just has to
    // point argv at them.
    std::vector<std::string> args = {binary(),
                                     "--listen",
                                     "127.0.0.1:" + std::to_string(port_),
                                     "--http-listen",
                                     "127.0.0.1:" + std::to_string(httpPort_),
                                     "--tls-cert",
                                     (dir_ / "server.pem").string(),
                                     "--tls-key",
                                     (dir_ / "server.key").string(),
                                     "--db",
                                     db_.string(),
                                     "--app-key",
                                     kAppKey,
                                     "--api-secret",
                                     kSecret,
                                     "--log-file",
                                     logFile_.string(),
                                     "--log-level",
                                     "info"};
    if (!seed_.empty()) {
      args.push_back("--seed");
      args.push_back(seed_);
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // The service goes away with the test, even when the test aborts.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // execv wants a null-terminated array of mutable char pointers. They point into args, which
      // stays alive in the child until the process image is replaced.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      // Standard error is discarded because the tests read the service's log from its file. _exit
      // is reached just when execv fails, and it leaves without running the parent's cleanup
      // handlers a second time.
      const int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // Polls until the service answers over verified TLS, which shows that the port, the
    // certificate and the routes are up. The pauses alone add up to 200 times 50 ms, or 10
    // seconds, before the test is failed.
    for (int i = 0; i < 200; ++i) {
      auto res = client()->Get("/api/ping");
      if (res && res->status == 200) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // FAIL returns from the function it stands in, which is why start() has to return void.
    FAIL() << "service did not start; log:\n" << readFile(logFile_);
  }

  void stop() {
    // The test for a positive pid makes stop() harmless before a start, after an earlier stop and
    // after a failed fork. Without it kill would get -1, which signals every process the user may
    // signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Waiting for the exit matters as much as the signal: it reaps the child and means that the
      // process is gone before a restart opens the same database or the directory is removed.
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  static std::string binary() {
    const char* bin = std::getenv("DEVSERVICE_BIN");
    return bin != nullptr ? bin : "velmora-devservice";
  }

  // Builds a new connection from the current port_, so callers keep working after a restart has
  // moved the service. Trust comes from the throw-away ca.pem with verification switched on, so a
  // wrong or missing certificate makes requests fail instead of passing unnoticed.
  std::unique_ptr<httplib::SSLClient> client() const {
    auto cli = std::make_unique<httplib::SSLClient>("127.0.0.1", port_);
    cli->set_ca_cert_path((dir_ / "ca.pem").string().c_str());
    cli->enable_server_certificate_verification(true);
    cli->set_connection_timeout(5, 0);
    cli->set_read_timeout(10, 0);
    return cli;
  }

  // The newest code written to the log for an address.
  std::string codeFor(const std::string& email) const {
    // The log is read again on each call, so a code requested a moment ago can be found.
    const std::string log = readFile(logFile_);
    const std::regex re("code for " + email + ": ([0-9]{6})");
    std::string code;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator();
         ++it) {
      // Overwriting on each match leaves the last one in the file, which is the newest because the
      // log is read from top to bottom. With no match the result stays empty.
      code = (*it)[1];
    }
    return code;
  }

  // Runs an admin subcommand against the same database.
  int admin(const std::string& args) const {
    // The arguments are pasted into a shell command as they are, so a caller must quote a value
    // that contains spaces itself, as the feedback reply does. The result is the status from
    // std::system, where 0 means that the command ran and succeeded.
    const std::string cmd =
        "'" + binary() + "' admin --db '" + db_.string() + "' " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str());
  }

  int port() const { return port_; }
  int httpPort() const { return httpPort_; }
  const fs::path& logFile() const { return logFile_; }

 private:
  fs::path dir_;
  fs::path db_;
  std::string seed_;
  fs::path logFile_;
  int port_ = 0;
  int httpPort_ = 0;
  pid_t pid_ = -1;
};

// A signed client: one device, optionally holding a token.
struct Api {
  // Held by reference, so the ServiceProcess must outlive the Api. Because the port is looked up
  // through it at each request, an Api made before a restart can go on being used after it.
  const ServiceProcess& service;
  std::string device = "it-device-1";
  std::string token;
  std::string platform = "linux";

  // The same text t goes into X-App-Ts and into the signature, as the two must agree. The
  // signature covers app key, device, platform and time; the bearer token travels beside it and is
  // left out while no one is signed in.
  httplib::Headers headers(std::int64_t ts) const {
    const std::string t = std::to_string(ts);
    httplib::Headers h = {{"X-App-Key", kAppKey},
                          {"X-App-Platform", platform},
                          {"X-App-Device-Id", device},
                          {"X-App-Device-Name", "Test " + device},
                          {"X-App-Version", "1.0.0"},
                          {"X-App-Ts", t},
                          {"X-App-Sg", requestSignature(kAppKey, device, platform, t, kSecret)}};
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    return h;
  }

  static Reply wrap(const httplib::Result& res) {
    Reply r;
    if (!res) return r;
    r.status = res->status;
    r.body = res->body;
    // The last argument turns exceptions off, so a body that is not JSON, such as an HTML page,
    // gives a discarded value and code() returns -999 instead of the test being aborted.
    r.env = Json::parse(res->body, nullptr, false);
    return r;
  }

  // A ts of 0 stands for the current time. Passing another value signs the request correctly for
  // that moment, which lets the window test vary the age alone.
  Reply get(const std::string& pathAndQuery, std::int64_t ts = 0) const {
    auto cli = service.client();
    return wrap(cli->Get(pathAndQuery.c_str(), headers(ts ? ts : nowMs())));
  }
  Reply post(const std::string& path, const Json& body) const { return postRaw(path, body.dump()); }
  // Sends the bytes untouched, so tests can post cut-off JSON or oversized text that a Json value
  // could not express.
  Reply postRaw(const std::string& path, const std::string& body) const {
    auto cli = service.client();
    return wrap(cli->Post(path.c_str(), headers(nowMs()), body, "application/json"));
  }
  // yk_login is a GET and ignores the body; other actions are posted to /api/ plus their name. The
  // token is kept for later requests, and a failed sign-in clears it, so those requests go out
  // without an Authorization header rather than with a stale session.
  std::string signIn(const std::string& action, const Json& body) {
    Reply r = action == "yk_login" ? get("/api/yk_login") : post("/api/" + action, body);
    EXPECT_EQ(r.code(), 0) << action << ": " << r.body;
    token = r.code() == 0 ? r.data()["token"].get<std::string>() : "";
    return token;
  }
};

// Node lists arrive as one enciphered string in data, which this opens with the shared secret and
// parses. On a wrong type or a failed decipher it records a failure and returns null, whose size
// is 0, so the caller's own checks fail too instead of crashing.
Json decipher(const Json& data) {
  EXPECT_TRUE(data.is_string()) << data.dump();
  if (!data.is_string()) return nullptr;
  auto plain = crypto::decipherData(data.get<std::string>(), kSecret);
  EXPECT_TRUE(plain);
  return plain ? Json::parse(*plain, nullptr, false) : Json(nullptr);
}

// The tests of this suite share one service and one database, and what a test writes stays there
// for the next. They keep apart by using their own device ids and accounts, and a new test has to
// do the same.
class DevService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the chosen name over the X characters, so the template must be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/devservice-it-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    makeCertificates(dir_);
    service_ = std::make_unique<ServiceProcess>(dir_, dir_ / "main.sqlite");
    service_->start();
  }
  static void TearDownTestSuite() {
    // The service has to be stopped before its directory is deleted. The error_code overload below
    // keeps a failed removal from throwing.
    service_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static fs::path dir_;
  static std::unique_ptr<ServiceProcess> service_;
};
fs::path DevService::dir_;
std::unique_ptr<ServiceProcess> DevService::service_;

TEST_F(DevService, HelpDocumentsEveryOption) {
  const std::string cmd = "'" + ServiceProcess::binary() + "' --help";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  // pclose gives the exit status of the command, so --help must also end successfully and not just
  // print.
  EXPECT_EQ(::pclose(p), 0);
  for (const char* opt : {"--listen", "--http-listen", "--tls-cert", "--tls-key", "--db",
                          "--app-key", "--api-secret", "--seed", "--log-level", "--log-file",
                          "--public-origin", "set-membership", "reply-feedback"}) {
    EXPECT_NE(out.find(opt), std::string::npos) << opt;
  }
}

TEST_F(DevService, GuestSignInThenCatalogueWithEncipheredNodes) {
  auto cli = service_->client();
  auto ping = cli->Get("/api/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);

  // The plain client sends none of the X-App headers, so the request is turned down at the app key
  // before signature or session matter.
  auto unsignedReply = Api::wrap(cli->Get("/api/get_userinfo"));
  EXPECT_EQ(unsignedReply.status, 403);
  EXPECT_EQ(unsignedReply.code(), err::kBadAppKey);

  Api api{*service_, "guest-device"};
  api.signIn("yk_login", nullptr);
  Reply me = api.get("/api/get_userinfo");
  ASSERT_EQ(me.code(), 0) << me.body;
  EXPECT_EQ(me.data()["is_guest"], 1);
  EXPECT_FALSE(me.data()["uid"].get<std::string>().empty());
  EXPECT_TRUE(me.data()["info"].is_array());

  // The same device signs in as the same guest again.
  Api again{*service_, "guest-device"};
  again.signIn("yk_login", nullptr);
  EXPECT_EQ(again.get("/api/get_userinfo").data()["uid"], me.data()["uid"]);

  // The query is the percent-encoded form of [50,100,200].
  Reply regions = api.get("/api/region_list?groups=%5B50%2C100%2C200%5D");
  ASSERT_EQ(regions.code(), 0) << regions.body;
  std::set<int> levels;
  for (const auto& r : regions.data()) {
    EXPECT_FALSE(r["iso_code"].get<std::string>().empty());
    for (const auto& l : r["lines"]) levels.insert(l["group"].get<int>());
  }
  // Comparing whole sets checks both directions: each requested level has at least one line, and
  // no line of another level slips in. The next call shows that narrowing the filter to 50 still
  // lists three regions.
  EXPECT_EQ(levels, (std::set<int>{50, 100, 200}));
  EXPECT_EQ(api.get("/api/region_list?groups=%5B50%5D").data().size(), 3u);

  Reply autoNodes = api.get("/api/auto_node_list");
  ASSERT_EQ(autoNodes.code(), 0) << autoNodes.body;
  const Json nodes = decipher(autoNodes.data());
  std::set<std::string> protocols;
  for (const auto& n : nodes) {
    protocols.insert(n["node_type_client"].get<std::string>());
    EXPECT_EQ(n["host"], "127.0.0.1");
    EXPECT_FALSE(n["wg_key"].get<std::string>().empty());
    EXPECT_GT(n["id"].get<int>(), 0);
  }
  // Again a set comparison, so a protocol that is missing and one that is unexpected both fail,
  // while several nodes of one protocol are fine.
  EXPECT_EQ(protocols, (std::set<std::string>{"shadowsocks", "vmess", "vless", "trojan"}));

  // The free line answers without membership, enciphered as well.
  Reply free = api.post("/api/node_list", {{"line_id", 101}, {"type", "free"}});
  ASSERT_EQ(free.code(), 0) << free.body;
  EXPECT_EQ(decipher(free.data()).size(), 4u);
}

TEST_F(DevService, SignatureWindowAndHeaders) {
  Api api{*service_, "window-device"};
  api.signIn("yk_login", nullptr);
  // One reading of the clock serves the four cases. They lie a minute either side of the limit, at
  // 240,000 ms accepted and 360,000 ms refused, so the time the requests take cannot tip a case
  // over.
  const std::int64_t now = nowMs();
  struct Case {
    const char* name;
    std::int64_t ts;
    int code;
  };
  for (const Case& c :
       std::vector<Case>{{"4 minutes old", now - 4 * 60'000, 0},
                         {"4 minutes ahead", now + 4 * 60'000, 0},
                         {"6 minutes old", now - 6 * 60'000, err::kBadTimestamp},
                         {"6 minutes ahead", now + 6 * 60'000, err::kBadTimestamp}}) {
    EXPECT_EQ(api.get("/api/get_userinfo", c.ts).code(), c.code) << c.name;
  }
  // A signature for another device id, or another key, is refused.
  auto cli = service_->client();
  httplib::Headers h = api.headers(nowMs());
  // Headers is a multimap, so emplace would add a second device id beside the first. The old one
  // is erased so that the request carries just the id that the signature was not made for.
  h.erase("X-App-Device-Id");
  h.emplace("X-App-Device-Id", "someone-else");
  EXPECT_EQ(Api::wrap(cli->Get("/api/get_userinfo", h)).code(), err::kBadSignature);
  // Unknown tokens answer errCode 3 (the client's "session expired").
  Api stranger{*service_, "window-device", std::string(64, 'a')};
  EXPECT_EQ(stranger.get("/api/get_userinfo").code(), err::kSessionDead);
}

TEST_F(DevService, EmailSignInFlows) {
  Api api{*service_, "mail-device"};
  const std::string a = "alice@velmora.test";
  // Sent with spaces and capitals on purpose. The refusal of the next request as too soon and the
  // log lookup under the plain lower-case address both depend on the service having normalised it.
  const Reply sent = api.post("/api/send_code", {{"account", "  Alice@Velmora.TEST "}});
  ASSERT_EQ(sent.code(), 0);
  EXPECT_EQ(api.post("/api/send_code", {{"account", a}}).code(), err::kCodeTooSoon);
  EXPECT_EQ(api.post("/api/send_code", {{"account", "not-an-address"}}).code(), err::kBadEmail);
  const std::string code = service_->codeFor(a);
  ASSERT_EQ(code.size(), 6u);
  // The code reaches the log only, never an answer.
  EXPECT_EQ(sent.body.find(code), std::string::npos);
  EXPECT_TRUE(sent.data().is_null());

  EXPECT_EQ(
      api.post("/api/register_code", {{"account", a}, {"pwd", "short"}, {"code", code}}).code(),
      err::kWeakPassword);
  // Picks a guess that is sure to differ: 000000 normally, or 111111 when the real code happens to
  // be 000000.
  const std::string wrong = code == "000000" ? "111111" : "000000";
  EXPECT_EQ(api.post("/api/register_code", {{"account", a}, {"pwd", "password-1"}, {"code", wrong}})
                .code(),
            err::kBadCode);
  // The same code still works after the weak password and the wrong guess above, so neither failed
  // attempt may use it up. That is why the two refusals come first.
  api.signIn("register_code", {{"account", a}, {"pwd", "password-1"}, {"code", code}});
  EXPECT_EQ(api.get("/api/get_userinfo").data()["email"], a);
  EXPECT_EQ(api.get("/api/get_userinfo").data()["is_guest"], 0);
  // The code was used up.
  EXPECT_EQ(api.post("/api/login_code", {{"account", a}, {"code", code}}).code(), err::kBadCode);

  Api other{*service_, "mail-device-2"};
  EXPECT_EQ(other.post("/api/login_pwd", {{"account", a}, {"pwd", "password-2"}}).code(),
            err::kWrongCredentials);
  other.signIn("login_pwd", {{"account", a}, {"pwd", "password-1"}});

  // Code sign-in and a forgotten password, on accounts made by the admin command.
  ASSERT_EQ(service_->admin("create-account carol@velmora.test carol-password"), 0);
  // The request comes from the session signed in as alice, which shows that a code can be asked
  // for an address other than the session's own. The same holds for dave below.
  ASSERT_EQ(api.post("/api/send_code", {{"account", "carol@velmora.test"}}).code(), 0);
  Api carol{*service_, "carol-device"};
  carol.signIn("login_code", {{"account", "carol@velmora.test"},
                              {"code", service_->codeFor("carol@velmora.test")}});
  ASSERT_EQ(service_->admin("create-account dave@velmora.test dave-password"), 0);
  Api dave{*service_, "dave-device"};
  // Dave signs in before the reset so that there is an old session for the reset to end.
  dave.signIn("login_pwd", {{"account", "dave@velmora.test"}, {"pwd", "dave-password"}});
  ASSERT_EQ(api.post("/api/send_code", {{"account", "dave@velmora.test"}}).code(), 0);
  EXPECT_EQ(api.post("/api/forget_pwd", {{"account", "dave@velmora.test"},
                                         {"pwd", "dave-new-password"},
                                         {"code", service_->codeFor("dave@velmora.test")}})
                .code(),
            0);
  EXPECT_EQ(dave.get("/api/get_userinfo").code(), err::kSessionDead);  // old sessions end
  dave.signIn("login_pwd", {{"account", "dave@velmora.test"}, {"pwd", "dave-new-password"}});

  // A guest binds an address and keeps its uid.
  Api guest{*service_, "binding-device"};
  guest.signIn("yk_login", nullptr);
  const Json uid = guest.get("/api/get_userinfo").data()["uid"];
  const std::string b = "bob@velmora.test";
  ASSERT_EQ(guest.post("/api/send_code", {{"account", b}}).code(), 0);
  // Alice's address was registered above. The code here is a filler, and the expected answer is
  // about the address, so that check has to be reported ahead of the code.
  EXPECT_EQ(guest.post("/api/yk_bind", {{"account", a}, {"pwd", "password-9"}, {"code", "123456"}})
                .code(),
            err::kEmailTaken);
  EXPECT_EQ(guest
                .post("/api/yk_bind",
                      {{"account", b}, {"pwd", "password-3"}, {"code", service_->codeFor(b)}})
                .code(),
            0);
  const Json bound = guest.get("/api/get_userinfo").data();
  EXPECT_EQ(bound["uid"], uid);
  EXPECT_EQ(bound["email"], b);
  EXPECT_EQ(bound["is_guest"], 0);
}

TEST_F(DevService, DevicesPasswordChangeAndSignOut) {
  ASSERT_EQ(service_->admin("create-account erin@velmora.test erin-password"), 0);
  const Json creds = {{"account", "erin@velmora.test"}, {"pwd", "erin-password"}};
  Api one{*service_, "erin-1"};
  // The second device is revoked by hand and the third is ended by the password change, so each
  // way of losing a session has its own witness.
  Api two{*service_, "erin-2"};
  Api three{*service_, "erin-3"};
  one.signIn("login_pwd", creds);
  two.signIn("login_pwd", creds);
  three.signIn("login_pwd", creds);
  ASSERT_EQ(one.post("/api/report_device", {{"platform", "linux"}, {"screenWidth", 400}}).code(),
            0);
  EXPECT_EQ(one.post("/api/report_device", {{"screenWidth", "wide"}}).code(), err::kBadRequest);

  Reply devices = one.get("/api/device_list");
  ASSERT_EQ(devices.data().size(), 3u) << devices.body;
  // The own entry is found by is_self and the second by its name, which Api::headers builds as
  // "Test " plus the device id. The ids stay empty if nothing matches, which the assertion below
  // catches for the own device.
  std::string selfId;
  std::string twoId;
  for (const auto& d : devices.data()) {
    if (d["is_self"] == 1) selfId = d["id"];
    if (d["device_name"] == "Test erin-2") twoId = d["id"];
  }
  ASSERT_FALSE(selfId.empty());
  // A session may not revoke the device it runs on; login_out is the way to end that one, as
  // tested further down.
  EXPECT_NE(one.post("/api/revoke_device", {{"id", selfId}}).code(), 0);
  EXPECT_EQ(one.post("/api/revoke_device", {{"id", twoId}}).code(), 0);
  EXPECT_EQ(two.get("/api/get_userinfo").code(), err::kSessionDead);

  // Changing the password with "offline" ends the other sessions, not this one.
  EXPECT_EQ(one.post("/api/reset_pwd", {{"old_pwd", "wrong-password"},
                                        {"new_pwd", "erin-password-2"},
                                        {"new_pwd_again", "erin-password-2"},
                                        {"offline", 1}})
                .code(),
            err::kWrongCredentials);
  // The old password is right here and the two new ones differ, so the mismatch alone causes the
  // refusal. Both refused attempts precede the real change because erin-password stops being valid
  // after it.
  EXPECT_EQ(one.post("/api/reset_pwd", {{"old_pwd", "erin-password"},
                                        {"new_pwd", "erin-password-2"},
                                        {"new_pwd_again", "erin-password-3"},
                                        {"offline", 1}})
                .code(),
            err::kPasswordMismatch);
  EXPECT_EQ(one.post("/api/reset_pwd", {{"old_pwd", "erin-password"},
                                        {"new_pwd", "erin-password-2"},
                                        {"new_pwd_again", "erin-password-2"},
                                        {"offline", 1}})
                .code(),
            0);
  EXPECT_EQ(three.get("/api/get_userinfo").code(), err::kSessionDead);
  EXPECT_EQ(one.get("/api/get_userinfo").code(), 0);

  EXPECT_EQ(one.get("/api/login_out").code(), 0);
  EXPECT_EQ(one.get("/api/get_userinfo").code(), err::kSessionDead);

  Api four{*service_, "erin-4"};
  four.signIn("login_pwd", {{"account", "erin@velmora.test"}, {"pwd", "erin-password-2"}});
  EXPECT_EQ(four.get("/api/revoke_account").code(), 0);
  EXPECT_EQ(four.get("/api/get_userinfo").code(), err::kSessionDead);
  // After the account is revoked the right password gets the same answer as a wrong one, so the
  // reply does not tell that the account once existed.
  EXPECT_EQ(
      four.post("/api/login_pwd", {{"account", "erin@velmora.test"}, {"pwd", "erin-password-2"}})
          .code(),
      err::kWrongCredentials);
}

TEST_F(DevService, MembershipGatingAndAPaidOrder) {
  // Asks for a member line at level 100. The same call is repeated as the account's state changes,
  // so a different code comes from the membership and not from the request.
  auto gate = [](const Api& api, int line) {
    return api.post("/api/node_list", {{"line_id", line}, {"type", "vip"}, {"level", "100"}});
  };
  Api guest{*service_, "gating-guest"};
  guest.signIn("yk_login", nullptr);
  EXPECT_EQ(gate(guest, 102).code(), err::kNoMembership);
  EXPECT_EQ(guest.get("/api/pay_client?vip_id=11&pay_channel_target_id=1").code(),
            err::kGuestNotAllowed);
  // A trial opens ordinary member lines but not the line closed to trials.
  Reply claim = guest.post("/api/free_member_claim", Json::object());
  ASSERT_EQ(claim.code(), 0);
  EXPECT_EQ(claim.data()["claimed"], true);
  // A repeated claim is answered with claimed false in data and not treated as an error by this
  // check.
  EXPECT_EQ(guest.post("/api/free_member_claim", Json::object()).data()["claimed"], false);
  EXPECT_EQ(gate(guest, 302).code(), err::kTrialNotAllowed);
  EXPECT_EQ(gate(guest, 102).code(), 0);

  ASSERT_EQ(service_->admin("create-account frank@velmora.test frank-password"), 0);
  Api frank{*service_, "frank-device"};
  frank.signIn("login_pwd", {{"account", "frank@velmora.test"}, {"pwd", "frank-password"}});
  // An expired membership has its own code, unlike the guest above who had none at all.
  ASSERT_EQ(service_->admin("set-membership frank@velmora.test 100 expired"), 0);
  EXPECT_EQ(gate(frank, 102).code(), err::kMembershipExpired);

  // Catalogue and channels in the forms the membership screen reads (code style).
  Reply catalogue = frank.get("/api/vip_types");
  // Success is 200 in this envelope style, while the pay_client and node_list answers around it
  // use 0.
  ASSERT_EQ(catalogue.code(), 200) << catalogue.body;
  EXPECT_EQ(catalogue.data()["groups"][0]["packages"][0]["id"], 11);
  EXPECT_FALSE(catalogue.data()["payment_notice"].get<std::string>().empty());
  Reply channels = frank.get("/api/pay_channels");
  ASSERT_EQ(channels.code(), 200);
  EXPECT_EQ(frank.get("/api/pay_client?vip_id=11&pay_channel_target_id=9").code(), err::kNotFound);
  EXPECT_EQ(frank.get("/api/pay_client?vip_id=999&pay_channel_target_id=1").code(), err::kNotFound);

  Reply order = frank.get("/api/pay_client?vip_id=11&pay_channel_target_id=1");
  ASSERT_EQ(order.code(), 0) << order.body;
  const std::string oid = order.data()["order_id"];
  const std::string url = order.data()["pay_url"];
  const std::string prefix = "https://127.0.0.1:" + std::to_string(service_->port()) + "/dev/pay/";
  // rfind with position 0 can match just at the start, so this is a starts-with test that gives 0
  // on success and npos otherwise.
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  EXPECT_EQ(frank.post("/api/order_query", {{"oid", oid}}).data()["status"], 0);
  // An order of another account is reported as not found, so its existence is not revealed.
  EXPECT_EQ(guest.post("/api/order_query", {{"oid", oid}}).code(), err::kNotFound);

  auto cli = service_->client();
  // The client is already bound to the host and port, so the origin is cut off and the path is
  // kept.
  const std::string payPath = url.substr(url.find("/dev/pay/"));
  auto page = cli->Get(payPath.c_str());
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("pending"), std::string::npos);
  // Only the page's own form pays: a post without its token, or with another, changes nothing.
  std::smatch token;
  ASSERT_TRUE(
      std::regex_search(page->body, token, std::regex(R"re(name="token" value="([0-9a-f]+)")re")));
  for (const std::string stray : {"action=confirm", "action=confirm&token=00", "action=cancel"}) {
    auto refused = cli->Post(payPath.c_str(), stray, "application/x-www-form-urlencoded");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403) << stray;
  }
  // The order is queried again because a 403 alone would not prove that the stray posts left it
  // pending.
  EXPECT_EQ(frank.post("/api/order_query", {{"oid", oid}}).data()["status"], 0);
  const std::string form = "action=confirm&token=" + token[1].str();
  auto paid = cli->Post(payPath.c_str(), form, "application/x-www-form-urlencoded");
  ASSERT_TRUE(paid);
  EXPECT_NE(paid->body.find("Status: paid"), std::string::npos);
  // Paying twice adds nothing.
  auto twice = cli->Post(payPath.c_str(), form, "application/x-www-form-urlencoded");
  EXPECT_NE(twice->body.find("already paid"), std::string::npos);

  EXPECT_EQ(frank.post("/api/order_query", {{"oid", oid}}).data()["status"], 1);
  const Json orders = frank.get("/api/order_list").data();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0]["pay_status"], 1);
  EXPECT_EQ(orders[0]["order_id"], oid);
  const Json info = frank.get("/api/get_userinfo").data()["info"];
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0]["is_active"], 1);
  const std::int64_t expire = info[0]["expire_at"];
  // expire_at is in seconds, so the clock is divided by 1000. The expected term is 30 times
  // 86,400, or 2,592,000 seconds, with two minutes of slack. It also proves that the second post
  // added nothing, since a doubled term would be 5,184,000, and that the term runs from now and
  // not from the expired date.
  EXPECT_NEAR(static_cast<double>(expire - nowMs() / 1000), 30.0 * 86400, 120.0);

  Reply open = gate(frank, 102);
  ASSERT_EQ(open.code(), 0) << open.body;
  EXPECT_EQ(decipher(open.data()).size(), 4u);
  EXPECT_EQ(gate(frank, 103).code(), err::kLevelTooLow);
  EXPECT_EQ(gate(frank, 401).code(), err::kPlanNotAllowed);
  EXPECT_EQ(frank.post("/api/node_list", {{"line_id", 999}}).code(), err::kNotFound);
}

TEST_F(DevService, ExtrasAndAdminReplies) {
  Api api{*service_, "extras-device"};
  api.signIn("yk_login", nullptr);
  EXPECT_EQ(api.get("/api/bulletin_unread_count").data()["unread_count"], 2);
  EXPECT_EQ(api.post("/api/bulletin_read", {{"bulletin_ids", {1}}}).code(), 0);
  // An unknown id is refused and must not change the count, which therefore falls from 2 to 1
  // through bulletin 1 alone.
  EXPECT_EQ(api.post("/api/bulletin_read", {{"bulletin_ids", {42}}}).code(), err::kNotFound);
  EXPECT_EQ(api.get("/api/bulletin_unread_count").data()["unread_count"], 1);
  EXPECT_EQ(api.get("/api/bulletin_list").data()[0]["is_read"], 1);

  EXPECT_EQ(api.post("/api/feedback_commit", {{"type", 5}, {"content", "x"}}).code(),
            err::kBadRequest);
  EXPECT_EQ(
      api.post("/api/feedback_commit", {{"type", 1}, {"content", std::string(2001, 'a')}}).code(),
      err::kBadRequest);
  ASSERT_EQ(
      api.post("/api/feedback_commit", {{"type", 3}, {"content", "  slow line  "}, {"img_url", ""}})
          .code(),
      0);
  Json list = api.get("/api/feedback_list").data();
  // Exactly one entry shows that the two refused posts above stored nothing.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["content"], "slow line");
  EXPECT_EQ(list[0]["reply"], "");
  const std::string id = std::to_string(list[0]["id"].get<int>());
  // The reply text has its own single quotes because admin() hands the line to a shell; without
  // them each word would become a separate argument.
  ASSERT_EQ(service_->admin("reply-feedback " + id + " 'Try the Japan line.'"), 0);
  list = api.get("/api/feedback_list").data();
  EXPECT_EQ(list[0]["reply"], "Try the Japan line.");
  EXPECT_TRUE(list[0]["replied_at"].is_number());

  Reply status = api.get("/api/checkin_status");
  // Status 1 means that the check-in is still open and 0 that it has been taken, as the same query
  // after the bonus shows.
  EXPECT_EQ(status.data()["status"], 1);
  Reply bonus = api.get("/api/checkin_bonus");
  EXPECT_EQ(bonus.code(), 0);
  EXPECT_NE(bonus.env["msg"].get<std::string>().find("minutes"), std::string::npos);
  EXPECT_EQ(api.get("/api/checkin_bonus").code(), err::kAlreadyDone);
  EXPECT_EQ(api.get("/api/checkin_status").data()["status"], 0);

  EXPECT_EQ(api.get("/api/product_config").data()["customer_email"], "support@velmora.test");
  EXPECT_FALSE(api.get("/api/device_rule").data()["value"].get<std::string>().empty());
  EXPECT_EQ(api.get("/api/home_notice").data()["title"], "Welcome to the development service");
  const Json ball = api.get("/api/float_ball").data();
  EXPECT_EQ(ball["show"], 1);
  auto cli = service_->client();
  const std::string icon = ball["icon"];
  // The icon is a full URL, so it is cut down to its path for the client, which already knows the
  // host.
  auto png = cli->Get(icon.substr(icon.find("/dev/")).c_str());
  ASSERT_TRUE(png);
  // A PNG file opens with a byte that is not text, followed by the letters PNG, so the comparison
  // starts at index 1.
  EXPECT_EQ(png->body.substr(1, 3), "PNG");

  EXPECT_EQ(api.post("/api/update_version", {{"version", "0.1.0"}}).data()["force_update"], true);
  EXPECT_EQ(api.post("/api/update_version", {{"version", "1.0.0"}}).data()["has_update"], false);
  EXPECT_EQ(api.post("/api/update_version", Json::object()).code(), err::kBadRequest);
}

TEST_F(DevService, WebPathsTraceAndChecks) {
  auto cli = service_->client();
  for (const char* doc : {"user-agreement", "privacy-policy", "membership-service-agreement",
                          "auto-renewal-service-agreement", "account-cancellation-agreement"}) {
    auto res = cli->Get((std::string("/api/agreement/") + doc + "/" + kAppKey).c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << doc;
    EXPECT_NE(res->body.find("data-orvik-public=\"1\""), std::string::npos);
    // One page carries the three languages together, so they are looked for in the same body and
    // not through separate requests.
    for (const char* lang : {"lang=\"zh-CN\"", "lang=\"zh-TW\"", "lang=\"en\""}) {
      EXPECT_NE(res->body.find(std::string("<article data-orvik-document=\"") + doc),
                std::string::npos);
      EXPECT_NE(res->body.find(lang), std::string::npos) << doc << " " << lang;
    }
  }
  EXPECT_EQ(cli->Get("/api/agreement/user-agreement/wrong-key")->status, 404);
  EXPECT_EQ(cli->Get("/api/agreement/../etc/" + std::string(kAppKey))->status, 404);

  // The client does not follow redirects unless told to, so the 302 and its Location header can be
  // examined here.
  auto quick = cli->Get("/api/redirect/quick-start");
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->status, 302);
  EXPECT_EQ(quick->get_header_value("Location"), "/docs/quick-start");
  EXPECT_EQ(cli->Get("/docs/quick-start")->status, 200);
  // A chain of redirects: each hop names the next, the last the guide.
  auto hop = cli->Get("/dev/redirect/6");
  ASSERT_TRUE(hop);
  EXPECT_EQ(hop->status, 302);
  EXPECT_EQ(hop->get_header_value("Location"), "/dev/redirect/5");
  // Number 0 ends the chain, so a start at 6 takes seven redirects to reach the guide: 6 to 5 and
  // so on down to 0, then the guide.
  EXPECT_EQ(cli->Get("/dev/redirect/0")->get_header_value("Location"), "/docs/quick-start");
  EXPECT_EQ(cli->Get("/dev/redirect/100")->status, 404);
  EXPECT_EQ(cli->Get("/dev/redirect/-1")->status, 404);
  EXPECT_EQ(
      cli->Get(
             (std::string("/api/redirect/activity/invite?app_key=") + kAppKey + "&lang=en").c_str())
          ->status,
      200);
  EXPECT_EQ(cli->Get("/api/redirect/activity/invite?app_key=nope&lang=en")->status, 403);

  Api api{*service_, "support-device"};
  api.signIn("yk_login", nullptr);
  const std::string uid = api.get("/api/get_userinfo").data()["uid"];
  // Builds the link to the support page, which a browser opens without X-App headers and which
  // therefore carries its own signature over uid and time. Unlike X-App-Ts, this time is in
  // seconds.
  auto support = [&](std::int64_t ts, const std::string& secret) {
    const std::string t = std::to_string(ts);
    return cli
        ->Get(("/api/redirect/customer-service?uid=" + uid + "&ts=" + t +
               "&sign=" + customerServiceSign(uid, t, secret) + "&lang=en")
                  .c_str())
        ->status;
  };
  const std::int64_t now = nowMs() / 1000;
  EXPECT_EQ(support(now, kSecret), 200);
  EXPECT_EQ(support(now, "0000000000000000"), 403);
  // The signature is valid for this time, so the refusal is due to the hour of age alone.
  EXPECT_EQ(support(now - 3600, kSecret), 403);

  auto trace = cli->Get("/cdn-cgi/trace");
  ASSERT_TRUE(trace);
  // The line breaks on both sides make the match cover a whole line, not a part of a longer value.
  EXPECT_NE(trace->body.find("\nip=127.0.0.1\n"), std::string::npos);
  EXPECT_NE(trace->body.find("\nloc=JP\n"), std::string::npos);
  auto srs = cli->Get("/rule-set/country/geoip-cn.srs");
  ASSERT_TRUE(srs);
  EXPECT_EQ(srs->body.substr(0, 3), "SRS");
  // %2F is an encoded slash, so the name decodes to ../x.srs and must not lead out of the rule-set
  // directory.
  EXPECT_EQ(cli->Get("/rule-set/country/..%2Fx.srs")->status, 404);

  // The second listener speaks plain HTTP and serves a narrow set of paths: the connectivity check
  // and the trace work there, while an API path gives 404.
  httplib::Client plain("127.0.0.1", service_->httpPort());
  auto check = plain.Get("/generate_204");
  ASSERT_TRUE(check);
  EXPECT_EQ(check->status, 204);
  EXPECT_TRUE(check->body.empty());
  EXPECT_EQ(plain.Get("/cdn-cgi/trace")->status, 200);
  EXPECT_EQ(plain.Get("/api/ping")->status, 404);

  // Oversized bodies are refused with an envelope, below and above the reading limit.
  for (std::size_t size : {std::size_t{100} * 1024, std::size_t{400} * 1024}) {
    Reply big = api.postRaw("/api/feedback_commit", std::string(size, ' '));
    EXPECT_EQ(big.status, 413) << size;
    EXPECT_EQ(big.code(), err::kTooLarge) << size << ": " << big.body;
  }
  Reply broken = api.postRaw("/api/feedback_commit", "{\"type\":");
  EXPECT_EQ(broken.code(), err::kBadRequest);
  EXPECT_NE(broken.env["msg"].get<std::string>().find("JSON"), std::string::npos);
  EXPECT_EQ(api.get("/api/no_such_thing").code(), err::kUnknownPath);
}

// Runs its own service on its own database, because the seed changes would alter the lottery for
// the shared fixture.
TEST(DevServiceLottery, CyclesPagingAndRestart) {
  char tmpl[] = "/tmp/devservice-lottery-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  makeCertificates(dir);
  // A one-second draw that always wins, so cycles and pages come quickly.
  Json seed = Json::parse(builtinSeedText());
  seed["lottery"]["cycle_seconds"] = 1;
  seed["lottery"]["win_rate"] = 1.0;
  // The stream is a temporary and closes at the end of the statement, so the file is complete
  // before the service is started with it.
  std::ofstream(dir / "seed.json") << seed.dump();
  auto service =
      std::make_unique<ServiceProcess>(dir, dir / "lottery.sqlite", (dir / "seed.json").string());
  service->start();

  Api api{*service, "lottery-device"};
  api.signIn("yk_login", nullptr);
  std::set<std::string> cycles;
  for (int round = 0; round < 3; ++round) {
    // Start each entry early in a cycle so it cannot straddle two.
    while (nowMs() % 1000 > 300) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Reply info = api.get("/api/lottery_info");
    ASSERT_EQ(info.code(), 200) << info.body;
    EXPECT_EQ(info.data()["can_claim"], true);
    // The start time identifies a cycle, so three different values after the loop prove that each
    // round met a new one.
    cycles.insert(info.data()["cycle_start_time"].get<std::string>());
    Reply claim = api.post("/api/lottery_claim", Json::object());
    ASSERT_EQ(claim.code(), 200) << claim.body;
    EXPECT_EQ(claim.data()["won"], true);
    Reply again = api.post("/api/lottery_claim", Json::object());
    EXPECT_EQ(again.code(), 409) << again.body;  // below 500: a definite refusal
    // At 750 ms or more past the entry, the clock is beyond the first 300 ms of the old cycle, so
    // the wait at the top of the loop cannot let the next round into the same one.
    std::this_thread::sleep_for(std::chrono::milliseconds(750));
  }
  EXPECT_EQ(cycles.size(), 3u);

  auto page = [&](int n) {
    return api.get("/api/lottery_records?page=" + std::to_string(n) + "&page_size=2");
  };
  Reply first = page(1);
  ASSERT_EQ(first.code(), 200) << first.body;
  EXPECT_EQ(first.data()["page"], 1);
  EXPECT_EQ(first.data()["has_more"], true);
  // Three wins at two per page give pages of 2 and 1, and has_more turns false on the second.
  ASSERT_EQ(first.data()["list"].size(), 2u);
  Reply second = page(2);
  EXPECT_EQ(second.data()["page"], 2);
  EXPECT_EQ(second.data()["has_more"], false);
  ASSERT_EQ(second.data()["list"].size(), 1u);
  std::set<int> ids;
  for (const Reply* r : {&first, &second}) {
    // data() returns a temporary, and looping directly over its "list" member would leave a
    // reference into a destroyed object. The named copy keeps the entries alive for the loop.
    const Json list = r->data()["list"];
    for (const auto& rec : list) ids.insert(rec["id"].get<int>());
  }
  // Three distinct ids over both pages mean that no record was repeated or skipped at the page
  // boundary.
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(api.get("/api/lottery_records?page=0").code(), err::kBadRequest);
  // A page past the end is a valid request with an empty list, unlike page 0, which is refused.
  EXPECT_EQ(page(3).data()["list"].size(), 0u);

  // Everything, sessions included, survives a restart on the same file.
  service->stop();
  // The ports are chosen again here, and api follows because it asks the service object for a
  // client at each request. Its token was issued before the restart, so the answers below also
  // prove that sessions are stored.
  service->start();
  Reply after = api.get("/api/lottery_records?page=1&page_size=20");
  ASSERT_EQ(after.code(), 200) << after.body;
  EXPECT_EQ(after.data()["list"].size(), 3u);
  const Json info = api.get("/api/get_userinfo").data()["info"];
  // The three wins leave a single membership entry, marked as a trial, and not one entry for each
  // win.
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0]["is_trial"], 1);
  // Ends the process before its database and log are removed with the directory.
  service.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
