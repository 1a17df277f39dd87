/*
 * Checks the update check from three sides: reading the service's answer into an offer, deciding
 * which download links may be opened, and the request itself. The first two are pure functions
 * driven by tables. The request runs against OneAnswer, a client that records what was asked and
 * can change the session while the answer is under way. An answer counts only if the session
 * number is the same after the request as before it.
 */
#include "core/account/version_check.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/network/api_client.h"
#include "sync_await.h"

namespace velmora {
namespace {

using testing::syncAwait;

UpdateOffer offer(bool forced, const char* title, const char* html, const char* latest,
                  const char* url) {
  return {forced, QString::fromUtf8(title), QString::fromUtf8(html), QString::fromUtf8(latest),
          QString::fromUtf8(url)};
}

TEST(UpdateAnswer, ReadsTheOfferOrNone) {
  struct Case {
    const char* name;
    Json data;
    std::optional<UpdateOffer> expected;
  };
  // An offer needs an object with has_update set; an array holding such an object gives none.
  // Flags may be true, 1 or "1". The title loses its tags and entities, so "  <b>Velmora</b> 2.1
  // &amp; more " becomes "Velmora 2.1 & more", while content_html is only trimmed and keeps its
  // tags. Missing texts come out empty and do not cancel the offer.
  const Case cases[] = {
      {"no update", Json{{"has_update", false}, {"latest_version", "2.0.0"}}, std::nullopt},
      {"not an object", Json::array({Json{{"has_update", true}}}), std::nullopt},
      {"null", Json(), std::nullopt},
      {"a text", Json("has_update"), std::nullopt},
      {"forced, texts trimmed, title as plain text",
       Json{{"has_update", true},
            {"force_update", true},
            {"latest_version", " 2.1.0 "},
            {"download_url", " https://example.test/get "},
            {"update_info",
             {{"title", "  <b>Velmora</b> 2.1 &amp; more "}, {"content_html", " <p>New</p>\n"}}}},
       offer(true, "Velmora 2.1 & more", "<p>New</p>", "2.1.0", "https://example.test/get")},
      {"flags written as 1, no info at all", Json{{"has_update", 1}, {"force_update", "1"}},
       offer(true, "", "", "", "")},
      {"an info that is not an object",
       Json{{"has_update", true}, {"force_update", false}, {"update_info", "x"}},
       offer(false, "", "", "", "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readUpdateAnswer(c.data), c.expected);
  }
}

TEST(UpdateAnswer, OnlyHttpsLinksWithAHostMayBeOpened) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.test/velmora.AppImage", true},
      {"HTTPS://example.test/get?x=1", true},
      {"  https://example.test/get  ", true},
      {"http://example.test/velmora.AppImage", false},
      {"ftp://example.test/velmora", false},
      {"file:///tmp/velmora", false},
      {"javascript:alert(1)", false},
      {"https:///no-host", false},
      {"example.test/get", false},
      {"https://exa mple.test/", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto link = updateDownloadLink(QString::fromUtf8(c.url));
    EXPECT_EQ(link.has_value(), c.allowed);
    if (link) {
      EXPECT_EQ(link->scheme().toLower(), "https");
    }
  }
}

// Answers one request with `answer`, running `during` meanwhile (a session change, say).
class OneAnswer final : public ApiClient {
 public:
  OneAnswer(Json answer, std::function<void()> during = {})
      : answer_(std::move(answer)), during_(std::move(during)) {}
  QCoro::Task<void> initialize() override { co_return; }
  std::optional<QString> activeOrigin() const override { return QStringLiteral("https://x"); }
  QCoro::Task<ApiResult> requestResult(QString path, QString method, Query,
                                       std::optional<Json> data) override {
    path_ = path;
    method_ = method;
    // A request without a body is recorded as a null Json, so the two cases can be told apart.
    body_ = data.value_or(Json());
    // Runs after the request is recorded and before the answer is returned, the moment at which a
    // session change would overtake it.
    if (during_) during_();
    // The text "fail" is this client's signal to throw; any other answer is returned as it is.
    if (answer_.is_string() && answer_ == "fail") throw failures::networkUnavailable();
    co_return ApiResult{answer_, {}};
  }
  void resetTransport() override {}
  void close() override {}

  QString path_, method_;
  Json body_;

 private:
  Json answer_;
  std::function<void()> during_;
};

TEST(VersionCheck, AsksWithTheVersionAndDropsAnAnswerFromAnotherSession) {
  const Json update{{"has_update", true}, {"latest_version", "9.0.0"}};
  {
    auto api = std::make_shared<OneAnswer>(update);
    const auto result = syncAwait(requestVersionCheck(api, "1.0.0", [] { return 4; }));
    EXPECT_EQ(api->path_, "/api/update_version");
    EXPECT_EQ(api->method_, "POST");
    EXPECT_EQ(api->body_, (Json{{"version", "1.0.0"}}));
    EXPECT_TRUE(result.current);
    ASSERT_TRUE(result.offer);
    EXPECT_EQ(result.offer->latestVersion, "9.0.0");
  }
  {
    // The number goes from 4 to 5 during the request, so the result is not current and carries no
    // offer, although the answer announced 9.0.0.
    int epoch = 4;
    auto api = std::make_shared<OneAnswer>(update, [&] { ++epoch; });
    const auto result = syncAwait(requestVersionCheck(api, "1.0.0", [&] { return epoch; }));
    EXPECT_FALSE(result.current);
    EXPECT_FALSE(result.offer);
  }
  {
    auto api = std::make_shared<OneAnswer>(Json("fail"));
    // A network failure reaches the caller as an exception and is not turned into an empty result.
    EXPECT_THROW(syncAwait(requestVersionCheck(api, "1.0.0", [] { return 0; })), ApiFailure);
  }
}

}  // namespace
}  // namespace velmora
