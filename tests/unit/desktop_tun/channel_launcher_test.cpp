// The adapter's helper launch through the launcher channel called in process, as on Windows.
#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>
#include <fstream>

#include "core/vpn/desktop/desktop_tun_platform_adapter.h"
#include "core/vpn/desktop/portable/launcher_channel.h"
#include "sync_await.h"

namespace velmora::desktop {
namespace {

using S = DesktopTunHelperLaunchStatus;
using velmora::testing::syncAwait;

TEST(ChannelTunnelHelperLauncher, AdapterLaunchGoesThroughTheChannel) {
  QTemporaryDir base;
  ASSERT_TRUE(base.isValid());
  const QString helperDir = base.filePath(QStringLiteral("bin"));
  QDir().mkpath(helperDir);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the adapter looks for it.
  std::ofstream(QDir(helperDir).filePath(QString::fromLatin1(kPosixHelperFileName)).toStdString())
      << "helper";
  const QString work = base.filePath(QStringLiteral("work"));

  // The launcher keeps this same registry, so a handler set further down reaches the adapter that
  // already exists.
  auto channels = std::make_shared<MethodChannelRegistry>();
  auto adapter = std::make_shared<DesktopTunPlatformAdapter>(
      work, std::make_shared<ChannelTunnelHelperLauncher>(channels), helperDir);

  // With no handler set, the call must not throw: it ends as a failed launch whose message names
  // the method and the channel.
  const auto unanswered = syncAwait(adapter->launchHelper());
  EXPECT_EQ(unanswered.status, S::failed);
  EXPECT_EQ(unanswered.message,
            "No implementation found for method startTunnelHelper on channel "
            "com.velmora.vpn/desktop_tun");

  std::string asked;
  channels->setMethodCallHandler(
      kTunnelHelperChannelName, [&](std::string_view method, const ChannelValue& argument) {
        // The dash keeps a missing argument from being dereferenced and lets the comparison of
        // asked below fail with a readable value.
        const auto* d = argument.find("workingDirectory");
        asked = std::string(method) + " " + (d ? d->string : "-");
        return ChannelValue::fromMap({{"status", ChannelValue::fromString("cancelled")},
                                      {"message", ChannelValue::fromString("declined")},
                                      {"errorCode", ChannelValue::fromInt(1223)}});
      });
  // The status word of the handler's map becomes the enum value, while the message and the number
  // arrive unchanged.
  EXPECT_EQ(syncAwait(adapter->launchHelper()),
            (DesktopTunHelperLaunchResult{S::cancelled, "declined", 1223}));
  EXPECT_EQ(asked, "startTunnelHelper " + work.toStdString());
  EXPECT_TRUE(QFile::exists(adapter->authTokenPath())) << "the token is written before the call";
}

}  // namespace
}  // namespace velmora::desktop
