// Enumerations that cross the core bridge, with their wire names.
#pragma once

#include <QString>

#include <array>
#include <optional>
#include <string_view>

namespace velmora::singbox {

enum class LogLevel { trace, debug, info, warn, error, fatal, panic };
enum class IPv6Mode { disable, enable, prefer, only };
// `automatic` is the value named "auto" (a C++ keyword); its wire name is the empty text.
enum class DomainStrategy { automatic, preferIpv6, preferIpv4, ipv4Only, ipv6Only };
enum class TunImplementation { mixed, system, gvisor };
enum class MuxProtocol { h2mux, smux, yamux };
enum class WarpDetourMode { proxyOverWarp, warpOverProxy };
enum class RuleOutbound { proxy, bypass, block };
enum class RuleNetwork { tcpAndUdp, tcp, udp };
enum class SingboxAlert {
  requestVPNPermission,
  requestNotificationPermission,
  emptyConfiguration,
  startCommandServer,
  createService,
  startService,
  // Faults of a running core, carried by a started status.
  nodeUnreachable,
  waitingForNetwork,
  helperLost,
};
// proxyTypeFromText turns unrecognised text into unknown, whereas fromWireName is case-sensitive
// and gives nullopt for it. A new value needs a table entry below with a lower-case name, or the
// text lookup will miss it.
enum class ProxyType {
  direct,
  block,
  dns,
  socks,
  http,
  shadowsocks,
  vmess,
  trojan,
  naive,
  wireguard,
  hysteria,
  tor,
  ssh,
  shadowtls,
  shadowsocksr,
  vless,
  tuic,
  hysteria2,
  selector,
  urltest,
  warp,
  unknown,
};

// One row of an enumeration's table. Both views point at string literals, so the views returned by
// wireName and enumName stay valid for the whole run.
template <typename E>
struct EnumEntry {
  E value;
  std::string_view name;  // the value's own name (text forms, case-insensitive matching)
  std::string_view wire;  // the name on the wire
};

// Specialised below for every enumeration: the type name and the values in declaration order.
template <typename E>
struct EnumTraits;

// N must equal the number of rows. Too many rows fail to compile, but too few compile and leave
// value-initialised rows at the end, with the first enumerator and empty texts. With N as 8 for
// LogLevel, fromWireName would read the empty text as trace. #E gives the unqualified type name
// that enumText prints.
#define VELMORA_ENUM_TRAITS(E, N, ...)                                 \
  template <>                                                          \
  struct EnumTraits<E> {                                               \
    static constexpr std::string_view typeName = #E;                   \
    static constexpr std::array<EnumEntry<E>, N> entries{__VA_ARGS__}; \
  };

VELMORA_ENUM_TRAITS(LogLevel, 7, EnumEntry<LogLevel>{LogLevel::trace, "trace", "trace"},
                    {LogLevel::debug, "debug", "debug"}, {LogLevel::info, "info", "info"},
                    {LogLevel::warn, "warn", "warn"}, {LogLevel::error, "error", "error"},
                    {LogLevel::fatal, "fatal", "fatal"}, {LogLevel::panic, "panic", "panic"})
VELMORA_ENUM_TRAITS(IPv6Mode, 4, EnumEntry<IPv6Mode>{IPv6Mode::disable, "disable", "ipv4_only"},
                    {IPv6Mode::enable, "enable", "prefer_ipv4"},
                    {IPv6Mode::prefer, "prefer", "prefer_ipv6"},
                    {IPv6Mode::only, "only", "ipv6_only"})
VELMORA_ENUM_TRAITS(DomainStrategy, 5,
                    EnumEntry<DomainStrategy>{DomainStrategy::automatic, "auto", ""},
                    {DomainStrategy::preferIpv6, "preferIpv6", "prefer_ipv6"},
                    {DomainStrategy::preferIpv4, "preferIpv4", "prefer_ipv4"},
                    {DomainStrategy::ipv4Only, "ipv4Only", "ipv4_only"},
                    {DomainStrategy::ipv6Only, "ipv6Only", "ipv6_only"})
VELMORA_ENUM_TRAITS(TunImplementation, 3,
                    EnumEntry<TunImplementation>{TunImplementation::mixed, "mixed", "mixed"},
                    {TunImplementation::system, "system", "system"},
                    {TunImplementation::gvisor, "gvisor", "gvisor"})
VELMORA_ENUM_TRAITS(MuxProtocol, 3, EnumEntry<MuxProtocol>{MuxProtocol::h2mux, "h2mux", "h2mux"},
                    {MuxProtocol::smux, "smux", "smux"}, {MuxProtocol::yamux, "yamux", "yamux"})
VELMORA_ENUM_TRAITS(WarpDetourMode, 2,
                    EnumEntry<WarpDetourMode>{WarpDetourMode::proxyOverWarp, "proxyOverWarp",
                                              "proxy_over_warp"},
                    {WarpDetourMode::warpOverProxy, "warpOverProxy", "warp_over_proxy"})
VELMORA_ENUM_TRAITS(RuleOutbound, 3, EnumEntry<RuleOutbound>{RuleOutbound::proxy, "proxy", "proxy"},
                    {RuleOutbound::bypass, "bypass", "bypass"},
                    {RuleOutbound::block, "block", "block"})
VELMORA_ENUM_TRAITS(RuleNetwork, 3, EnumEntry<RuleNetwork>{RuleNetwork::tcpAndUdp, "tcpAndUdp", ""},
                    {RuleNetwork::tcp, "tcp", "tcp"}, {RuleNetwork::udp, "udp", "udp"})
VELMORA_ENUM_TRAITS(SingboxAlert, 9,
                    EnumEntry<SingboxAlert>{SingboxAlert::requestVPNPermission,
                                            "requestVPNPermission", "requestVPNPermission"},
                    {SingboxAlert::requestNotificationPermission, "requestNotificationPermission",
                     "requestNotificationPermission"},
                    {SingboxAlert::emptyConfiguration, "emptyConfiguration", "emptyConfiguration"},
                    {SingboxAlert::startCommandServer, "startCommandServer", "startCommandServer"},
                    {SingboxAlert::createService, "createService", "createService"},
                    {SingboxAlert::startService, "startService", "startService"},
                    {SingboxAlert::nodeUnreachable, "nodeUnreachable", "nodeUnreachable"},
                    {SingboxAlert::waitingForNetwork, "waitingForNetwork", "waitingForNetwork"},
                    {SingboxAlert::helperLost, "helperLost", "helperLost"})
VELMORA_ENUM_TRAITS(
    ProxyType, 22, EnumEntry<ProxyType>{ProxyType::direct, "direct", "direct"},
    {ProxyType::block, "block", "block"}, {ProxyType::dns, "dns", "dns"},
    {ProxyType::socks, "socks", "socks"}, {ProxyType::http, "http", "http"},
    {ProxyType::shadowsocks, "shadowsocks", "shadowsocks"}, {ProxyType::vmess, "vmess", "vmess"},
    {ProxyType::trojan, "trojan", "trojan"}, {ProxyType::naive, "naive", "naive"},
    {ProxyType::wireguard, "wireguard", "wireguard"}, {ProxyType::hysteria, "hysteria", "hysteria"},
    {ProxyType::tor, "tor", "tor"}, {ProxyType::ssh, "ssh", "ssh"},
    {ProxyType::shadowtls, "shadowtls", "shadowtls"},
    {ProxyType::shadowsocksr, "shadowsocksr", "shadowsocksr"}, {ProxyType::vless, "vless", "vless"},
    {ProxyType::tuic, "tuic", "tuic"}, {ProxyType::hysteria2, "hysteria2", "hysteria2"},
    {ProxyType::selector, "selector", "selector"}, {ProxyType::urltest, "urltest", "urltest"},
    {ProxyType::warp, "warp", "warp"}, {ProxyType::unknown, "unknown", "unknown"})

#undef VELMORA_ENUM_TRAITS

template <typename E>
constexpr const EnumEntry<E>& enumEntry(E value) {
  // A linear scan is enough for tables this small, and being constexpr it can also run at compile
  // time. An enumerator without a row is not reported: it falls through to the first row, so
  // wireName for it would send another value's text.
  for (const auto& entry : EnumTraits<E>::entries) {
    if (entry.value == value) return entry;
  }
  return EnumTraits<E>::entries.front();  // unreachable for valid values
}

// Can be empty for a valid value: DomainStrategy::automatic and RuleNetwork::tcpAndUdp both give
// the empty text, so callers must not take empty to mean failure.
template <typename E>
constexpr std::string_view wireName(E value) {
  return enumEntry(value).wire;
}

// Differs from the C++ enumerator in one case: DomainStrategy::automatic is named "auto".
template <typename E>
constexpr std::string_view enumName(E value) {
  return enumEntry(value).name;
}

// Exact match on the wire name.
template <typename E>
constexpr std::optional<E> fromWireName(std::string_view wire) {
  // The enumeration must be given explicitly, since the same text can belong to several:
  // "ipv4_only" is IPv6Mode::disable in one table and DomainStrategy::ipv4Only in another.
  for (const auto& entry : EnumTraits<E>::entries) {
    if (entry.wire == wire) return entry.value;
  }
  return std::nullopt;
}

// Text form "Type.value".
template <typename E>
QString enumText(E value) {
  // Uses the name and not the wire form, so IPv6Mode::only gives "IPv6Mode.only" and
  // DomainStrategy::automatic gives "DomainStrategy.auto".
  const auto type = EnumTraits<E>::typeName;
  const auto name = enumName(value);
  // The lengths are passed along because a string_view does not promise a terminating null.
  return QString::fromUtf8(type.data(), qsizetype(type.size())) + u'.' +
         QString::fromUtf8(name.data(), qsizetype(name.size()));
}

// The core reports proxy types in any letter case; anything unrecognised is `unknown`.
ProxyType proxyTypeFromText(std::string_view text);

// First alert whose name matches the text, ignoring case.
std::optional<SingboxAlert> alertFromText(std::string_view text);

}  // namespace velmora::singbox
