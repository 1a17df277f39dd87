/*
 * Reduces a tunnel configuration to what the desktop core needs. Building a profile keeps the node
 * outbounds, notes whether a route rule refers to a rule set, and collects the hosts that must go
 * direct; the two output methods then render that result without changing it. The nodes go into
 * the profile document, while the hosts and the rule-set flag shape the option map. Sections of
 * the wrong type count as absent, but a configuration without nodes is refused.
 */
#include "core/vpn/desktop/desktop_core_profile.h"

#include <algorithm>
#include <stdexcept>

#include "core/vpn/vpn_config_builder.h"

namespace velmora::desktop {

namespace {

// Anything but an array gives an empty list, and an element that is not an object becomes an empty
// one, so callers can look up keys without checking each element: [7, {"tag": "a"}] gives [{},
// {"tag": "a"}].
std::vector<Json> objectList(const Json& value) {
  std::vector<Json> out;
  if (!value.is_array()) return out;
  for (const Json& element : value) {
    out.push_back(element.is_object() ? element : Json::object());
  }
  return out;
}

// Null becomes empty text and other non-strings their JSON form: the number 42 gives "42" instead
// of a type error.
QString textOf(const Json& value) {
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  if (value.is_null()) return {};
  return QString::fromStdString(value.dump());
}

Json warpOption() {
  return Json{{"enable", false},       {"mode", "proxy_over_warp"}, {"wireguard-config", ""},
              {"license-key", ""},     {"account-id", ""},          {"access-token", ""},
              {"clean-ip", "auto"},    {"clean-port", 0},           {"noise", "1-3"},
              {"noise-size", "10-30"}, {"noise-delay", "10-30"},    {"noise-mode", "m4"}};
}

}  // namespace

DesktopCoreProfile DesktopCoreProfile::fromConfig(const Json& config,
                                                  const QStringList& extraDirectHosts) {
  DesktopCoreProfile profile;
  const Json empty;
  // The lookup is guarded because a const object must not be indexed by a missing key; the null
  // fallback yields no outbounds.
  const Json& outbounds =
      config.is_object() && config.contains("outbounds") ? config["outbounds"] : empty;
  for (const Json& outbound : objectList(outbounds)) {
    const QString tag = outbound.contains("tag") ? textOf(outbound["tag"]) : QString();
    if (tag.startsWith(QStringLiteral("orvik-"))) profile.nodeOutbounds_.push_back(outbound);
  }
  if (profile.nodeOutbounds_.empty()) {
    throw std::invalid_argument("profile has no node outbounds");
  }

  std::vector<Json> rules;
  if (config.is_object() && config.contains("route") && config["route"].is_object() &&
      config["route"].contains("rules")) {
    rules = objectList(config["route"]["rules"]);
  }
  // With no rules at all this stays true and toOptions picks the region "other"; a single rule
  // with a non-null rule_set switches it to "cn".
  profile.withoutRuleSets_ = std::none_of(rules.begin(), rules.end(), [](const Json& rule) {
    return rule.contains("rule_set") && !rule["rule_set"].is_null();
  });

  QStringList hosts;
  for (const Json& rule : rules) {
    const bool direct = rule.contains("outbound") && rule["outbound"].is_string() &&
                        rule["outbound"].get<std::string>() == "direct";
    if (!direct || !rule.contains("domain") || !rule["domain"].is_array()) continue;
    for (const Json& domain : rule["domain"]) hosts << textOf(domain);
  }
  hosts << extraDirectHosts;
  // Hosts are normalised before duplicates go, so " Example.COM " and "example.com" end as one
  // entry; blank ones are dropped, and sorting makes the result independent of the rule order.
  QStringList cleaned;
  for (const QString& host : hosts) {
    const QString trimmed = host.trimmed();
    if (!trimmed.isEmpty()) cleaned << trimmed.toLower();
  }
  cleaned.removeDuplicates();
  // QString compares by UTF-16 code units.
  std::sort(cleaned.begin(), cleaned.end());
  profile.directDomains_ = cleaned;
  return profile;
}

Json DesktopCoreProfile::toProfile() const {
  Json outbounds = Json::array();
  for (const Json& outbound : nodeOutbounds_) outbounds.push_back(outbound);
  return Json{{"outbounds", outbounds}};
}

Json DesktopCoreProfile::toOptions(const DesktopCorePorts& ports,
                                   const DesktopTunnelChoices& choices) const {
  Json rules = Json::array();
  // The hosts a.com and b.com become one rule with the domains "full:a.com,full:b.com"; without
  // hosts the rule list stays an empty array.
  if (!directDomains_.isEmpty()) {
    QStringList full;
    for (const QString& domain : directDomains_) full << QStringLiteral("full:") + domain;
    rules.push_back(
        Json{{"domains", full.join(QLatin1Char(',')).toStdString()}, {"outbound", "bypass"}});
  }
  Json options = Json::object();
  options["region"] = withoutRuleSets_ ? "other" : "cn";
  options["block-ads"] = false;
  options["execute-config-as-is"] = false;
  options["log-level"] = "warn";
  options["resolve-destination"] = false;
  options["ipv6-mode"] = "ipv4_only";
  options["remote-dns-address"] = ports.remoteDnsAddress.value_or("udp://8.8.4.4");
  options["remote-dns-domain-strategy"] = "";
  options["direct-dns-address"] = "local";
  options["direct-dns-domain-strategy"] = "";
  options["mixed-port"] = ports.mixed;
  options["tproxy-port"] = ports.tproxy;
  options["local-dns-port"] = ports.localDns;
  options["tun-implementation"] = "mixed";
  options["mtu"] = 9000;
  options["strict-route"] = true;
  options["connection-test-url"] = ports.connectionTestUrl.value_or(
      VpnConfigSettings::compiled().connectivityCheckUrl.toStdString());
  options["url-test-interval"] = 600;
  options["enable-clash-api"] = true;
  options["clash-api-port"] = ports.clashApi;
  // This and set-system-proxy stay off, so the tunnel is requested through enable-tun-service
  // alone.
  options["enable-tun"] = false;
  options["enable-tun-service"] = true;
  options["set-system-proxy"] = false;
  options["bypass-lan"] = true;
  options["allow-connection-from-lan"] = false;
  options["enable-fake-dns"] = false;
  options["enable-dns-routing"] = true;
  options["independent-dns-cache"] = true;
  options["rules"] = rules;
  options["mux"] =
      Json{{"enable", false}, {"padding", false}, {"max-streams", 8}, {"protocol", "h2mux"}};
  options["tls-tricks"] =
      Json{{"enable-fragment", false}, {"fragment-size", "10-30"}, {"fragment-sleep", "2-8"},
           {"mixed-sni-case", false},  {"enable-padding", false},  {"padding-size", "1-1500"}};
  options["warp"] = warpOption();
  options["warp2"] = warpOption();
  options["kill-switch"] = choices.killSwitch;
  options["allow-local-network"] = choices.allowLocalNetwork;
  Json endpoints = Json::array();
  for (const QString& endpoint : choices.serviceEndpoints)
    endpoints.push_back(endpoint.toStdString());
  options["service-endpoints"] = endpoints;
  return options;
}

}  // namespace velmora::desktop
