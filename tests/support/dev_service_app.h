#pragma once

// A screen test against the real development service: the service as a child process with a
// throw-away CA, and the whole app pointed at it with tokens kept in memory.

#include <gtest/gtest.h>

#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>
#include <QtNetwork/QTcpSocket>
#include <functional>
#include <memory>

#include "../unit/network/test_tls.h"
#include "core/session/session_controller.h"
#include "core/session_providers.h"
#include "core/storage/token_store.h"
#include "dev_service_process.h"
#include "screen/router.h"
#include "screen_harness.h"

namespace velmora::testing {

inline QString devServiceProgram() { return QString::fromUtf8(qgetenv("VELMORA_DEVSERVICE")); }

class DevServiceApp : public ::testing::Test {
 protected:
  // A 16-byte secret, as the service requires.
  DevServiceApp(QString appKey, QString secret)
      : appKey_(std::move(appKey)), secret_(std::move(secret)) {}

  void SetUp() override {
    ASSERT_FALSE(devServiceProgram().isEmpty());
    ASSERT_TRUE(work_.isValid());
    ca_.trust();
    if (servicePort_ != 0) {
      // Something listening there would answer in place of the test's own service.
      QTcpSocket probe;
      probe.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(servicePort_));
      ASSERT_FALSE(probe.waitForConnected(1000))
          << "port " << servicePort_
          << " is taken: run as root, in a network of the test's own, or free the port";
    }
    service_ = std::make_unique<DevServiceProcess>(devServiceProgram(), ca_.certPath, ca_.keyPath,
                                                   work_.path(), appKey_, secret_, servicePort_);
    ASSERT_TRUE(service_->started());
  }

  // more: overrides of the test's own, after the token store.
  void startApp(const QString& locale = QStringLiteral("en"),
                std::function<void(Graph&)> more = {}) {
    ScreenHarness::Options options;
    options.window = window_;
    options.locale = locale;
    options.settings.apiDomains = service_->origin();
    options.settings.appKey = appKey_;
    options.settings.apiSecret = secret_;
    options.settings.directHosts = directHosts_;
    options.overrides = [tokens = tokens_, more = std::move(more)](Graph& g) {
      g.overrideValue(tokenStoreProvider, std::static_pointer_cast<TokenStore>(tokens));
      if (more) more(g);
    };
    h_ = std::make_unique<ScreenHarness>(options);
  }

  int servicePort() const { return QUrl(service_->origin()).port(); }
  Router& router() { return *h_->graph().read(routerProvider); }
  QString location() { return router().state().location; }
  bool waitForLocation(const QString& path, int ms = 15000) {
    return h_->waitFor([&] { return location() == path; }, ms);
  }
  std::optional<Account> account() { return h_->graph().controller(sessionProvider)->account(); }

  // An account made with the service's own admin command, as a developer would.
  void createAccount(const QString& email) {
    QProcess admin;
    admin.start(devServiceProgram(),
                {QStringLiteral("admin"), QStringLiteral("--db"),
                 work_.path() + QStringLiteral("/devservice.sqlite"),
                 QStringLiteral("create-account"), email, QStringLiteral("a-long-password")});
    ASSERT_TRUE(admin.waitForFinished(15000));
    ASSERT_EQ(admin.exitCode(), 0) << admin.readAllStandardError().toStdString();
  }

  // From the welcome screen: consent, then start as a guest.
  void startAsGuest() {
    ASSERT_TRUE(h_->waitForShown(QStringLiteral("welcome-start"), 20000));
    ASSERT_TRUE(h_->click(QStringLiteral("welcome-consent")));
    ASSERT_TRUE(h_->click(QStringLiteral("welcome-start")));
    ASSERT_TRUE(waitForLocation(QStringLiteral("/")));
  }

  QString appKey_;
  QString secret_;
  // Hosts the app trusts with its bridge (set before startApp).
  QString directHosts_;
  // The window's size (set before startApp).
  QSize window_{800, 1000};
  // The service's port, set in the constructor; 0: a free one.
  int servicePort_ = 0;
  TestCa ca_ = TestCa::create();
  QTemporaryDir work_;
  std::unique_ptr<DevServiceProcess> service_;
  std::shared_ptr<MemoryTokenStore> tokens_ = std::make_shared<MemoryTokenStore>();
  std::unique_ptr<ScreenHarness> h_;
};

}  // namespace velmora::testing
