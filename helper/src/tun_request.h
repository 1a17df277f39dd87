// Addresses, the fixed addressing of the tunnel and tun.open's answer (its arguments are in
// open_request.h, which needs the firewall's types).
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {

// A literal IPv4 or IPv6 address.
struct IpAddress {
  int family = AF_INET;  // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> bytes{};

  std::size_t size() const { return family == AF_INET ? 4 : 16; }
  std::string text() const;
  bool operator==(const IpAddress&) const = default;
};

std::optional<IpAddress> parseIpAddress(std::string_view text);

// The tunnel's own addresses (private and ULA ranges; only ever on the TUN device).
inline constexpr const char* kTunAddress4 = "172.19.0.1";
inline constexpr int kTunPrefix4 = 30;
inline constexpr const char* kTunPeer4 = "172.19.0.2";
inline constexpr const char* kTunAddress6 = "fdfe:dcba:9876::1";
inline constexpr int kTunPrefix6 = 126;
inline constexpr const char* kTunPeer6 = "fdfe:dcba:9876::2";

inline constexpr int kMinMtu = 576;
inline constexpr int kMinMtuIpv6 = 1280;
inline constexpr int kMaxMtu = 65535;
// A node list longer than this is not a node list.
inline constexpr std::size_t kMaxExcludes = 256;
inline constexpr std::size_t kMaxNodeEndpoints = 256;
inline constexpr std::size_t kMaxServiceEndpoints = 16;

struct OpenResult {
  std::string name;
  bool ipv6 = true;
  std::string egress4;  // "-" when there was no default route
  std::string egress6;
  std::string socket;  // abstract socket name, without the leading zero byte
};

// The `OK name=... socket=...` answer line, without the line end.
std::string formatOpenAnswer(const OpenResult& result);

}  // namespace orvik
