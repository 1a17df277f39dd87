#pragma once

// The helper's firewall as the screens see it: what it reports of the tunnel, and the one choice
// the user may change while a tunnel stands. The desktop engine answers it; other engines have
// no firewall.

#include <optional>

#include <qcoro/qcorotask.h>

#include "core/vpn/desktop/portable/desktop_tun_types.h"

namespace velmora::desktop {

class TunnelFirewall {
 public:
  virtual ~TunnelFirewall() = default;
  // The helper's "tun.status"; nothing when there is no verified helper to ask or no usable
  // answer. Never fails.
  virtual QCoro::Task<std::optional<HelperTunnelStatus>> firewallStatus() = 0;
  // Lets the local network out, or stops it, in the tunnel that stands or is blocked now;
  // nothing to do without one. Fails with an ApiFailure when the helper did not take it.
  virtual QCoro::Task<void> applyLocalNetwork(bool allow) = 0;
};

}  // namespace velmora::desktop
