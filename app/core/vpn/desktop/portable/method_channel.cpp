#include "core/vpn/desktop/portable/method_channel.h"

#include "core/vpn/desktop/portable/helper_launch.h"
#include "core/vpn/desktop/portable/launcher_channel.h"

namespace velmora::desktop {

void MethodChannelRegistry::setMethodCallHandler(const std::string& channel,
                                                 MethodCallHandler handler) {
  if (handler) {
    handlers_[channel] = std::move(handler);
  } else {
    handlers_.erase(channel);
  }
}

MethodChannelReply MethodChannelRegistry::call(const std::string& channel, std::string_view method,
                                               const ChannelValue& argument) const {
  using K = MethodChannelReply::Kind;
  const auto found = handlers_.find(channel);
  if (found == handlers_.end()) {
    return {K::noHandler,
            {},
            "No implementation found for method " + std::string(method) + " on channel " + channel};
  }
  auto reply = found->second(method, argument);
  if (!reply) return {K::notImplemented, {}, std::string(method) + " is not implemented"};
  return {K::success, std::move(*reply), {}};
}

DesktopTunHelperLaunchResult startTunnelHelperOverChannel(const MethodChannelRegistry& channels,
                                                          const std::string& workingDirectory) {
  const auto reply = channels.call(
      kTunnelHelperChannelName, kStartTunnelHelperMethod,
      ChannelValue::fromMap({{"workingDirectory", ChannelValue::fromString(workingDirectory)}}));
  if (reply.kind != MethodChannelReply::Kind::success) {
    return {DesktopTunHelperLaunchStatus::failed, reply.message, std::nullopt};
  }
  return parseWindowsHelperLaunchResult(reply.value);
}

}  // namespace velmora::desktop
