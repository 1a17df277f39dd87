/*
 * Loads public documents through their provider, using a real HTTPS test server and a graph with
 * replaced configuration, clock, API client and locale stream. The server puts the X-App-Locale
 * header it received into the page body, so the loaded text shows which language a request was
 * made with. The tests change one input at a time, namely the origin probe, the locale or the
 * session epoch, and wait for the provider to settle after each change. Counters on the client and
 * the server then tell whether a probe or a download took place.
 */
#include "core/public_document_providers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/app_providers.h"
#include "core/session_providers.h"
#include "core/util/clock.h"
#include "https_test_server.h"
#include "test_support.h"

namespace velmora {
namespace {

using testing::HttpsTestServer;
using testing::pumpUntil;
using testing::TestCa;

// A service client whose origin probe answers as told.
class OriginApi final : public ApiClient {
 public:
  // Counts the attempt before it can throw, so a failed probe is visible as well. On success the
  // answer is copied to origin, where activeOrigin() finds it afterwards.
  QCoro::Task<void> initialize() override {
    ++initializations;
    if (!probeAnswer) throw failures::networkUnavailable();
    origin = probeAnswer;
    co_return;
  }
  std::optional<QString> activeOrigin() const override { return origin; }
  // The document must not be fetched through this client, so any such call fails. The co_return
  // after the throw is never reached, but it makes the function a coroutine, so the failure
  // travels in the task.
  QCoro::Task<ApiResult> requestResult(QString, QString, Query, std::optional<Json>) override {
    throw failures::invalidRequest();
    co_return ApiResult{};
  }
  void resetTransport() override {}
  void close() override {}

  // A test that fills this in beforehand starts with a known origin and needs no probe.
  std::optional<QString> origin;
  std::optional<QString> probeAnswer;
  int initializations = 0;
};

class PublicDocumentProviderTest : public ::testing::Test {
 protected:
  // One certificate authority serves the whole suite. It has to be trusted before a client
  // connects to a server whose certificate it signed.
  static void SetUpTestSuite() {
    ca_ = new TestCa(TestCa::create());
    ca_->trust();
  }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }

  void SetUp() override {
    // Each test gets its own server, so the request counts start at zero.
    server_ = std::make_unique<HttpsTestServer>(*ca_);
    server_->on("/api/agreement/user-agreement/key-1", [](const httplib::Request& req,
                                                          httplib::Response& res) {
      res.set_content("<html><body>" + req.get_header_value("X-App-Locale") + "</body></html>",
                      "text/html");
    });
    BuildSettings s;
    s.appKey = QStringLiteral("key-1");
    graph_.overrideValue(configProvider, AppConfig::fromSettings(s));
    graph_.overrideValue(deviceIdProvider, QStringLiteral("device-1"));
    graph_.overrideValue(clockProvider, std::shared_ptr<Clock>(std::make_shared<FakeClock>()));
    graph_.overrideValue(apiProvider, std::shared_ptr<ApiClient>(api_));
    graph_.overrideValue(languageTagProvider,
                         std::function<QString()>([] { return QStringLiteral("en_US"); }));
    PublicPageRepository::Options o;
    o.clock = std::make_shared<FakeClock>();
    o.platform = QStringLiteral("linux");
    // The repository accepts addresses on one port only, so it must be told the port of the test
    // server.
    o.securePort = server_->port();
    graph_.overrideValue(publicPagesRepositoryProvider,
                         std::make_shared<PublicPageRepository>(std::move(o)));
    // The locale layer's stream, pushed by the test.
    graph_.overrideFactory(publicDocumentLocaleProvider,
                           [this](Ref&, Emitter<QString> sink) { emit_ = sink; });
  }

  // Watches the document and waits until it settles.
  AsyncValue<PublicDocument> settled(const QString& name) {
    // The subscription is kept in a member so that it outlasts this call. It is made once, for the
    // first name asked for; both tests use "terms".
    if (!watching_) {
      watching_ = graph_.listen(publicDocumentProvider(name), [](const auto&) {});
    }
    // On a timeout the test goes on with the unsettled value, and the caller's own assertion then
    // stops it.
    EXPECT_TRUE(pumpUntil([&] { return !graph_.read(publicDocumentProvider(name)).isLoading(); }));
    return graph_.read(publicDocumentProvider(name));
  }

  static TestCa* ca_;
  std::unique_ptr<HttpsTestServer> server_;
  std::shared_ptr<OriginApi> api_ = std::make_shared<OriginApi>();
  std::optional<Emitter<QString>> emit_;
  std::optional<Subscription> watching_;
  // Declared after the members its overrides refer to, so the graph is destroyed while they still
  // exist.
  Graph graph_;
};

TestCa* PublicDocumentProviderTest::ca_ = nullptr;

TEST_F(PublicDocumentProviderTest, ProbesForAnOriginFirstAndFailsWhenNoneAnswers) {
  auto failed = settled(QStringLiteral("terms"));
  ASSERT_TRUE(failed.hasError());
  try {
    std::rethrow_exception(failed.error);
  } catch (const ApiFailure& f) {
    EXPECT_EQ(f, failures::networkUnavailable());
  }
  EXPECT_EQ(api_->initializations, 1);
  // Without an origin there is no address to ask, so the server must not have seen anything.
  EXPECT_EQ(server_->requests().size(), 0u);

  api_->probeAnswer = server_->origin();
  // The graph cannot notice a change to a plain member of the client, so the load has to be
  // started again by hand.
  graph_.refresh(publicDocumentProvider(QStringLiteral("terms")));
  auto loaded = settled(QStringLiteral("terms"));
  ASSERT_TRUE(loaded.hasData());
  EXPECT_EQ(loaded.data->uri, QUrl(server_->origin() + "/api/agreement/user-agreement/key-1"));
  // The stream has no value yet: the current interface language is used.
  EXPECT_TRUE(loaded.data->html.contains("<body>en</body>"));
  // The failed probe left no origin behind, so the second load had to probe again.
  EXPECT_EQ(api_->initializations, 2);
}

TEST_F(PublicDocumentProviderTest, LoadsAgainWhenTheLanguageOrTheSessionChanges) {
  api_->origin = server_->origin();
  ASSERT_TRUE(settled(QStringLiteral("terms")).hasData());
  ASSERT_TRUE(emit_);

  (*emit_)(QStringLiteral("zh_TW"));
  auto traditional = settled(QStringLiteral("terms"));
  ASSERT_TRUE(traditional.hasData());
  EXPECT_TRUE(traditional.data->html.contains("<body>zh-TW</body>"));

  graph_.set(sessionEpochProvider, 1);
  ASSERT_TRUE(settled(QStringLiteral("terms")).hasData());
  // One download for the first load, one after the locale changed and one after the epoch changed.
  EXPECT_EQ(server_->count("/api/agreement/user-agreement/key-1"), 3);
  EXPECT_EQ(api_->initializations, 0);
}

}  // namespace
}  // namespace velmora
