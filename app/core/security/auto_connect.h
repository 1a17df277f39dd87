#pragma once

// Smart auto-connect: the settings record, the control channel's three methods that a native
// tunnel service answers, and the settings page's state (load, change, save, undo on failure).

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "core/util/graph.h"
#include "core/vpn/desktop/portable/channel_value.h"

namespace velmora {

using ChannelValue = desktop::ChannelValue;

inline constexpr const char* kControlChannelName = "com.velmora.vpn/control";

struct AutoConnectSettings {
  bool enabled = false;
  bool wifi = true;
  bool cellular = false;
  QStringList trustedSsids;
  bool configured = false;  // read-only: the native side has a profile to start

  // Reads a map of the channel; anything but a map reads as an empty one.
  static AutoConnectSettings fromChannel(const ChannelValue& value);
  // "enabled", "wifi", "cellular", "trustedSSIDs", in that order; "configured" is never sent.
  ChannelValue toChannel() const;

  AutoConnectSettings withEnabled(bool v) const;
  AutoConnectSettings withWifi(bool v) const;
  AutoConnectSettings withCellular(bool v) const;
  AutoConnectSettings withTrustedSsids(QStringList v) const;

  bool operator==(const AutoConnectSettings&) const = default;
};

// The list with name added (trimmed), or nothing when the name is blank or already listed.
std::optional<QStringList> withTrustedName(const QStringList& list, const QString& name);

// One method call on the control channel: the answer, or nothing when no handler knows the
// method (the channel's not-implemented answer). Failures throw ApiFailure.
using ControlChannelCall =
    std::function<QCoro::Task<std::optional<ChannelValue>>(std::string method, ChannelValue arg)>;

class AutoConnectChannel {
 public:
  explicit AutoConnectChannel(ControlChannelCall call);

  // "on_demand_get"; throws ApiFailure when the channel does not answer.
  QCoro::Task<AutoConnectSettings> get();
  // "on_demand_set"; whether the native side stored and applied them.
  QCoro::Task<bool> set(AutoConnectSettings settings);
  // "on_demand_clear".
  QCoro::Task<bool> clear();

 private:
  QCoro::Task<ChannelValue> call(std::string method, ChannelValue arg);
  ControlChannelCall call_;
};

// The settings page's state.
struct AutoConnectPageState {
  enum class Phase { loading, failed, ready };
  Phase phase = Phase::loading;
  std::optional<AutoConnectSettings> settings;
  bool busy = false;
  bool operator==(const AutoConnectPageState&) const = default;
};

class AutoConnectPage : public StateNotifier<AutoConnectPageState>,
                        public std::enable_shared_from_this<AutoConnectPage> {
 public:
  explicit AutoConnectPage(std::shared_ptr<AutoConnectChannel> channel);

  // Never fails: a failed read shows as the failed phase.
  QCoro::Task<void> load();
  // Shows next at once and sends it; on failure returns to the previous settings and throws
  // ApiFailure "autoConnectSaveFailed". Ignored (false) while busy or without settings.
  QCoro::Task<bool> change(AutoConnectSettings next);

 private:
  std::shared_ptr<AutoConnectChannel> channel_;
  int loads_ = 0;
};

}  // namespace velmora
