// Named method channels in process: the runner registers one handler per channel name, the
// application calls a method on a channel by its name and gets the handler's reply, the
// not-implemented reply, or the missing-handler error, as the UI engine's channels answer.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/vpn/desktop/portable/channel_value.h"
#include "core/vpn/desktop/portable/desktop_tun_types.h"

namespace velmora::desktop {

// A handler answers a call with the reply value, or nothing for the not-implemented reply.
using MethodCallHandler = std::function<std::optional<ChannelValue>(std::string_view method,
                                                                    const ChannelValue& argument)>;

// The side that registers handlers. An empty handler removes the channel's handler.
class MethodChannelHost {
 public:
  virtual ~MethodChannelHost() = default;
  virtual void setMethodCallHandler(const std::string& channel, MethodCallHandler handler) = 0;
};

struct MethodChannelReply {
  enum class Kind { success, notImplemented, noHandler };
  Kind kind = Kind::noHandler;
  ChannelValue value;   // the reply of a success
  std::string message;  // the error's text otherwise
};

class MethodChannelRegistry : public MethodChannelHost {
 public:
  void setMethodCallHandler(const std::string& channel, MethodCallHandler handler) override;
  MethodChannelReply call(const std::string& channel, std::string_view method,
                          const ChannelValue& argument) const;

 private:
  std::map<std::string, MethodCallHandler, std::less<>> handlers_;
};

// The application's side of "startTunnelHelper": the call with {"workingDirectory"} and its
// reply as a launch result. A missing handler or the not-implemented reply is `failed` with the
// error's text.
DesktopTunHelperLaunchResult startTunnelHelperOverChannel(const MethodChannelRegistry& channels,
                                                          const std::string& workingDirectory);

}  // namespace velmora::desktop
