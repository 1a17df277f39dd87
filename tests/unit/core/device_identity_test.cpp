/*
 * Covers the stored device ID, the hardware names read from an os-release file, the report's JSON
 * and the rules for when a report is sent. The registration tests drive runDeviceRegistration
 * through a Harness that supplies clock, preferences, session state and network as fakes. A run
 * reads the network type, sends the report and stores the time, and the tests step in between
 * these stages.
 */
#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>
#include <QtCore/QUuid>

#include "await_task.h"
#include "core/device/device_identity.h"
#include "core/storage/preferences.h"
#include "core/util/async.h"
#include "core/util/clock.h"

using namespace velmora;

TEST(DeviceIdentity, DeviceIdIsCreatedOnceAndSurvivesRestart) {
  QTemporaryDir dir;
  const QString path = dir.filePath("prefs.ini");
  QString first;
  {
    SettingsPreferences prefs(path);
    first = ensureDeviceId(prefs);
    EXPECT_EQ(QUuid::fromString(first).version(), QUuid::Random);
  }
  // The first store is destroyed at the end of its scope before this one opens the same path, so
  // the ID can only come from the file.
  SettingsPreferences again(path);
  EXPECT_EQ(ensureDeviceId(again), first);
}

TEST(DeviceIdentity, HardwareFromOsRelease) {
  QTemporaryDir dir;
  struct Case {
    const char* text;
    const char* model;
    const char* brand;
  } cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n",
       "Debian GNU/Linux 12 (bookworm)", "Debian"},
      {"NAME='Fedora Linux'\nPRETTY_NAME='Fedora Linux 40'\nVENDOR_NAME=\"Fedora Project\"\n",
       "Fedora Linux 40", "Fedora Project"},
      {"garbage\n=x\n", "", ""},
  };
  for (const auto& c : cases) {
    QFile f(dir.filePath("os-release"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(c.text);
    // Flushes the buffered text, since readDeviceHardware opens the file again by name.
    f.close();
    const auto hw = readDeviceHardware(f.fileName());
    EXPECT_EQ(hw.model, c.model);
    EXPECT_EQ(hw.brand, c.brand);
  }
  EXPECT_EQ(readDeviceHardware(dir.filePath("absent")).model, "");
}

TEST(DeviceIdentity, ReportRecordKeepsMemberOrder) {
  DeviceReport r{"linux", "12", "1.2.3", "Debian 12", "Debian",
                 400,     740,  "en-US", "UTC",       NetworkType::cellular};
  // Comparing the dumped text, not parsed JSON, is what makes member order count. The cellular
  // type is written as "mobile".
  EXPECT_EQ(
      r.toJson().dump(),
      R"({"platform":"linux","osVersion":"12","appVersion":"1.2.3","deviceModel":"Debian 12","brand":"Debian","screenWidth":400,"screenHeight":740,"language":"en-US","timezone":"UTC","network":"mobile"})");
  EXPECT_EQ(networkTypeFromAnswer("wifi"), NetworkType::wifi);
  EXPECT_EQ(networkTypeFromAnswer("ethernet"), NetworkType::unknown);
}

namespace {
// Holds the fakes behind every context it hands out. Contexts keep pointers to clock and prefs and
// lambdas that capture this, so a Harness must stay in place and outlive them and their tasks.
// Epoch and cancelled are read through callbacks, so a test can change them during a run.
struct Harness {
  FakeClock clock;
  MemoryPreferences prefs;
  int epoch = 1;
  bool cancelled = false;
  std::vector<nlohmann::ordered_json> sent;
  bool failSend = false;
  std::function<void()> duringNetwork;

  DeviceRegistrationContext context(const QString& version = "1.0.0") {
    DeviceRegistrationContext c;
    c.accountId = QString("42");
    c.storageNamespace = "velmora.dev.key.profile";
    c.appVersion = version;
    c.platform = "linux";
    c.prefs = &prefs;
    c.clock = &clock;
    c.sessionEpoch = [this] { return epoch; };
    c.cancelled = [this] { return cancelled; };
    c.hardware = [] { return DeviceHardware{"Model", "Brand"}; };
    c.networkType = [this]() -> QCoro::Task<NetworkType> {
      // Runs in the middle of a registration, which lets a test change session state between its
      // start and the send.
      if (duringNetwork) duringNetwork();
      co_return NetworkType::wifi;
    };
    c.send = [this](nlohmann::ordered_json j) -> QCoro::Task<void> {
      // Thrown before the report is recorded, so sent holds only reports that went through.
      if (failSend) throw std::runtime_error("503");
      sent.push_back(std::move(j));
      co_return;
    };
    return c;
  }
};
}  // namespace

TEST(DeviceRegistration, OncePerDayPerAccountAndVersion) {
  Harness h;
  EXPECT_TRUE(awaitTask(runDeviceRegistration(h.context())));
  ASSERT_EQ(h.sent.size(), 1u);
  EXPECT_EQ(h.sent[0]["network"], "wifi");
  // The key holds the account and the version, so each version has its own interval.
  EXPECT_EQ(h.prefs.getInt("velmora.dev.key.profile.42.deviceReport.1.0.0"), h.clock.nowMs());

  // One millisecond short of the interval 1.0.0 is refused, while 1.0.1 has no stored time and
  // reports. One more millisecond makes 1.0.0 due again, giving three reports in all.
  h.clock.advance(kDeviceReportIntervalMs - 1);
  EXPECT_FALSE(awaitTask(runDeviceRegistration(h.context())));
  EXPECT_TRUE(awaitTask(runDeviceRegistration(h.context("1.0.1")))) << "a new version reports";
  h.clock.advance(1);
  EXPECT_TRUE(awaitTask(runDeviceRegistration(h.context()))) << "exactly 24 hours later";
  EXPECT_EQ(h.sent.size(), 3u);

  auto signedOut = h.context();
  signedOut.accountId.reset();
  // A full interval makes a report due again, so only the missing account can explain the refusal.
  h.clock.advance(kDeviceReportIntervalMs);
  EXPECT_FALSE(awaitTask(runDeviceRegistration(signedOut)));
}

TEST(DeviceRegistration, EpochChangeOrCancelOrFailureStoresNothing) {
  Harness h;
  h.duringNetwork = [&] { ++h.epoch; };  // signing out while the network type is read
  EXPECT_FALSE(awaitTask(runDeviceRegistration(h.context())));
  EXPECT_TRUE(h.sent.empty());
  EXPECT_TRUE(h.prefs.keys().isEmpty());

  // Replaces the hook that changed the epoch, so cancellation is the only thing that happens
  // during this run.
  h.duringNetwork = [&] { h.cancelled = true; };
  EXPECT_FALSE(awaitTask(runDeviceRegistration(h.context())));
  EXPECT_TRUE(h.sent.empty());

  h.duringNetwork = nullptr;
  h.cancelled = false;
  h.failSend = true;
  EXPECT_THROW(awaitTask(runDeviceRegistration(h.context())), std::runtime_error);
  EXPECT_TRUE(h.prefs.keys().isEmpty()) << "a failed report is retried later";
}

TEST(DeviceRegistration, SlowNetworkTypeGivesUnknownAfterTwoSeconds) {
  Harness h;
  auto ctx = h.context();
  ctx.networkType = [&]() -> QCoro::Task<NetworkType> {
    co_await h.clock.sleep(10'000);
    co_return NetworkType::wifi;
  };
  bool sent = false;
  // Not run with awaitTask: the fake clock moves only when the test moves it, so that loop would
  // never end.
  [](DeviceRegistrationContext c, bool& out) -> QCoro::Task<> {
    out = co_await runDeviceRegistration(std::move(c));
  }(ctx, sent);
  // The answer would come at 10,000 ms; at 2,000 the report goes out without it.
  h.clock.advance(2000);
  ASSERT_EQ(h.sent.size(), 1u);
  EXPECT_EQ(h.sent[0]["network"], "unknown");
}
