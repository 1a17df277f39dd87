// The update check against the real development service: its built-in release is 1.0.0 with a
// minimum of 0.9.0, so an older installation gets a forced update and 1.0.0 is up to date.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>

#include "core/account/version_check.h"
#include "dev_service_app.h"

namespace velmora::testing {
namespace {

// Starts the app as a guest with a chosen installed version and follows the update check to what
// it shows. Both tests go through start(), which sets the application version before startApp()
// runs and swaps the link opener, so that a pressed link lands in opened_ and not in a browser.
// One test waits for the dialog that comes up unasked and follows its link; the other asks from
// the settings and expects only a message.
class UpdateAgainstService : public DevServiceApp {
 protected:
  UpdateAgainstService()
      : DevServiceApp(QStringLiteral("up-e2e-key-00001"), QStringLiteral("up-e2e-secret-16")) {}
  // The app goes first, while the version it ran with is still set. The version is global to the
  // process, so it is emptied here to keep it from reaching a later test.
  void TearDown() override {
    h_.reset();
    QCoreApplication::setApplicationVersion(QString());
  }
  void start(const QString& version) {
    QCoreApplication::setApplicationVersion(version);
    startApp(QStringLiteral("en"), [this](Graph& g) {
      g.overrideValue(updateLinkOpenerProvider,
                      UpdateLinkOpener([this](QUrl url) -> QCoro::Task<bool> {
                        opened_.push_back(url);
                        co_return true;
                      }));
    });
    startAsGuest();
  }
  std::vector<QUrl> opened_;
};

TEST_F(UpdateAgainstService, AnOlderInstallationIsToldToUpdate) {
  start(QStringLiteral("0.8.0"));
  ASSERT_TRUE(h_->waitForShown(QStringLiteral("update-title"), 20000));
  EXPECT_EQ(h_->text(QStringLiteral("update-title")), QStringLiteral("Velmora 1.0.0"));
  EXPECT_EQ(h_->text(QStringLiteral("update-version")), QStringLiteral("1.0.0"));
  EXPECT_FALSE(h_->isShown(QStringLiteral("update-cancel"))) << "below the minimum: forced";
  ASSERT_TRUE(h_->waitForShown(QStringLiteral("reader-paragraph")));

  ASSERT_TRUE(h_->click(QStringLiteral("update")));
  // The opener is a coroutine, so its record is awaited and not expected right after the click.
  ASSERT_TRUE(h_->waitFor([&] { return opened_.size() == 1; }));
  EXPECT_EQ(opened_.front().toString(), service_->origin() + QStringLiteral("/dev/download"));
}

TEST_F(UpdateAgainstService, TheCurrentReleaseIsUpToDate) {
  start(QStringLiteral("1.0.0"));
  router().push(QStringLiteral("/settings"));
  ASSERT_TRUE(h_->waitForShown(QStringLiteral("checkUpdate")));
  ASSERT_TRUE(h_->click(QStringLiteral("checkUpdate")));
  ASSERT_TRUE(h_->waitFor([&] { return h_->messageKey() == QLatin1String("upToDate"); }, 15000))
      << h_->messageKey().toStdString();
  EXPECT_FALSE(h_->isShown(QStringLiteral("update-title")));
}

}  // namespace
}  // namespace velmora::testing
