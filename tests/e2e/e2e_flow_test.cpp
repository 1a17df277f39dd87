// The product end to end: Velmora against its own development service, the v2ray node servers of
// the seed and a local page, driven through the screens by control key.

#include <gtest/gtest.h>

#include <QtCore/QStandardPaths>
#include <QtGui/QGuiApplication>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/config/app_config.h"
#include "e2e_env.h"
#include "e2e_flow.h"

namespace velmora::e2e {
namespace {

// Copies the build's credentials into the stack options, points the environment into the stack's
// work directory, then starts the stack before the application. The phases are joined with &&, so
// the first failing one ends the run and its message is reported. Without v2ray the test is
// skipped, while an empty dev directory or app key fails it. A passing run deletes the work
// directory; a failed step leaves it for inspection.
TEST(EndToEnd, MainPathThenMembershipGatedLine) {
  if (findProgram("v2ray").empty()) {
    GTEST_SKIP() << "v2ray is not installed (scripts/bootstrap installs it); the node servers "
                    "cannot run";
  }
  const BuildSettings compiled = BuildSettings::compiled();
  StackOptions so;
  so.buildDir = VELMORA_E2E_BUILD_DIR;
  so.sourceDir = VELMORA_E2E_SOURCE_DIR;
  so.devDir = VELMORA_E2E_DEV_DIR;
  so.appKey = compiled.appKey.toStdString();
  so.apiSecret = compiled.apiSecret.toStdString();
  ASSERT_FALSE(so.devDir.empty()) << "a dev build (scripts/build) is needed: no dev CA file";
  ASSERT_FALSE(so.appKey.empty()) << "a dev build (scripts/build) is needed: no app key";

  auto stack = std::make_unique<Stack>(so);
  const std::string work = stack->workDir();
  // Trust for the TLS nodes, and application state of this run only.
  writeFile(work + "/trust.pem", readFile(so.devDir + "/ca.pem"));
  ::setenv("SSL_CERT_FILE", (work + "/trust.pem").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (work + "/data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (work + "/config").c_str(), 1);
  // Resolved after XDG_DATA_HOME is set, with the names given in main, so it lies in this run's
  // directory under data/Velmora/Velmora.
  const std::string support =
      QStandardPaths::writableLocation(QStandardPaths::AppDataLocation).toStdString();

  std::string error;
  ASSERT_TRUE(stack->start(error)) << error;
  bool passed = false;
  std::string failure;
  {
    // Leaving this scope destroys the flow, then the application, before the helper is stopped and
    // the stack goes down.
    auto harness = startApplication(*stack);
    Flow flow(*harness, *stack, stdout, work);
    passed = flow.runMainPath() && flow.runGatedLine() && flow.runPurchase() && flow.runExtras();
    failure = flow.failure();
  }
  stopTunnelHelper(so.buildDir, support);
  EXPECT_TRUE(passed) << failure << " (logs and screens in " << work << ")";
  stack.reset();
  if (passed) {
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
  }
}

}  // namespace
}  // namespace velmora::e2e

int main(int argc, char** argv) {
  // The application object must exist before the test body starts the screens.
  QGuiApplication app(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("Velmora"));
  QGuiApplication::setOrganizationName(QStringLiteral("Velmora"));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
