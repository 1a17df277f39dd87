/*
 * Turns a list of node records into the configuration document for the proxy core. build() first
 * filters and normalises the nodes, then has outbound() translate them one by one, and finally
 * assembles the DNS, tun, outbound and route sections around the result. The sections refer to one
 * another by tag ("proxy", "auto", "direct", "dns-out", the node tags and the rule set names), so
 * a tag changed in one place must change in the others. Failures are thrown as ApiFailure before
 * assembly of the document starts.
 */
#include "core/vpn/vpn_config_builder.h"

#include <QtCore/QUrl>
#include <string>

#include <velmora/build_settings.h>

#include "core/models/api_failure.h"
#include "core/vpn/tunnel_state.h"

namespace velmora {

namespace {

constexpr const char* kDefaultShadowsocksMethod = "chacha20-ietf-poly1305";

// The text is an error key from tunnel_errors, which the screens translate, not a readable
// message.
ApiFailure buildFailure(const char* key) { return ApiFailure(-10, QString::fromLatin1(key)); }

Json obj() { return Json::object(); }

Json stringArray(const QStringList& items) {
  Json a = Json::array();
  for (const auto& s : items) a.push_back(toStd(s));
  return a;
}

Json tlsObject(const QString& serverName) {
  Json tls = obj();
  tls["enabled"] = true;
  tls["server_name"] = toStd(serverName);
  tls["insecure"] = false;  // certificate checks stay on for every node
  return tls;
}

// The name serves as both the tag and the file name: "geoip-cn" is fetched from base followed by
// "geoip-cn.srs", so base has to end in a slash. Rules refer to the set by the same string.
Json ruleSet(const QString& base, const char* name) {
  Json r = obj();
  r["tag"] = name;
  r["type"] = "remote";
  r["format"] = "binary";
  r["url"] = toStd(base) + name + ".srs";
  r["download_detour"] = "proxy";
  r["update_interval"] = "5d";
  return r;
}

}  // namespace

VpnConfigSettings VpnConfigSettings::compiled() {
  VpnConfigSettings s;
  s.connectivityCheckUrl = QString::fromUtf8(build::kConnectivityCheckUrl);
  s.ruleSetBaseUrl = QString::fromUtf8(build::kRuleSetBaseUrl);
  s.dnsServer = QString::fromUtf8(build::kDnsServer);
  return s;
}

VpnConfigBuilder::VpnConfigBuilder(VpnConfigSettings settings) : settings_(std::move(settings)) {}

QStringList VpnConfigBuilder::directHostsFor(const AppConfig& config) {
  QStringList hosts;
  for (const auto& origin : config.apiOrigins) {
    // Keeps the host alone, so two origins that differ in scheme or port give one entry; an origin
    // without a host is skipped.
    const QString host = QUrl(origin).host();
    if (!host.isEmpty() && !hosts.contains(host)) hosts << host;
  }
  return hosts;
}

Json VpnConfigBuilder::outbound(const Json& node, const std::optional<AppConfig>&) const {
  const qint64 id = asInt(member(node, "id"));
  const QString host = field(node, "host");
  const QString credential = text(node, "wg_key");
  const QString protocol = text(node, "node_type_client");
  const qint64 port = asInt(member(node, "conn_port"));
  // Checked before the protocol: a broken node is reported as broken whatever its protocol.
  if (id <= 0 || host.isEmpty() || credential.isEmpty() || port < 1 || port > 65535) {
    throw buildFailure(tunnel_errors::kInvalidNode);
  }

  Json o = obj();
  // Id 7 becomes "orvik-7". build() reads this tag back to detect duplicates and to fill the
  // selector and the delay test.
  o["tag"] = kNodeTagPrefix + std::to_string(id);
  o["type"] = toStd(protocol);
  o["server"] = toStd(host);
  o["server_port"] = port;

  const QString sni = text(node, "sni");
  // Trojan gets TLS regardless of sni, vmess and vless when sni is present, and shadowsocks none.
  bool tls = false;
  if (protocol == QLatin1String("shadowsocks")) {
    const QString cipher = text(node, "cipher");
    o["method"] = cipher.isEmpty() ? std::string(kDefaultShadowsocksMethod) : toStd(cipher);
    o["password"] = toStd(credential);
  } else if (protocol == QLatin1String("trojan")) {
    o["password"] = toStd(credential);
    tls = true;
  } else if (protocol == QLatin1String("vmess")) {
    o["uuid"] = toStd(credential);
    o["security"] = "auto";
    o["alter_id"] = 0;
    tls = !sni.isEmpty();
  } else if (protocol == QLatin1String("vless")) {
    o["uuid"] = toStd(credential);
    tls = !sni.isEmpty();
  } else {
    throw buildFailure(tunnel_errors::kUnsupportedProtocol);
  }
  if (tls) o["tls"] = tlsObject(sni);
  return o;
}

Json VpnConfigBuilder::build(const std::vector<Json>& nodes, const std::optional<AppConfig>& config,
                             const QStringList& directHosts, bool globalMode) const {
  if (nodes.empty()) throw buildFailure(tunnel_errors::kNoNodes);

  std::vector<Json> usable;
  for (const auto& node : nodes) {
    const qint64 id = asInt(member(node, "id"));
    const Json& host = member(node, "host");
    // A node without a usable id or host is skipped quietly, while a later fault such as port 0
    // throws in outbound() and fails the whole build.
    if (id <= 0 || !host.is_string()) continue;
    const QString trimmed = fromStd(host.get<std::string>()).trimmed();
    if (trimmed.isEmpty()) continue;
    // The copy carries the trimmed host, so outbound() and the DNS host list start from the same
    // value.
    Json copy = asMap(node);
    copy["id"] = id;
    copy["host"] = toStd(trimmed);
    usable.push_back(std::move(copy));
  }
  if (usable.empty()) throw buildFailure(tunnel_errors::kNoNodes);

  std::vector<Json> outbounds;
  QStringList tags;
  QStringList dnsHosts;
  for (const auto& node : usable) {
    outbounds.push_back(outbound(node, config));
    const QString tag = fromStd(outbounds.back()["tag"].get<std::string>());
    // Two nodes with id 7 would both be "orvik-7", and the groups could not tell them apart, so
    // the build fails.
    if (tags.contains(tag)) throw buildFailure(tunnel_errors::kInvalidNode);
    tags << tag;
    const QString host = fromStd(node["host"].get<std::string>());
    if (!dnsHosts.contains(host)) dnsHosts << host;
  }
  for (const auto& host : directHosts) {
    if (!dnsHosts.contains(host)) dnsHosts << host;
  }

  Json doc = obj();

  Json log = obj();
  log["level"] = "warn";
  log["timestamp"] = true;
  doc["log"] = std::move(log);

  Json dns = obj();
  {
    Json remote = obj();
    remote["tag"] = "remote";
    remote["address"] = "udp://" + toStd(settings_.dnsServer);
    remote["detour"] = "proxy";
    Json local = obj();
    local["tag"] = "local";
    local["address"] = toStd(settings_.dnsServer);
    local["detour"] = "direct";
    dns["servers"] = Json::array({std::move(remote), std::move(local)});

    Json rules = Json::array();
    // Node hosts must resolve through the direct server: the remote one is reached through
    // "proxy", which itself needs a node's address first. The hosts that bypass the tunnel are
    // resolved the same way.
    Json hostRule = obj();
    hostRule["domain"] = stringArray(dnsHosts);
    hostRule["server"] = "local";
    rules.push_back(std::move(hostRule));
    // The set named here is defined in the route section under the same globalMode condition; the
    // two must change together, or this rule would name an undefined set.
    if (!globalMode) {
      Json cn = obj();
      cn["rule_set"] = Json::array({"geosite-cn"});
      cn["server"] = "local";
      rules.push_back(std::move(cn));
    }
    dns["rules"] = std::move(rules);
    dns["final"] = "remote";
    dns["strategy"] = "ipv4_only";
    dns["independent_cache"] = true;
  }
  doc["dns"] = std::move(dns);

  Json tun = obj();
  tun["type"] = "tun";
  tun["tag"] = "tun-in";
  tun["inet4_address"] = "172.19.0.1/28";
  tun["inet6_address"] = "fdfe:dcba:9876::1/126";
  tun["auto_route"] = true;
  tun["strict_route"] = true;
  // The tun device sees IP packets, so sniffing recovers the domain names that the domain rules of
  // the route match on.
  tun["sniff"] = true;
  tun["sniff_override_destination"] = true;
  tun["endpoint_independent_nat"] = true;
  tun["stack"] = "mixed";
  tun["mtu"] = 9000;
  doc["inbounds"] = Json::array({std::move(tun)});

  Json outs = Json::array();
  {
    Json selector = obj();
    selector["type"] = "selector";
    selector["tag"] = "proxy";
    // Nodes 3 and 7 give "auto", "orvik-3", "orvik-7". The default has to be one of these members.
    Json members = Json::array({"auto"});
    for (const auto& t : tags) members.push_back(toStd(t));
    selector["outbounds"] = std::move(members);
    selector["default"] = "auto";
    outs.push_back(std::move(selector));

    Json urltest = obj();
    urltest["type"] = "urltest";
    urltest["tag"] = "auto";
    urltest["outbounds"] = stringArray(tags);
    urltest["url"] = toStd(settings_.connectivityCheckUrl);
    urltest["interval"] = "10m";
    // The core requires the idle timeout to be no shorter than the test interval; here 100 minutes
    // against 10.
    urltest["idle_timeout"] = "100m";
    outs.push_back(std::move(urltest));

    for (auto& o : outbounds) outs.push_back(std::move(o));

    Json direct = obj();
    direct["type"] = "direct";
    direct["tag"] = "direct";
    outs.push_back(std::move(direct));
    Json dnsOut = obj();
    dnsOut["type"] = "dns";
    dnsOut["tag"] = "dns-out";
    outs.push_back(std::move(dnsOut));
  }
  doc["outbounds"] = std::move(outs);

  Json route = obj();
  route["auto_detect_interface"] = true;
  route["final"] = "proxy";
  {
    // The first matching rule decides, so the DNS rules come first: a query to a resolver on a
    // private address reaches "dns-out" instead of leaving by the private address rule below.
    Json rules = Json::array();
    Json dnsProtocol = obj();
    dnsProtocol["protocol"] = "dns";
    dnsProtocol["outbound"] = "dns-out";
    rules.push_back(std::move(dnsProtocol));
    // Catches queries on the usual DNS port that sniffing did not recognise.
    Json dnsPort = obj();
    dnsPort["port"] = 53;
    dnsPort["outbound"] = "dns-out";
    rules.push_back(std::move(dnsPort));
    if (!directHosts.isEmpty()) {
      Json direct = obj();
      direct["domain"] = stringArray(directHosts);
      direct["outbound"] = "direct";
      rules.push_back(std::move(direct));
    }
    Json privateIp = obj();
    privateIp["ip_is_private"] = true;
    privateIp["outbound"] = "direct";
    rules.push_back(std::move(privateIp));
    // Stays an empty array in global mode, where no rule refers to a set.
    Json sets = Json::array();
    if (!globalMode) {
      Json cn = obj();
      cn["rule_set"] = Json::array({"geoip-cn", "geosite-cn"});
      cn["outbound"] = "direct";
      rules.push_back(std::move(cn));
      sets.push_back(ruleSet(settings_.ruleSetBaseUrl, "geoip-cn"));
      sets.push_back(ruleSet(settings_.ruleSetBaseUrl, "geosite-cn"));
    }
    route["rules"] = std::move(rules);
    route["rule_set"] = std::move(sets);
  }
  doc["route"] = std::move(route);

  // The cache file lets the core keep downloaded rule sets between starts.
  Json cache = obj();
  cache["enabled"] = true;
  Json experimental = obj();
  experimental["cache_file"] = std::move(cache);
  doc["experimental"] = std::move(experimental);
  return doc;
}

}  // namespace velmora
