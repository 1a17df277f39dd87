// The option set handed to the core with "changeConfigOptions", and its parts.
//
// Records are plain values: copies never share state, `==` compares field by field, `hash`
// agrees with `==`, and `toString` gives "Name(field: value, ...)" in the listed order.
// `fromJson` is strict (every key present with its JSON type, else FormatError), except where
// noted; `toJson` writes the keys in the order of the fields.
#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <vector>

#include "qx_singbox_plugin/singbox/model/enums.h"
#include "qx_singbox_plugin/singbox/model/optional_range.h"

namespace velmora::singbox {

struct SingboxMuxOption {
  bool enable = false;
  bool padding = false;
  int maxStreams = 0;
  MuxProtocol protocol = MuxProtocol::h2mux;

  static SingboxMuxOption fromJson(const nlohmann::ordered_json& json);
  nlohmann::ordered_json toJson() const;
  QString toString() const;
  size_t hash(size_t seed = 0) const;
  bool operator==(const SingboxMuxOption&) const = default;
};

struct SingboxTlsTricks {
  bool enableFragment = false;
  OptionalRange fragmentSize;
  OptionalRange fragmentSleep;
  bool mixedSniCase = false;
  bool enablePadding = false;
  OptionalRange paddingSize;

  static SingboxTlsTricks fromJson(const nlohmann::ordered_json& json);
  nlohmann::ordered_json toJson() const;
  QString toString() const;
  size_t hash(size_t seed = 0) const;
  bool operator==(const SingboxTlsTricks&) const = default;
};

struct SingboxWarpOption {
  bool enable = false;
  WarpDetourMode mode = WarpDetourMode::proxyOverWarp;
  QString wireguardConfig;
  QString licenseKey;
  QString accountId;
  QString accessToken;
  QString cleanIp;
  int cleanPort = 0;
  OptionalRange noise;
  OptionalRange noiseSize;
  OptionalRange noiseDelay;
  QString noiseMode;

  static SingboxWarpOption fromJson(const nlohmann::ordered_json& json);
  nlohmann::ordered_json toJson() const;
  QString toString() const;
  size_t hash(size_t seed = 0) const;
  bool operator==(const SingboxWarpOption&) const = default;
};

// Texts are optional; `network` and `outbound` fall back to their defaults when absent or
// unknown. All seven keys are always written (absent texts as null).
struct SingboxRule {
  std::optional<QString> ruleSetUrl;
  std::optional<QString> domains;
  std::optional<QString> ip;
  std::optional<QString> port;
  std::optional<QString> protocol;
  RuleNetwork network = RuleNetwork::tcpAndUdp;
  RuleOutbound outbound = RuleOutbound::proxy;

  static SingboxRule fromJson(const nlohmann::ordered_json& json);
  nlohmann::ordered_json toJson() const;
  QString toString() const;
  size_t hash(size_t seed = 0) const;
  bool operator==(const SingboxRule&) const = default;
};

struct SingboxConfigOption {
  QString region;
  bool blockAds = false;
  bool executeConfigAsIs = false;
  LogLevel logLevel = LogLevel::warn;
  bool resolveDestination = false;
  IPv6Mode ipv6Mode = IPv6Mode::disable;
  QString remoteDnsAddress;
  DomainStrategy remoteDnsDomainStrategy = DomainStrategy::automatic;
  QString directDnsAddress;
  DomainStrategy directDnsDomainStrategy = DomainStrategy::automatic;
  int mixedPort = 0;
  int tproxyPort = 0;
  int localDnsPort = 0;
  TunImplementation tunImplementation = TunImplementation::mixed;
  int mtu = 0;
  bool strictRoute = false;
  QString connectionTestUrl;
  // Written as whole seconds (truncated); read as seconds.
  std::chrono::milliseconds urlTestInterval{0};
  bool enableClashApi = false;
  int clashApiPort = 0;
  bool enableTun = false;
  bool enableTunService = false;
  bool setSystemProxy = false;
  bool bypassLan = false;
  bool allowConnectionFromLan = false;
  bool enableFakeDns = false;
  bool enableDnsRouting = false;
  bool independentDnsCache = false;
  std::vector<SingboxRule> rules;
  SingboxMuxOption mux;
  SingboxTlsTricks tlsTricks;
  SingboxWarpOption warp;
  SingboxWarpOption warp2;
  // The tunnel helper keeps traffic blocked when the tunnel drops without an orderly stop.
  bool killSwitch = true;
  // The helper's firewall lets the local network out beside the tunnel.
  bool allowLocalNetwork = true;
  // "host:port" of the service's API, let out while traffic is blocked so the client can fetch
  // nodes to reconnect.
  std::vector<QString> serviceEndpoints;

  static SingboxConfigOption fromJson(const nlohmann::ordered_json& json);
  nlohmann::ordered_json toJson() const;
  QString toString() const;
  size_t hash(size_t seed = 0) const;
  bool operator==(const SingboxConfigOption&) const = default;
};

inline size_t qHash(const SingboxMuxOption& v, size_t seed = 0) { return v.hash(seed); }
inline size_t qHash(const SingboxTlsTricks& v, size_t seed = 0) { return v.hash(seed); }
inline size_t qHash(const SingboxWarpOption& v, size_t seed = 0) { return v.hash(seed); }
inline size_t qHash(const SingboxRule& v, size_t seed = 0) { return v.hash(seed); }
inline size_t qHash(const SingboxConfigOption& v, size_t seed = 0) { return v.hash(seed); }

}  // namespace velmora::singbox
