// Finds half-default routes (0.0.0.0/1, 128.0.0.0/1) that show another VPN holds all traffic.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/vpn/desktop/portable/desktop_tun_types.h"

namespace velmora::desktop {

// Over the output of "route print -4"; conflicts in line order.
std::vector<DesktopTunRouteConflict> _findWindowsConflicts(std::string_view routeTable);

// Over the output of "netstat -rn -f inet" on macOS, whose destinations drop trailing zero bytes
// ("0/1", "128.0/1"). The conflict's interface field holds the device name (utun3).
std::vector<DesktopTunRouteConflict> _findMacosConflicts(std::string_view routeTable);

// Over the output of "ip -4 route show". A half-default route on `ownInterface` (when given) is
// not a conflict. The conflict's interface field holds the device name.
std::vector<DesktopTunRouteConflict> _findLinuxConflicts(std::string_view routeTable,
                                                         std::string_view ownInterface = {});

// Over the output of "ip -4 route show": whether the helper's kill-switch block (the unreachable
// half-defaults of metric 4000) is in the table. With no helper listening that means a helper
// died while the block stood, and the machine is still blocked.
bool linuxRoutesHoldHelperBlock(std::string_view routeTable);

// The route table reader of each platform pairs with its parser.
std::vector<DesktopTunRouteConflict> findDesktopTunRouteConflicts(std::string_view routeTable,
                                                                  DesktopTunPlatform platform);

}  // namespace velmora::desktop
