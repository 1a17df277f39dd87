// The option set the host hands over with changeConfigOptions, and the profile that start()
// reads: the node outbounds.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "address.hpp"
#include "crypto.hpp"

namespace velmora::core {

enum class RuleAction { Proxy, Bypass, Block };
enum class RuleNetwork { Any, Tcp, Udp };

struct CidrRange {
  asio::ip::address base;
  unsigned prefix = 0;
  bool contains(const asio::ip::address& a) const;
  static std::optional<CidrRange> parse(std::string_view text);
};

struct RoutingRule {
  std::vector<std::string> fullDomains;     // "full:x"
  std::vector<std::string> domainSuffixes;  // "domain:x" or a bare entry: x and its subdomains
  std::vector<std::string> keywords;        // "keyword:x"
  std::vector<CidrRange> cidrs;
  std::vector<std::pair<uint16_t, uint16_t>> ports;
  RuleNetwork network = RuleNetwork::Any;
  RuleAction action = RuleAction::Proxy;
  bool hasOtherConditions = false;  // rule sets or protocols: never matched here
};

// Which addresses of a resolved name are dialled ("ipv6-mode"); literal addresses are dialled as
// they are.
enum class IpMode { System, Ipv4Only, Ipv6Only, PreferIpv4, PreferIpv6 };

struct CoreOptions {
  std::string region = "other";
  int mixedPort = 13434;
  std::string connectionTestUrl;
  int urlTestIntervalSeconds = 600;
  bool bypassLan = true;
  bool allowConnectionFromLan = false;
  bool enableClashApi = false;
  bool enableTun = false;
  bool enableTunService = false;
  // The system-wide tunnel (with "enable-tun-service"): what the helper is asked for, and the
  // tunnel's resolver.
  bool killSwitch = true;
  bool strictRoute = false;
  // What the helper's firewall lets out besides the tunnel: the local network ("lan=on|off"),
  // and while blocked the service's API, so that the host can fetch nodes to reconnect.
  bool allowLocalNetwork = true;
  std::vector<Target> serviceEndpoints;  // "host:port" or "[v6]:port"; names resolved at start
  int mtu = 9000;
  std::string tunImplementation;  // accepted; the tunnel always uses address rewriting
  std::string remoteDnsAddress;   // udp://IP[:port] asked through the node
  std::string directDnsAddress;   // "local" (the system's servers) or udp://IP[:port]
  std::string logLevel = "warn";
  IpMode ipv6Mode = IpMode::System;
  std::vector<RoutingRule> rules;
  // What this core leaves aside, logged at start so that nothing is dropped without a word.
  std::vector<std::string> ignored;      // present, accepted, without effect
  std::vector<std::string> unsupported;  // among those, the ones set to ask for a feature
  std::vector<std::string> unknown;
};

// Empty result on success, else the error text. Missing keys keep their defaults; keys that are
// present must have the right JSON type.
std::string parseOptions(const std::string& json, CoreOptions& out);

enum class Protocol { Shadowsocks, Trojan, Vless, Vmess };
const char* protocolName(Protocol p);

struct NodeConfig {
  std::string tag;
  Protocol protocol = Protocol::Shadowsocks;
  std::string server;
  uint16_t port = 0;
  bool tls = false;
  std::string serverName;  // empty: verify against the server address
  // shadowsocks
  AeadKind method = AeadKind::Chacha20Poly1305;
  Bytes masterKey;
  // trojan
  std::string passwordHash;
  // vless, vmess
  std::array<uint8_t, 16> uuid{};
  std::array<uint8_t, 16> cmdKey{};
};

struct ProfileResult {
  std::vector<NodeConfig> nodes;
  std::string alert;  // "" on success, else "EmptyConfiguration" or "CreateService"
  std::string message;
};
ProfileResult parseProfile(const std::string& text);

// "host:port" or "[IPv6]:port" with a port from 1 to 65535; nullopt for anything else (no port,
// a bare IPv6 address, a zone id, an unusable host name).
std::optional<Target> parseHostPort(std::string_view text);

struct HttpUrl {
  Target target;
  std::string hostHeader;
  std::string path;
};
std::optional<HttpUrl> parseHttpUrl(std::string_view url);

}  // namespace velmora::core
