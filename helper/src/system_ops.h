// The changes themselves: the TUN device, tools run safely, and undoing one journal entry.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "firewall.h"
#include "journal.h"
#include "netlink.h"

namespace orvik {

inline constexpr const char* kResolvedMarker = "/run/systemd/resolve/io.systemd.Resolve";
inline constexpr const char* kResolvectl = "/usr/bin/resolvectl";

// The first "orvikN" no interface uses yet; empty when none of the first hundred is free.
std::string freeTunnelDeviceName();
// A non-persistent TUN device (IFF_TUN | IFF_NO_PI | IFF_VNET_HDR) of exactly `name`: its
// descriptor, or -1.
int createTunDevice(const std::string& name, std::string& error);
// True when `name` is a TUN device (so one of ours may be deleted, nothing else).
bool isTunDevice(const std::string& name);

// Runs `path` (absolute) directly: no shell, an empty environment, no descriptors beyond
// 0-2 (all /dev/null). The exit status, or -1 when it did not start or end in time.
int runTool(const std::string& path, const std::vector<std::string>& arguments,
            std::chrono::milliseconds limit = std::chrono::seconds(5));

// Undoes one change. Finding nothing to undo is fine; anything else goes to `report`.
void undoEntry(nl::Socket& netlink, fw::Firewall& firewall, const JournalEntry& entry,
               const std::function<void(const std::string&)>& report);

// Whether `content` is what the helper writes into resolv.conf (with or without IPv6).
bool isTunnelResolvConf(const std::string& content);

}  // namespace orvik
