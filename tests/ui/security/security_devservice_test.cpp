// The safety check against the real development service: its trace answers with this machine's
// loopback address and the seed's country, and the page shows it masked until tapped.
#include <gtest/gtest.h>

#include <QtQuick/QQuickItem>

#include "core/network/http_transport.h"
#include "core/security/security_providers.h"
#include "dev_service_app.h"

namespace velmora::testing {
namespace {

class SecurityCheckDevService : public DevServiceApp {
 protected:
  SecurityCheckDevService()
      : DevServiceApp(QStringLiteral("sec-e2e-key-0001"), QStringLiteral("sec-e2e-secret16")) {}

  // The traces go to the service under test; it listens on IPv4 loopback only, so the IPv6
  // trace finds nobody, as on a network without IPv6.
  void startApp() {
    const QString origin = service_->origin();
    const int port = servicePort();
    DevServiceApp::startApp(QStringLiteral("en"), [origin, port](Graph& g) {
      g.overrideFactory(traceFetcherProvider, [origin, port](Ref& ref) {
        auto client = std::make_shared<TraceClient>(
            createDesktopHttpClient(false, kTraceLimits),
            TraceUrls{QUrl(origin + QStringLiteral("/cdn-cgi/trace")),
                      QUrl(QStringLiteral("https://[::1]:%1/cdn-cgi/trace").arg(port))});
        ref.onDispose([client] { client->close(); });
        return client->fetcher();
      });
      g.overrideFactory(networkTypeReaderProvider, [](Ref&) {
        return std::function<QCoro::Task<NetworkType>()>(
            []() -> QCoro::Task<NetworkType> { co_return NetworkType::wifi; });
      });
    });
  }
  QString shown(const char* name) {
    QQuickItem* item = h_->find(QString::fromLatin1(name));
    return item ? item->property("shownText").toString() : QString();
  }
};

TEST_F(SecurityCheckDevService, ReadsTheServicesTraceAndUnmasksOnTap) {
  startApp();
  startAsGuest();
  router().push(QStringLiteral("/security-check"));
  ASSERT_TRUE(h_->waitForShown(QStringLiteral("check-item-network"), 20000));
  EXPECT_EQ(h_->find(QStringLiteral("check-detail-ip"))->property("key").toString(),
            QStringLiteral("checkIpExposed"));
  EXPECT_EQ(shown("check-value-ip"), QStringLiteral("127.0.*.*"));
  EXPECT_EQ(h_->find(QStringLiteral("check-detail-ipv6"))->property("key").toString(),
            QStringLiteral("checkIpv6None"));
  // vpn risk, ip risk, no IPv6 path, local DNS: 25 of 90.
  EXPECT_EQ(h_->text(QStringLiteral("check-score")), QStringLiteral("28"));

  ASSERT_TRUE(h_->click(QStringLiteral("check-value-ip")));
  EXPECT_TRUE(h_->waitFor([&] { return shown("check-value-ip") == QLatin1String("127.0.0.1"); }));
}

}  // namespace
}  // namespace velmora::testing
