// The trace requests against a real HTTPS server on loopback: which address each family uses,
// the plain-text answer, and every failure giving no trace.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/security/trace_client.h"
#include "https_test_server.h"
#include "sync_await.h"

namespace velmora {
namespace {

using testing::HttpsTestServer;
using testing::syncAwait;
using testing::TestCa;

// GoogleTest builds this fixture anew for each test, so handlers and recorded requests never carry
// over from one test to the next.
class TraceClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ca_.trust(); }

  // Both addresses lead to the same server and differ only in the path, so the handler that
  // answers shows which family was asked for. Callers pass their own limits only to test slowness.
  std::shared_ptr<TraceClient> client(HttpLimits limits = kTraceLimits) {
    TraceUrls urls{QUrl(server_.origin() + QStringLiteral("/v4/cdn-cgi/trace")),
                   QUrl(server_.origin() + QStringLiteral("/v6/cdn-cgi/trace"))};
    return std::make_shared<TraceClient>(createDesktopHttpClient(false, limits), urls);
  }

  // Must stay above server_: members are initialised in declaration order, and the server is built
  // from this CA.
  TestCa ca_ = TestCa::create();
  HttpsTestServer server_{ca_};
};

TEST_F(TraceClientTest, EachFamilyAsksItsOwnAddress) {
  server_.on("/v4/cdn-cgi/trace", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("fl=1\nip=203.0.113.7\nloc=jp\n", "text/plain");
  });
  server_.on("/v6/cdn-cgi/trace", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ip=2001:db8::7\nloc=XX\n", "text/plain");
  });
  auto fetch = client()->fetcher();
  // false takes the /v4 address and true the /v6 one. The lower-case loc=jp is expected as JP,
  // while loc=XX leaves the second value empty and still keeps the address.
  EXPECT_EQ(syncAwait(fetch(false)),
            (TraceResult{QStringLiteral("203.0.113.7"), QStringLiteral("JP")}));
  EXPECT_EQ(syncAwait(fetch(true)), (TraceResult{QStringLiteral("2001:db8::7"), std::nullopt}));
  const auto requests = server_.requests();
  // ASSERT ends the test here on a wrong count, before requests[0] is indexed.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("Accept"), "text/plain");
}

TEST_F(TraceClientTest, FailuresGiveNoTrace) {
  // The body holds a well-formed ip line, so the 503 status alone has to rule the answer out.
  server_.answer("/v4/cdn-cgi/trace", 503, "ip=203.0.113.7");
  server_.on("/v6/cdn-cgi/trace", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html>captive portal</html>", "text/html");
  });
  auto c = client();
  EXPECT_EQ(syncAwait(c->fetch(false)), std::nullopt);
  EXPECT_EQ(syncAwait(c->fetch(true)), std::nullopt);

  // Slower than the receive limit.
  server_.on("/v4/cdn-cgi/trace", [](const httplib::Request&, httplib::Response& res) {
    // The sleep of 1500 ms is longer than the 1400 ms allowed below, so a fetch that waited for
    // this answer would miss the bound.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("ip=203.0.113.7\n", "text/plain");
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(syncAwait(client({300, 300, 300})->fetch(false)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1400));

  // Nothing listening, a plain-http address, a closed client.
  auto nobody = std::make_shared<TraceClient>(
      createDesktopHttpClient(false, kTraceLimits),
      TraceUrls{QUrl(QStringLiteral("https://127.0.0.1:1/cdn-cgi/trace")),
                QUrl(QStringLiteral("http://127.0.0.1:%1/v4/cdn-cgi/trace").arg(server_.port()))});
  EXPECT_EQ(syncAwait(nobody->fetch(false)), std::nullopt);
  // The plain-http address names the live server's port, so the count is taken first and must be
  // the same afterwards: no request was handled.
  const auto before = server_.requests().size();
  EXPECT_EQ(syncAwait(nobody->fetch(true)), std::nullopt);
  EXPECT_EQ(server_.requests().size(), before);
  auto closed = client();
  closed->close();
  EXPECT_EQ(syncAwait(closed->fetch(false)), std::nullopt);
}

}  // namespace
}  // namespace velmora
