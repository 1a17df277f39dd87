/*
 * Follows one helper launch request through the channel registry and back into a launch result.
 * The test moves through the states in order: no handler yet, a handler that declines to answer, a
 * handler that replies with a map, and a handler taken away again.
 */
#include "core/vpn/desktop/portable/method_channel.h"

#include <gtest/gtest.h>

#include "core/vpn/desktop/portable/launcher_channel.h"

namespace velmora::desktop {
namespace {

using S = DesktopTunHelperLaunchStatus;

TEST(MethodChannel, StartTunnelHelperOverTheChannel) {
  MethodChannelRegistry channels;
  EXPECT_EQ(startTunnelHelperOverChannel(channels, "C:\\W"),
            (DesktopTunHelperLaunchResult{
                S::failed,
                "No implementation found for method startTunnelHelper on channel "
                "com.velmora.vpn/desktop_tun",
                std::nullopt}));

  std::string method;
  std::string directory;
  // The handler holds this by reference, so assigning it later changes the next answer without
  // registering again. While empty, it reads as a method not implemented.
  std::optional<ChannelValue> reply;
  channels.setMethodCallHandler(kTunnelHelperChannelName,
                                [&](std::string_view m, const ChannelValue& argument) {
                                  method = m;
                                  const auto* d = argument.find("workingDirectory");
                                  // The marker tells a missing argument from an empty directory.
                                  directory = d ? d->string : "<absent>";
                                  return reply;
                                });
  EXPECT_EQ(startTunnelHelperOverChannel(channels, "C:\\W").message,
            "startTunnelHelper is not implemented");
  EXPECT_EQ(method, "startTunnelHelper");
  EXPECT_EQ(directory, "C:\\W");

  // Status name, message and error code each reach the result unchanged.
  reply = ChannelValue::fromMap({{"status", ChannelValue::fromString("cancelled")},
                                 {"message", ChannelValue::fromString("declined")},
                                 {"errorCode", ChannelValue::fromInt(1223)}});
  EXPECT_EQ(startTunnelHelperOverChannel(channels, "C:\\W"),
            (DesktopTunHelperLaunchResult{S::cancelled, "declined", 1223}));

  // An empty function removes the handler, so a direct call reports noHandler again.
  channels.setMethodCallHandler(kTunnelHelperChannelName, {});
  EXPECT_EQ(channels.call(kTunnelHelperChannelName, "startTunnelHelper", {}).kind,
            MethodChannelReply::Kind::noHandler);
}

}  // namespace
}  // namespace velmora::desktop
