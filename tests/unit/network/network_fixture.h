/*
 * Gives network tests a common base: fixed keys, a config built from them, a TLS server for each
 * test and clients wired to fields the test can read or change. makeClient connects the client's
 * callbacks to those fields, and readyClient goes further by answering the ping, initialising the
 * client and wiping the traces of doing so.
 */
#pragma once

#include <gtest/gtest.h>

#include <QtCore/QStringList>
#include <memory>
#include <vector>

#include "core/config/app_config.h"
#include "core/network/api_codec.h"
#include "core/network/nebrin_api_client.h"
#include "core/storage/token_store.h"
#include "core/util/clock.h"
#include "https_test_server.h"
#include "test_support.h"

namespace velmora::testing {

inline const QString kAppKey = QStringLiteral("appkey0123456789");
inline const QString kSecret = QStringLiteral("secret0123456789");
inline const QString kDeviceId = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");

// Origins are joined with commas, so {"a","b"} becomes "a,b" and an empty list becomes an empty
// string.
inline AppConfig testConfig(const QStringList& origins) {
  BuildSettings s;
  s.appEnv = QStringLiteral("dev");
  s.apiDomains = origins.join(QLatin1Char(','));
  s.appKey = kAppKey;
  s.apiSecret = kSecret;
  s.backendProfile = QStringLiteral("unit-test");
  return AppConfig::fromSettings(s, QStringLiteral("2.3.4"));
}

// Uses the same secret that testConfig puts in the client's config, so both sides work with one
// key.
inline std::string enciphered(const std::string& plain) {
  return ApiCodec::encode(QByteArray::fromStdString(plain), kSecret.toUtf8()).toStdString();
}

// One CA for the whole test program; each test gets its own server, clock and token store.
class NetworkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Runs once for each suite derived from this class, so the check keeps a second suite from
    // making and trusting another CA.
    if (!ca_) {
      ca_ = new TestCa(TestCa::create());
      ca_->trust();
    }
  }
  static const TestCa& ca() { return *ca_; }

 public:
  std::unique_ptr<HttpsTestServer> server = std::make_unique<HttpsTestServer>(ca());
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<MemoryTokenStore> tokens = std::make_shared<MemoryTokenStore>();
  int epoch = 0;
  std::vector<bool> reachability;
  int sessionsEnded = 0;
  QString languageTag = QStringLiteral("zh_CN");
  std::optional<QString> installationId;
  int transportsMade = 0;
  HttpLimits limits;
  // What ending the session does besides counting; tests may make it wait.
  std::function<QCoro::Task<void>()> onEndSession;

  std::shared_ptr<NebrinApiClient> makeClient(const QStringList& origins) {
    NebrinApiClientOptions o;
    o.config = testConfig(origins);
    o.tokens = tokens;
    o.deviceId = kDeviceId;
    o.platform = QStringLiteral("linux");
    o.osVersion = QStringLiteral("TestOS 1.0");
    // This callback and those below read the fixture at call time, so a test can change epoch or
    // languageTag after the client exists; the client must not call them once the fixture is gone.
    o.installationId = [this] { return installationId; };
    o.languageTag = [this] { return languageTag; };
    o.sessionEpoch = [this] { return epoch; };
    o.reportReachable = [this](bool v) { reachability.push_back(v); };
    o.endSession = [this]() -> QCoro::Task<void> {
      // Counted before the wait, so a test sees the call while onEndSession is still held.
      ++sessionsEnded;
      if (onEndSession) co_await onEndSession();
    };
    o.transportFactory = [this] {
      ++transportsMade;
      return createDesktopHttpClient(false, limits);
    };
    o.clock = clock;
    return std::make_shared<NebrinApiClient>(std::move(o));
  }

  // A client whose origin is this test's server, initialised; the probe is not recorded.
  std::shared_ptr<NebrinApiClient> readyClient() {
    server->answer("/api/ping", 200, "{}");
    auto c = makeClient({server->origin()});
    complete(c->initialize());
    server->clearRecords();
    reachability.clear();
    return c;
  }

 private:
  static inline TestCa* ca_ = nullptr;
};

}  // namespace velmora::testing
