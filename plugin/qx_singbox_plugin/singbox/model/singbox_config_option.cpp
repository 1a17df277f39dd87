#include "qx_singbox_plugin/singbox/model/singbox_config_option.h"

#include "qx_singbox_plugin/singbox/model/record_support.h"

namespace velmora::singbox {

using detail::Json;
using detail::requireBool;
using detail::requireEnum;
using detail::requireInt;
using detail::requireKey;
using detail::requireObject;
using detail::requireString;
using detail::wire;
using L = QLatin1String;

namespace {

// The range must be a JSON text, so "5-10" gives min 5 and max 10, while the bare number 5 is
// rejected. An empty text is valid and leaves both bounds unset; a missing key is an error.
OptionalRange requireRange(const Json& json, const std::string& key) {
  return OptionalRange::parse(requireString(json, key));
}

// Absent and null both give no value, but an empty text is kept as a present, empty value. Other
// JSON types throw, so the field is optional without being lenient about its type.
std::optional<QString> optionalString(const Json& json, const std::string& key) {
  const auto it = json.find(key);
  if (it == json.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) detail::fail(key, "a text or null");
  return detail::qs(it->get<std::string>());
}

// Writes null instead of dropping the key; `optionalString` reads that null back as no value.
Json optionalToJson(const std::optional<QString>& value) {
  return value ? Json(value->toStdString()) : Json(nullptr);
}

// Absent, non-text or unknown values read as the fallback.
template <typename E>
E lenientEnum(const Json& json, const std::string& key, E fallback) {
  // No path here throws for a wrong value: with "network" set to 5 or to an unknown word, the
  // caller gets `fallback`. Use `requireEnum` where a wrong value must be reported.
  const auto it = json.find(key);
  if (it == json.end() || !it->is_string()) return fallback;
  return fromWireName<E>(it->get<std::string>()).value_or(fallback);
}

}  // namespace

// ---- SingboxMuxOption ----

SingboxMuxOption SingboxMuxOption::fromJson(const Json& json) {
  // The argument is not checked here; the first `requireBool` throws if it is not an object.
  SingboxMuxOption v;
  v.enable = requireBool(json, "enable");
  v.padding = requireBool(json, "padding");
  // A fractional number is truncated, so 8.9 reads as 8. No limit is applied beyond the range of
  // int.
  v.maxStreams = requireInt<int>(json, "max-streams");
  v.protocol = requireEnum<MuxProtocol>(json, "protocol");
  return v;
}

Json SingboxMuxOption::toJson() const {
  Json j = Json::object();
  j["enable"] = enable;
  j["padding"] = padding;
  j["max-streams"] = maxStreams;
  // The protocol is written by its wire name, the form `requireEnum` looks up when reading.
  j["protocol"] = wire(wireName(protocol));
  return j;
}

QString SingboxMuxOption::toString() const {
  return detail::RecordText(L("SingboxMuxOption"))
      .field(L("enable"), enable)
      .field(L("padding"), padding)
      .field(L("maxStreams"), maxStreams)
      .field(L("protocol"), protocol)
      .str();
}

size_t SingboxMuxOption::hash(size_t seed) const {
  // Takes the same fields that the defaulted `==` compares, so equal records give equal hashes for
  // the same seed. A field left out here would keep that true but make records that differ only
  // there collide.
  return detail::hashFields(seed, enable, padding, maxStreams, protocol);
}

// ---- SingboxTlsTricks ----

SingboxTlsTricks SingboxTlsTricks::fromJson(const Json& json) {
  SingboxTlsTricks v;
  v.enableFragment = requireBool(json, "enable-fragment");
  // The three ranges are parsed even when the switch they belong to is off, so a malformed range
  // text fails the whole record either way.
  v.fragmentSize = requireRange(json, "fragment-size");
  v.fragmentSleep = requireRange(json, "fragment-sleep");
  v.mixedSniCase = requireBool(json, "mixed-sni-case");
  v.enablePadding = requireBool(json, "enable-padding");
  v.paddingSize = requireRange(json, "padding-size");
  return v;
}

Json SingboxTlsTricks::toJson() const {
  Json j = Json::object();
  j["enable-fragment"] = enableFragment;
  // Ranges go out as text, matching `requireRange`: bounds 5 and 10 give "5-10", min 5 alone gives
  // "5", and no bounds give an empty text, not null.
  j["fragment-size"] = fragmentSize.format().toStdString();
  j["fragment-sleep"] = fragmentSleep.format().toStdString();
  j["mixed-sni-case"] = mixedSniCase;
  j["enable-padding"] = enablePadding;
  j["padding-size"] = paddingSize.format().toStdString();
  return j;
}

QString SingboxTlsTricks::toString() const {
  // The ranges are shown through their own `toString`, which `RecordText` finds by overload.
  return detail::RecordText(L("SingboxTlsTricks"))
      .field(L("enableFragment"), enableFragment)
      .field(L("fragmentSize"), fragmentSize)
      .field(L("fragmentSleep"), fragmentSleep)
      .field(L("mixedSniCase"), mixedSniCase)
      .field(L("enablePadding"), enablePadding)
      .field(L("paddingSize"), paddingSize)
      .str();
}

size_t SingboxTlsTricks::hash(size_t seed) const {
  // Each range adds its own `hash`, seeded with the result of the fields before it.
  return detail::hashFields(seed, enableFragment, fragmentSize, fragmentSleep, mixedSniCase,
                            enablePadding, paddingSize);
}

// ---- SingboxWarpOption ----

SingboxWarpOption SingboxWarpOption::fromJson(const Json& json) {
  // All twelve keys are needed even when "enable" is false; an unused text can be empty but not
  // absent or null.
  SingboxWarpOption v;
  v.enable = requireBool(json, "enable");
  // An unknown mode throws, unlike the enums of a rule, which fall back to a default.
  v.mode = requireEnum<WarpDetourMode>(json, "mode");
  v.wireguardConfig = requireString(json, "wireguard-config");
  v.licenseKey = requireString(json, "license-key");
  v.accountId = requireString(json, "account-id");
  v.accessToken = requireString(json, "access-token");
  v.cleanIp = requireString(json, "clean-ip");
  // Only the range of int is checked, not that of a port number.
  v.cleanPort = requireInt<int>(json, "clean-port");
  v.noise = requireRange(json, "noise");
  v.noiseSize = requireRange(json, "noise-size");
  v.noiseDelay = requireRange(json, "noise-delay");
  // Kept as free text, although its neighbours are parsed as ranges; an unknown mode is not
  // noticed here.
  v.noiseMode = requireString(json, "noise-mode");
  return v;
}

Json SingboxWarpOption::toJson() const {
  Json j = Json::object();
  j["enable"] = enable;
  // Only the mode and the three ranges need a conversion of their own; the other texts are copied
  // as UTF-8.
  j["mode"] = wire(wireName(mode));
  j["wireguard-config"] = wireguardConfig.toStdString();
  j["license-key"] = licenseKey.toStdString();
  j["account-id"] = accountId.toStdString();
  j["access-token"] = accessToken.toStdString();
  j["clean-ip"] = cleanIp.toStdString();
  j["clean-port"] = cleanPort;
  j["noise"] = noise.format().toStdString();
  j["noise-size"] = noiseSize.format().toStdString();
  j["noise-delay"] = noiseDelay.format().toStdString();
  j["noise-mode"] = noiseMode.toStdString();
  return j;
}

QString SingboxWarpOption::toString() const {
  return detail::RecordText(L("SingboxWarpOption"))
      .field(L("enable"), enable)
      .field(L("mode"), mode)
      .field(L("wireguardConfig"), wireguardConfig)
      .field(L("licenseKey"), licenseKey)
      .field(L("accountId"), accountId)
      .field(L("accessToken"), accessToken)
      .field(L("cleanIp"), cleanIp)
      .field(L("cleanPort"), cleanPort)
      .field(L("noise"), noise)
      .field(L("noiseSize"), noiseSize)
      .field(L("noiseDelay"), noiseDelay)
      .field(L("noiseMode"), noiseMode)
      .str();
}

size_t SingboxWarpOption::hash(size_t seed) const {
  // The order of the arguments is part of the result: swapping two fields changes the hash values,
  // though not their agreement with `==`.
  return detail::hashFields(seed, enable, mode, wireguardConfig, licenseKey, accountId, accessToken,
                            cleanIp, cleanPort, noise, noiseSize, noiseDelay, noiseMode);
}

// ---- SingboxRule ----

SingboxRule SingboxRule::fromJson(const Json& json) {
  // Needed because the readers below are lenient: `find` on a non-object finds nothing, so without
  // this check a number or a list would quietly become a rule with default values.
  if (!json.is_object()) throw FormatError(QStringLiteral("rule: expected a JSON object"));
  SingboxRule v;
  v.ruleSetUrl = optionalString(json, "rule-set-url");
  v.domains = optionalString(json, "domains");
  v.ip = optionalString(json, "ip");
  v.port = optionalString(json, "port");
  v.protocol = optionalString(json, "protocol");
  // The defaults are passed explicitly and match the member initialisers in the header; change
  // both together, or a rule read without the key will differ from a default-built one.
  v.network = lenientEnum(json, "network", RuleNetwork::tcpAndUdp);
  v.outbound = lenientEnum(json, "outbound", RuleOutbound::proxy);
  return v;
}

Json SingboxRule::toJson() const {
  Json j = Json::object();
  // A rule read without some keys is therefore written with them as null, and an unknown network
  // comes back as the default's wire name: the JSON may change in a round trip, but the record
  // read from it does not.
  j["rule-set-url"] = optionalToJson(ruleSetUrl);
  j["domains"] = optionalToJson(domains);
  j["ip"] = optionalToJson(ip);
  j["port"] = optionalToJson(port);
  j["protocol"] = optionalToJson(protocol);
  j["network"] = wire(wireName(network));
  j["outbound"] = wire(wireName(outbound));
  return j;
}

QString SingboxRule::toString() const {
  // Absent texts show as null, without quotes.
  return detail::RecordText(L("SingboxRule"))
      .field(L("ruleSetUrl"), ruleSetUrl)
      .field(L("domains"), domains)
      .field(L("ip"), ip)
      .field(L("port"), port)
      .field(L("protocol"), protocol)
      .field(L("network"), network)
      .field(L("outbound"), outbound)
      .str();
}

size_t SingboxRule::hash(size_t seed) const {
  // Absent and empty texts are unequal under `==`, and `hashOf` for optionals seeds them
  // differently too.
  return detail::hashFields(seed, ruleSetUrl, domains, ip, port, protocol, network, outbound);
}

// ---- SingboxConfigOption ----

SingboxConfigOption SingboxConfigOption::fromJson(const Json& json) {
  SingboxConfigOption v;
  v.region = requireString(json, "region");
  v.blockAds = requireBool(json, "block-ads");
  v.executeConfigAsIs = requireBool(json, "execute-config-as-is");
  v.logLevel = requireEnum<LogLevel>(json, "log-level");
  v.resolveDestination = requireBool(json, "resolve-destination");
  v.ipv6Mode = requireEnum<IPv6Mode>(json, "ipv6-mode");
  v.remoteDnsAddress = requireString(json, "remote-dns-address");
  v.remoteDnsDomainStrategy = requireEnum<DomainStrategy>(json, "remote-dns-domain-strategy");
  v.directDnsAddress = requireString(json, "direct-dns-address");
  v.directDnsDomainStrategy = requireEnum<DomainStrategy>(json, "direct-dns-domain-strategy");
  v.mixedPort = requireInt<int>(json, "mixed-port");
  v.tproxyPort = requireInt<int>(json, "tproxy-port");
  v.localDnsPort = requireInt<int>(json, "local-dns-port");
  v.tunImplementation = requireEnum<TunImplementation>(json, "tun-implementation");
  v.mtu = requireInt<int>(json, "mtu");
  v.strictRoute = requireBool(json, "strict-route");
  v.connectionTestUrl = requireString(json, "connection-test-url");
  v.urlTestInterval = std::chrono::seconds(requireInt<std::int32_t>(json, "url-test-interval"));
  v.enableClashApi = requireBool(json, "enable-clash-api");
  v.clashApiPort = requireInt<int>(json, "clash-api-port");
  v.enableTun = requireBool(json, "enable-tun");
  v.enableTunService = requireBool(json, "enable-tun-service");
  v.setSystemProxy = requireBool(json, "set-system-proxy");
  v.bypassLan = requireBool(json, "bypass-lan");
  v.allowConnectionFromLan = requireBool(json, "allow-connection-from-lan");
  v.enableFakeDns = requireBool(json, "enable-fake-dns");
  v.enableDnsRouting = requireBool(json, "enable-dns-routing");
  v.independentDnsCache = requireBool(json, "independent-dns-cache");
  const Json& rules = requireKey(json, "rules");
  if (!rules.is_array()) detail::fail("rules", "a list");
  for (const Json& rule : rules) {
    if (!rule.is_object()) detail::fail("rules", "a list of objects");
    v.rules.push_back(SingboxRule::fromJson(rule));
  }
  v.mux = SingboxMuxOption::fromJson(requireObject(json, "mux"));
  v.tlsTricks = SingboxTlsTricks::fromJson(requireObject(json, "tls-tricks"));
  v.warp = SingboxWarpOption::fromJson(requireObject(json, "warp"));
  v.warp2 = SingboxWarpOption::fromJson(requireObject(json, "warp2"));
  v.killSwitch = requireBool(json, "kill-switch");
  v.allowLocalNetwork = requireBool(json, "allow-local-network");
  const Json& endpoints = requireKey(json, "service-endpoints");
  if (!endpoints.is_array()) detail::fail("service-endpoints", "a list");
  for (const Json& endpoint : endpoints) {
    if (!endpoint.is_string()) detail::fail("service-endpoints", "a list of texts");
    v.serviceEndpoints.push_back(QString::fromStdString(endpoint.get<std::string>()));
  }
  return v;
}

Json SingboxConfigOption::toJson() const {
  Json j = Json::object();
  j["region"] = region.toStdString();
  j["block-ads"] = blockAds;
  j["execute-config-as-is"] = executeConfigAsIs;
  j["log-level"] = wire(wireName(logLevel));
  j["resolve-destination"] = resolveDestination;
  j["ipv6-mode"] = wire(wireName(ipv6Mode));
  j["remote-dns-address"] = remoteDnsAddress.toStdString();
  j["remote-dns-domain-strategy"] = wire(wireName(remoteDnsDomainStrategy));
  j["direct-dns-address"] = directDnsAddress.toStdString();
  j["direct-dns-domain-strategy"] = wire(wireName(directDnsDomainStrategy));
  j["mixed-port"] = mixedPort;
  j["tproxy-port"] = tproxyPort;
  j["local-dns-port"] = localDnsPort;
  j["tun-implementation"] = wire(wireName(tunImplementation));
  j["mtu"] = mtu;
  j["strict-route"] = strictRoute;
  j["connection-test-url"] = connectionTestUrl.toStdString();
  j["url-test-interval"] =
      std::chrono::duration_cast<std::chrono::seconds>(urlTestInterval).count();
  j["enable-clash-api"] = enableClashApi;
  j["clash-api-port"] = clashApiPort;
  j["enable-tun"] = enableTun;
  j["enable-tun-service"] = enableTunService;
  j["set-system-proxy"] = setSystemProxy;
  j["bypass-lan"] = bypassLan;
  j["allow-connection-from-lan"] = allowConnectionFromLan;
  j["enable-fake-dns"] = enableFakeDns;
  j["enable-dns-routing"] = enableDnsRouting;
  j["independent-dns-cache"] = independentDnsCache;
  Json list = Json::array();
  for (const auto& rule : rules) list.push_back(rule.toJson());
  j["rules"] = std::move(list);
  j["mux"] = mux.toJson();
  j["tls-tricks"] = tlsTricks.toJson();
  j["warp"] = warp.toJson();
  j["warp2"] = warp2.toJson();
  j["kill-switch"] = killSwitch;
  j["allow-local-network"] = allowLocalNetwork;
  Json endpoints = Json::array();
  for (const auto& endpoint : serviceEndpoints) endpoints.push_back(endpoint.toStdString());
  j["service-endpoints"] = std::move(endpoints);
  return j;
}

QString SingboxConfigOption::toString() const {
  return detail::RecordText(L("SingboxConfigOption"))
      .field(L("region"), region)
      .field(L("blockAds"), blockAds)
      .field(L("executeConfigAsIs"), executeConfigAsIs)
      .field(L("logLevel"), logLevel)
      .field(L("resolveDestination"), resolveDestination)
      .field(L("ipv6Mode"), ipv6Mode)
      .field(L("remoteDnsAddress"), remoteDnsAddress)
      .field(L("remoteDnsDomainStrategy"), remoteDnsDomainStrategy)
      .field(L("directDnsAddress"), directDnsAddress)
      .field(L("directDnsDomainStrategy"), directDnsDomainStrategy)
      .field(L("mixedPort"), mixedPort)
      .field(L("tproxyPort"), tproxyPort)
      .field(L("localDnsPort"), localDnsPort)
      .field(L("tunImplementation"), tunImplementation)
      .field(L("mtu"), mtu)
      .field(L("strictRoute"), strictRoute)
      .field(L("connectionTestUrl"), connectionTestUrl)
      .field(L("urlTestInterval"), urlTestInterval)
      .field(L("enableClashApi"), enableClashApi)
      .field(L("clashApiPort"), clashApiPort)
      .field(L("enableTun"), enableTun)
      .field(L("enableTunService"), enableTunService)
      .field(L("setSystemProxy"), setSystemProxy)
      .field(L("bypassLan"), bypassLan)
      .field(L("allowConnectionFromLan"), allowConnectionFromLan)
      .field(L("enableFakeDns"), enableFakeDns)
      .field(L("enableDnsRouting"), enableDnsRouting)
      .field(L("independentDnsCache"), independentDnsCache)
      .field(L("rules"), rules)
      .field(L("mux"), mux)
      .field(L("tlsTricks"), tlsTricks)
      .field(L("warp"), warp)
      .field(L("warp2"), warp2)
      .field(L("killSwitch"), killSwitch)
      .field(L("allowLocalNetwork"), allowLocalNetwork)
      .field(L("serviceEndpoints"), serviceEndpoints)
      .str();
}

size_t SingboxConfigOption::hash(size_t seed) const {
  const size_t first = detail::hashFields(
      seed, region, blockAds, executeConfigAsIs, logLevel, resolveDestination, ipv6Mode,
      remoteDnsAddress, remoteDnsDomainStrategy, directDnsAddress, directDnsDomainStrategy,
      mixedPort, tproxyPort, localDnsPort, tunImplementation, mtu, strictRoute);
  return detail::hashFields(first, connectionTestUrl, urlTestInterval, enableClashApi, clashApiPort,
                            enableTun, enableTunService, setSystemProxy, bypassLan,
                            allowConnectionFromLan, enableFakeDns, enableDnsRouting,
                            independentDnsCache, rules, mux, tlsTricks, warp, warp2, killSwitch,
                            allowLocalNetwork, serviceEndpoints);
}

}  // namespace velmora::singbox
