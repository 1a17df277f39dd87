#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <stdexcept>

#include "core/models/api_failure.h"
#include "core/vpn/desktop/desktop_vpn_engine.h"
#include "fake_core.h"
#include "fake_platform.h"
#include "sync_await.h"

namespace velmora::desktop {
namespace {

using testing::FakePlatform;
using testing::InstantClock;
using velmora::testing::syncAwait;

Json config() {
  return Json{
      {"outbounds",
       Json::array({Json{{"tag", "select"}, {"type", "selector"}, {"outbounds", {"orvik-3"}}},
                    Json{{"tag", "orvik-3"}, {"type", "shadowsocks"}}})},
      {"route", Json{{"rules", Json::array()}}}};
}

Json calls(const char* fn) {
  Json out = Json::array();
  for (const Json& call : Json::parse(fakecore_calls())) {
    if (call["fn"] == fn) out.push_back(call["args"]);
  }
  return out;
}

struct EngineFixture : ::testing::Test {
  QTemporaryDir dir;
  FakePlatform platform;
  std::shared_ptr<DesktopVpnEngine> engine;

  void SetUp() override {
    fakecore_reset();
    DesktopEngineSettings settings;
    settings.baseDir = dir.path();
    settings.operations = [this](const QString&) { return platform.operations(); };
    engine = std::make_shared<DesktopVpnEngine>(
        singbox::createSingboxService(), std::make_shared<InstantClock>(),
        QStringList{QStringLiteral("Storage.Example")}, std::move(settings));
  }
  void TearDown() override { engine->dispose(); }

  QString profilePath() const { return dir.filePath(QStringLiteral("velmora-desktop.json")); }
};

TEST_F(EngineFixture, DeclinedPromptFailsWithTheUserKeyAfterOptionsAndProfileAreSet) {
  platform.launch.status = DesktopTunHelperLaunchStatus::cancelled;
  try {
    syncAwait(engine->connect(config()));
    FAIL() << "connect succeeded";
  } catch (const ApiFailure& failure) {
    EXPECT_EQ(failure, ApiFailure(-11, QStringLiteral("desktopTunAuthorizationCancelled")));
  }
  QFile file(profilePath());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(
      Json::parse(file.readAll().toStdString()),
      (Json{{"outbounds", Json::array({Json{{"tag", "orvik-3"}, {"type", "shadowsocks"}}})}}));
  const Json options = calls("changeConfigOptions");
  ASSERT_EQ(options.size(), 1u);
  const Json sent = Json::parse(options[0][0].get<std::string>());
  EXPECT_EQ(sent["enable-tun-service"], true);
  EXPECT_EQ(sent["rules"][0]["domains"], "full:storage.example");
  EXPECT_TRUE(calls("start").empty());
}

TEST_F(EngineFixture, RunningHelperStartsCoreOnTheProfileAndCoreErrorsBecomeDesktopKeys) {
  platform.portOpen = {true};
  syncAwait(engine->connect(config()));
  const Json starts = calls("start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0][0], profilePath().toStdString());

  fakecore_set_result("start", "listen tcp 127.0.0.1:13434: address already in use");
  try {
    syncAwait(engine->connect(config()));
    FAIL() << "connect succeeded";
  } catch (const ApiFailure& failure) {
    EXPECT_EQ(failure, ApiFailure(-11, QStringLiteral("desktopTunFailed")));
  }
}

TEST_F(EngineFixture, FailedSetupIsRetriedByTheNextInitialize) {
  fakecore_set_result("setup", "disk full");
  try {
    syncAwait(engine->initialize());
    FAIL() << "initialize succeeded";
  } catch (const ApiFailure& failure) {
    EXPECT_EQ(failure, ApiFailure(-11, QStringLiteral("vpnPermissionOrServiceError")));
  }
  fakecore_set_result("setup", "");
  syncAwait(engine->initialize());
  EXPECT_EQ(calls("setup").size(), 2u);
}

TEST_F(EngineFixture, RejectedOptionsAreAServiceError) {
  fakecore_set_result("changeConfigOptions", "bad option");
  try {
    syncAwait(engine->connect(config()));
    FAIL() << "connect succeeded";
  } catch (const ApiFailure& failure) {
    EXPECT_EQ(failure, ApiFailure(-11, QStringLiteral("vpnPermissionOrServiceError")));
  }
  EXPECT_EQ(platform.launchCalls, 0);
}

TEST_F(EngineFixture, ConfigurationWithoutNodesFailsBeforeTheProfileIsWritten) {
  EXPECT_THROW(syncAwait(engine->connect(Json{{"outbounds", Json::array()}})),
               std::invalid_argument);
  EXPECT_FALSE(QFile::exists(profilePath()));
}

TEST_F(EngineFixture, ExitHelperWithHelperNotRunningAnswersTrue) {
  EXPECT_TRUE(syncAwait(engine->exitHelper()));
  EXPECT_EQ(platform.exitCalls, 0);
  platform.portOpen = {true};
  platform.exitFailure = std::string("refused");
  EXPECT_FALSE(syncAwait(engine->exitHelper()));
}

TEST_F(EngineFixture, StopAnsweringNotStartedIsASuccess) {
  syncAwait(engine->initialize());
  fakecore_set_result("stop", "command failed: Not Started");
  EXPECT_NO_THROW(syncAwait(engine->disconnect()));
  platform.portOpen = {true};
  platform.owner = DesktopTunPortOwner::other;
  try {
    syncAwait(engine->disconnect());
    FAIL() << "disconnect succeeded";
  } catch (const ApiFailure& failure) {
    EXPECT_EQ(failure, ApiFailure(-11, QStringLiteral("desktopTunPortOccupied")));
  }
}

}  // namespace
}  // namespace velmora::desktop
