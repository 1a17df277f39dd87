/*
 * Covers the way from a document name to the downloaded page. The table tests take the pure steps
 * alone: mapping an interface language to a document locale, checking an address, and building one
 * from origin, name and key. The fixture tests then let a repository download from a real HTTPS
 * server on loopback, where a test registers its pages and redirects first and starts the load
 * afterwards. An outcome holds either the document or the failure, and the requests recorded by
 * the server show how far a load went.
 */
#include "core/web/public_pages.h"

#include <gtest/gtest.h>

#include <QtCore/QElapsedTimer>
#include <QtNetwork/QTcpServer>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/network/api_codec.h"
#include "core/util/clock.h"
#include "https_test_server.h"
#include "test_support.h"

namespace velmora {
namespace {

using testing::finish;
using testing::HttpsTestServer;
using testing::TestCa;

// Port 443 is left out because the built addresses do not spell it out either.
QString onPort(int port, const QString& host = QStringLiteral("docs.test")) {
  return port == 443 ? QStringLiteral("https://%1").arg(host)
                     : QStringLiteral("https://%1:%2").arg(host).arg(port);
}

TEST(DocumentLocale, MapsInterfaceTagsToTheThreeDocumentLocales) {
  // Case and the choice of "_" or "-" make no difference. Traditional Chinese is recognised by the
  // script Hant or by a region such as TW or HK. Whatever is neither English nor Traditional
  // Chinese ends at zh-CN, including ja_JP and an empty tag.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"en", "en"},         {"en_GB", "en"},    {"EN-us", "en"},         {"zh_TW", "zh-TW"},
      {"zh-Hant", "zh-TW"}, {"zh_HK", "zh-TW"}, {"zh-hant-mo", "zh-TW"}, {"zh_CN", "zh-CN"},
      {"zh-Hans", "zh-CN"}, {"ja_JP", "zh-CN"}, {"", "zh-CN"},
  };
  for (const auto& [tag, locale] : cases) {
    EXPECT_EQ(documentLocale(QString::fromLatin1(tag)), QString::fromLatin1(locale)) << tag;
  }
}

TEST(SafePublicUri, OnlyHttpsWithAHostNoUserAndTheSecurePort) {
  // An address without a port means 443, so it passes here both with and without the explicit
  // number.
  const std::vector<std::pair<QString, bool>> cases = {
      {"https://docs.test", true},
      {"https://docs.test:443/a?b#c", true},
      {"https://docs.test:8443/a", false},
      {"http://docs.test/a", false},
      {"HTTPS://docs.test/a", true},  // the scheme is not case-sensitive
      {"https://user@docs.test/a", false},
      {"https://user:pw@docs.test/a", false},
      {"https:///a", false},
      {"javascript:alert(1)", false},
      {"/relative", false},
  };
  for (const auto& [uri, safe] : cases) {
    EXPECT_EQ(safePublicUri(QUrl(uri), 443), safe) << uri.toStdString();
  }
  // With 8443 as the secure port the two results swap: the explicit port passes, and the address
  // without one fails.
  EXPECT_TRUE(safePublicUri(QUrl(QStringLiteral("https://docs.test:8443/a")), 8443));
  EXPECT_FALSE(safePublicUri(QUrl(QStringLiteral("https://docs.test/a")), 8443));
}

TEST(PublicPageUri, BuildsTheDocumentAddressOrFails) {
  // Each case fills either uri or failure, and the loop below chooses its check by which one is
  // present.
  struct Case {
    QString origin, name, key;
    std::optional<QString> uri;
    std::optional<ApiFailure> failure;
  };
  const QString o = onPort(secureWebPort());
  // The key is encoded as one path segment, so "a/b?c#d" becomes a%2Fb%3Fc%23d and cannot add a
  // path, query or fragment. An empty key is refused for "terms" but not for "quickStart", whose
  // address contains no key. An unknown name is an invalid request, while an origin that fails the
  // address check gives the untrusted page failure.
  const std::vector<Case> cases = {
      {o, "terms", "K1", o + "/api/agreement/user-agreement/K1", {}},
      {o, "privacy", "K1", o + "/api/agreement/privacy-policy/K1", {}},
      {o, "membershipAgreement", "K1", o + "/api/agreement/membership-service-agreement/K1", {}},
      {o, "renewalAgreement", "K1", o + "/api/agreement/auto-renewal-service-agreement/K1", {}},
      {o,
       "cancellationAgreement",
       "K1",
       o + "/api/agreement/account-cancellation-agreement/K1",
       {}},
      // The key stays one segment; the origin's own path and query are dropped.
      {o + "/base?x=1", "terms", "a/b?c#d", o + "/api/agreement/user-agreement/a%2Fb%3Fc%23d", {}},
      {o, "quickStart", "", o + "/api/redirect/quick-start", {}},
      {o, "cookies", "K1", {}, failures::invalidRequest()},
      {o, "terms", "", {}, failures::invalidRequest()},
      {"http://docs.test", "terms", "K1", {}, untrustedPageFailure()},
      {onPort(secureWebPort() + 1), "quickStart", "K1", {}, untrustedPageFailure()},
      {"https://u@docs.test", "terms", "K1", {}, untrustedPageFailure()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.origin + " " + c.name).toStdString());
    if (c.uri) {
      // Compared in fully encoded form, so the escapes in the key are part of the comparison.
      EXPECT_EQ(publicPageUri(c.origin, c.name, c.key).toString(QUrl::FullyEncoded), *c.uri);
    } else {
      try {
        publicPageUri(c.origin, c.name, c.key);
        // Reached only when the call returned an address instead of throwing.
        ADD_FAILURE() << "no failure";
      } catch (const ApiFailure& f) {
        EXPECT_EQ(f, *c.failure);
      }
    }
  }
}

// A real HTTPS server on loopback; the repository counts its port as the secure one.
class PublicPageRepositoryTest : public ::testing::Test {
 public:
  // Creating and trusting the certificate authority once is enough for the suite; each server made
  // later gets its certificate from it.
  static void SetUpTestSuite() {
    ca_ = new TestCa(TestCa::create());
    ca_->trust();
  }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }

  void SetUp() override {
    server_ = std::make_unique<HttpsTestServer>(*ca_);
    // These values come back as request headers in the signing test, so a change here must be made
    // there too.
    config_.appKey = QStringLiteral("app-key-1");
    config_.apiSecret = QStringLiteral("0123456789abcdef");
    config_.adChannel = QStringLiteral("channel-7");
    config_.appVersion = QStringLiteral("2.3.4");
  }

  // The port is a parameter because a repository refuses other ports before it connects. Tests
  // with their own server or a closed port have to pass that port.
  std::unique_ptr<PublicPageRepository> repository(int securePort) {
    PublicPageRepository::Options o;
    o.clock = clock_;
    o.platform = QStringLiteral("linux");
    o.securePort = securePort;
    return std::make_unique<PublicPageRepository>(std::move(o));
  }

  QString at(const std::string& path) const {
    return server_->origin() + QString::fromStdString(path);
  }

  // The repository is local, so it has to outlive the load; finish() returns only after the
  // outcome is there, and the repository goes away after that.
  std::shared_ptr<testing::Outcome<PublicDocument>> load(const std::string& path,
                                                         const QString& tag = "zh_TW") {
    auto repo = repository(server_->port());
    return finish(repo->load(QUrl(at(path)), config_, QStringLiteral("device-9"), tag));
  }

  void redirect(const std::string& from, const std::string& to, int status = 302) {
    // The strings are captured by value, because the handler runs after this function has
    // returned.
    server_->on(from, [to, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_header("Location", to);
    });
  }
  void page(const std::string& path, const std::string& body,
            const std::string& type = "text/html; charset=utf-8") {
    server_->on(path, [body, type](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, type);
    });
  }

  static TestCa* ca_;
  std::unique_ptr<HttpsTestServer> server_;
  AppConfig config_;
  // A fixed time in milliseconds, which makes the timestamp header and the signature predictable.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(1'700'000'000'123);
};

TestCa* PublicPageRepositoryTest::ca_ = nullptr;

// At namespace scope, so handlers without a capture can use it. It is also the body of the refused
// status answers, where only the status can be the cause.
const std::string kHtml = "<!doctype html><html><body><p>Terms</p></body></html>";

TEST_F(PublicPageRepositoryTest, FollowsSafeRedirectsAndGivesTheFinalAddress) {
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    // Clears the requests recorded for the previous status code.
    server_->clearRecords();
    redirect("/start", "/api/next", status);  // relative to the current address
    redirect("/api/next", server_->origin().toStdString() + "/doc");  // absolute
    page("/doc", kHtml);
    auto o = load("/start");
    ASSERT_FALSE(o->error) << o->failure().what();
    // The document reports the address it finally came from, after two redirects, and not the one
    // asked for.
    EXPECT_EQ(o->value->uri, QUrl(at("/doc")));
    EXPECT_EQ(o->value->html, QString::fromStdString(kHtml));
  }
}

TEST_F(PublicPageRepositoryTest, RefusesWhatIsNotASafeDocument) {
  struct Case {
    const char* name;
    // Receives the running fixture, since the server is replaced for each case and its port is not
    // known when the table is built.
    std::function<void(PublicPageRepositoryTest&)> arrange;
    ApiFailure failure;
    // Shows that a refused redirect target is never contacted: the count stays at the requests
    // made before the refusal.
    int requests;  // how many the server saw
  };
  // Together with "<html>" (6 characters) and "1234567890" (10) the page is kMaxDocumentLength -
  // 15 + 16 long, exactly one character over the limit.
  const std::string big(PublicPageRepository::kMaxDocumentLength - 15, 'x');
  const std::vector<Case> cases = {
      {"redirect to port 8443", [](auto& t) { t.redirect("/start", "https://127.0.0.1:8443/doc"); },
       untrustedPageFailure(), 1},
      {"redirect to http",
       [](auto& t) {
         // Host and port are those of the server, so the scheme is the only reason to refuse.
         t.redirect("/start", "http://127.0.0.1:" + std::to_string(t.server_->port()) + "/doc");
       },
       untrustedPageFailure(), 1},
      {"redirect to another scheme", [](auto& t) { t.redirect("/start", "javascript:alert(1)"); },
       untrustedPageFailure(), 1},
      {"redirect with user information",
       [](auto& t) {
         t.redirect("/start",
                    "https://u:p@127.0.0.1:" + std::to_string(t.server_->port()) + "/doc");
       },
       untrustedPageFailure(), 1},
      {"redirect back to a visited address",
       [](auto& t) {
         // Both addresses are requested once; the step back to /start is recognised as visited and
         // not sent, which leaves two requests.
         t.redirect("/start", "/other");
         t.redirect("/other", "/start");
       },
       untrustedPageFailure(), 2},
      {"several location headers",
       [](auto& t) {
         // The two values are equal, yet the answer is refused: more than one Location header is
         // an error whatever the headers say.
         t.server_->on("/start", [](const httplib::Request&, httplib::Response& res) {
           res.status = 302;
           res.headers.emplace("Location", "/doc");
           res.headers.emplace("Location", "/doc");
         });
         // The target exists, so a load that followed either header would succeed and the case
         // would fail.
         t.page("/doc", kHtml);
       },
       failures::responseDecodeError(), 1},
      {"redirect without a location",
       [](auto& t) {
         t.server_->on("/start",
                       [](const httplib::Request&, httplib::Response& res) { res.status = 302; });
       },
       failures::responseDecodeError(), 1},
      {"redirect with an empty location", [](auto& t) { t.redirect("/start", ""); },
       failures::responseDecodeError(), 1},
      {"plain text", [](auto& t) { t.page("/start", "Terms of service", "text/plain"); },
       failures::responseDecodeError(), 1},
      {"blank html", [](auto& t) { t.page("/start", " \n\t "); }, failures::responseDecodeError(),
       1},
      {"too large", [big](auto& t) { t.page("/start", "<html>" + big + "1234567890"); },
       failures::responseDecodeError(), 1},
      {"not found",
       [](auto& t) {
         t.server_->on("/start", [](const httplib::Request&, httplib::Response& res) {
           res.status = 404;
           res.set_content(kHtml, "text/html");
         });
       },
       failures::documentUnavailable(), 1},
      {"other success status",
       [](auto& t) {
         // 203 is in the success range and the body is valid HTML, so a check for the range alone
         // would accept it.
         t.server_->on("/start", [](const httplib::Request&, httplib::Response& res) {
           res.status = 203;
           res.set_content(kHtml, "text/html");
         });
       },
       failures::documentUnavailable(), 1},
      {"seven redirects",
       [](auto& t) {
         // Builds /start to /r1, /r1 to /r2 and so on up to /r7. The server sees /start and /r1 to
         // /r5, six requests, so five redirects are followed and the sixth one ends the load
         // before /r6 is asked.
         for (int i = 0; i < 7; ++i) {
           t.redirect(i == 0 ? "/start" : "/r" + std::to_string(i), "/r" + std::to_string(i + 1));
         }
         t.page("/r7", kHtml);
       },
       failures::responseDecodeError(), 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server drops the handlers and the recorded requests of the case before, which the
    // exact count below relies on.
    server_ = std::make_unique<HttpsTestServer>(*ca_);
    c.arrange(*this);
    auto o = load("/start");
    // If the load succeeds by mistake, the message shows the address it reached.
    ASSERT_TRUE(o->error) << "loaded " << o->value->uri.toString().toStdString();
    EXPECT_EQ(o->failure(), c.failure);
    EXPECT_EQ(static_cast<int>(server_->requests().size()), c.requests);
  }
}

TEST_F(PublicPageRepositoryTest, AcceptsHtmlByTypeOrByItsStartAndUpToTheLengthLimit) {
  struct Case {
    const char* name;
    std::string body;
    std::string type;
  };
  // The opening tag takes 6 characters, so the body is exactly as long as the limit and must still
  // load.
  const std::string atLimit =
      "<html>" + std::string(PublicPageRepository::kMaxDocumentLength - 6, 'x');
  // Either sign is enough: an HTML content type in any letter case, or a body that starts with a
  // doctype or html element after optional white space. A plain-text type does not overrule the
  // markup.
  const std::vector<Case> cases = {
      {"doctype under a plain-text type", "  \n<!DOCTYPE html><p>Hi</p>", "text/plain"},
      {"html element under no useful type", "<HTML lang=en><p>Hi</p></HTML>",
       "application/octet-stream"},
      {"html type without markup", "Terms of service", "TEXT/HTML"},
      {"at the length limit", atLimit, "text/html"},
      // Multi-byte text is measured in characters, not bytes.
      {"characters, not bytes",
       "<html>" + std::string(PublicPageRepository::kMaxDocumentLength / 2, 'a') +
           [] {
             std::string s;
             // This character takes three bytes in UTF-8, so a million of them add three million
             // bytes to the body but only one million characters to its length.
             for (int i = 0; i < 1'000'000; ++i) s += "條";
             return s;
           }(),
       "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    page("/doc", c.body, c.type);
    auto o = load("/doc");
    ASSERT_FALSE(o->error) << o->failure().what();
    EXPECT_EQ(o->value->html, QString::fromStdString(c.body));
  }
}

TEST_F(PublicPageRepositoryTest, ReadsChunkedAnswers) {
  server_->on("/doc", [](const httplib::Request&, httplib::Response& res) {
    // The server calls this again and again with the number of bytes sent so far. The first part
    // "<p>0</p>" is 8 bytes long, so the second is "<p>8</p>", and the parts go on until the
    // offset has passed 2000.
    res.set_chunked_content_provider("text/html", [](size_t offset, httplib::DataSink& sink) {
      const std::string part = "<p>" + std::to_string(offset) + "</p>";
      if (offset > 2000) {
        sink.done();
      } else {
        sink.write(part.data(), part.size());
      }
      // Returning true keeps the answer going; the end is signalled by done() alone.
      return true;
    });
  });
  auto o = load("/doc");
  ASSERT_FALSE(o->error) << o->failure().what();
  EXPECT_TRUE(o->value->html.startsWith("<p>0</p><p>8</p>"));
  EXPECT_TRUE(o->value->html.endsWith("</p>"));
}

TEST_F(PublicPageRepositoryTest, SignsOnlyTheFirstRequest) {
  redirect("/start", "/doc");
  page("/doc", kHtml);
  auto o = load("/start", QStringLiteral("zh_Hant_TW"));
  ASSERT_FALSE(o->error) << o->failure().what();

  const auto first = server_->requests("/start");
  ASSERT_EQ(first.size(), 1u);
  // The value of the fixture's fixed clock, sent as plain milliseconds.
  const std::string ts = "1700000000123";
  // The tag zh_Hant_TW gives the locale zh-TW, while the language header has only "zh". The
  // signature is computed here with the same function the client code offers, so this checks which
  // values go into it and not the calculation itself.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"X-App-Key", "app-key-1"},
      {"X-App-Platform", "linux"},
      {"X-App-Device-Id", "device-9"},
      {"X-App-Ad-Channel", "channel-7"},
      {"X-App-Version", "2.3.4"},
      {"X-App-Locale", "zh-TW"},
      {"X-App-Lang", "zh"},
      {"X-App-Ts", ts},
      {"X-App-Sg", requestSignature("app-key-1", "device-9", "linux", QString::fromStdString(ts),
                                    "0123456789abcdef")
                       .toStdString()},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(first[0].header(name), value) << name;

  const auto second = server_->requests("/doc");
  ASSERT_EQ(second.size(), 1u);
  // Every header of the second request is looked at, so an X-App- header missing from the list
  // above would be caught too. rfind() with position 0 returns 0 exactly when the name starts with
  // the prefix.
  for (const auto& [name, value] : second[0].headers) {
    EXPECT_NE(name.rfind("X-App-", 0), 0u) << name << " sent after a redirect";
  }
}

TEST_F(PublicPageRepositoryTest, TransportFailuresAreNetworkUnavailable) {
  // A loopback port with nothing listening.
  QTcpServer probe;
  // Listening on a free port and closing it again gives a port number on which nothing answers.
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
  const int closedPort = probe.serverPort();
  probe.close();
  // The closed port must also be the repository's secure port, otherwise the address would be
  // refused before a connection is tried.
  auto repo = repository(closedPort);
  auto o = finish(repo->load(QUrl(QStringLiteral("https://127.0.0.1:%1/doc").arg(closedPort)),
                             config_, QStringLiteral("device-9"), QStringLiteral("en")));
  ASSERT_TRUE(o->error);
  EXPECT_EQ(o->failure(), failures::networkUnavailable());

  // A certificate no trusted CA signed is refused as well.
  const TestCa stranger = TestCa::create();
  HttpsTestServer untrusted(stranger);
  untrusted.on("/doc", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kHtml, "text/html");
  });
  auto other = repository(untrusted.port());
  auto u = finish(other->load(QUrl(untrusted.origin() + "/doc"), config_,
                              QStringLiteral("device-9"), QStringLiteral("en")));
  ASSERT_TRUE(u->error);
  EXPECT_EQ(u->failure(), failures::networkUnavailable());
}

TEST_F(PublicPageRepositoryTest, CloseCutsARunningLoad) {
  server_->on("/slow", [](const httplib::Request&, httplib::Response& res) {
    // Holds the answer back long enough for the time limit below to tell a cut load from a
    // finished one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content(kHtml, "text/html");
  });
  auto repo = repository(server_->port());
  // Started without waiting, because the test has to act while the load is still running.
  auto o = testing::spawn(
      repo->load(QUrl(at("/slow")), config_, QStringLiteral("device-9"), QStringLiteral("en")));
  // Waits until the request has reached the server, so that close() meets a load in progress and
  // not one that has yet to connect.
  ASSERT_TRUE(testing::pumpUntil([&] { return server_->count("/slow") == 1; }));
  QElapsedTimer t;
  t.start();
  repo->close();
  ASSERT_TRUE(testing::pumpUntil([&] { return o->done; }));
  // The answer takes 1500 ms, so an end within 1000 ms can only come from close().
  EXPECT_LT(t.elapsed(), 1000);
  EXPECT_EQ(o->failure(), failures::networkUnavailable());
}

}  // namespace
}  // namespace velmora
