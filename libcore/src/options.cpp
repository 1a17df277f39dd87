#include "options.hpp"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "codecs.hpp"
#include "log.hpp"

namespace velmora::core {
namespace {

using json = nlohmann::json;

// Brings names to one form for comparison: "Example.COM." becomes "example.com". The cast to
// unsigned char is needed because std::tolower is undefined for negative values other than EOF.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// Splits at commas and newlines, trims each part and drops empty ones: "a, ,b" gives "a" and "b".
// The parts are views into text, so the string behind it has to outlive them.
std::vector<std::string_view> splitList(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto comma = text.find_first_of(",\n");
    auto part = text.substr(0, comma);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) {
      part.remove_prefix(1);
    }
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) {
      part.remove_suffix(1);
    }
    if (!part.empty()) out.push_back(part);
    // Without this break the last part would repeat forever: npos + 1 wraps to 0, and nothing
    // would be removed.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A missing key is a success that leaves out at its default. A null value is not treated as
// missing: it fails the type check.
template <typename T>
bool readKey(const json& obj, const char* key, T& out, std::string& error, json::value_t type) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  // The JSON library stores a parsed 1080 as an unsigned number, not as number_integer, so
  // comparing types alone would reject ordinary positive values.
  bool ok = it->type() == type || (type == json::value_t::number_integer && it->is_number()) ||
            (type == json::value_t::number_float && it->is_number());
  if (!ok) {
    error = std::string("option \"") + key + "\" has the wrong type";
    return false;
  }
  if constexpr (std::is_same_v<T, int>) {
    // Goes through double so that the range is checked before narrowing: 3000000000 is an error
    // instead of a wrapped int. A fraction is cut off, 1500.9 to 1500.
    double v = it->get<double>();
    if (v < -2147483648.0 || v > 2147483647.0) {
      error = std::string("option \"") + key + "\" is out of range";
      return false;
    }
    out = static_cast<int>(v);
  } else {
    out = it->get<T>();
  }
  return true;
}

// Adds to rule as it goes, so after a false return rule is half filled and has to be thrown away,
// as parseOptions() does.
bool parseRule(const json& r, RoutingRule& rule, std::string& error) {
  if (!r.is_object()) {
    error = "a rule is not an object";
    return false;
  }
  // A missing key and a value that is not a string both read as an empty string, which adds no
  // condition.
  auto text = [&](const char* key) -> std::string {
    auto it = r.find(key);
    return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string domainsText = text("domains");  // the views below point into it
  for (auto entry : splitList(domainsText)) {
    if (startsWith(entry, "full:")) {
      rule.fullDomains.push_back(lower(entry.substr(5)));
    } else if (startsWith(entry, "domain:")) {
      rule.domainSuffixes.push_back(lower(entry.substr(7)));
    } else if (startsWith(entry, "keyword:")) {
      rule.keywords.push_back(lower(entry.substr(8)));
    } else if (entry.find(':') != std::string_view::npos) {
      rule.hasOtherConditions = true;  // regexp:, geosite: and the like are not evaluated here
    } else {
      rule.domainSuffixes.push_back(lower(entry));
    }
  }
  const std::string ipText = text("ip");  // the views below point into it
  for (auto entry : splitList(ipText)) {
    auto c = CidrRange::parse(entry);
    if (!c) {
      error = "a rule has an invalid ip range";
      return false;
    }
    rule.cidrs.push_back(*c);
  }
  const std::string portText = text("port");  // the views below point into it
  for (auto entry : splitList(portText)) {
    auto dash = entry.find('-');
    auto num = [](std::string_view s) -> long {
      // Five digits at most keep v at 99999 or less, so it cannot overflow; the test at the end
      // then rejects what is above 65535.
      if (s.empty() || s.size() > 5) return -1;
      long v = 0;
      for (char c : s) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
      }
      return v <= 65535 ? v : -1;
    };
    long a = num(entry.substr(0, dash));
    long b = dash == std::string_view::npos ? a : num(entry.substr(dash + 1));
    // One test covers a bad second half and a reversed range: "1000-" gives b = -1 and "2000-1000"
    // gives b = 1000, both below a. A single "443" becomes the range 443 to 443.
    if (a < 0 || b < a) {
      error = "a rule has an invalid port";
      return false;
    }
    rule.ports.emplace_back(static_cast<uint16_t>(a), static_cast<uint16_t>(b));
  }
  if (!text("rule-set-url").empty() || !text("protocol").empty()) rule.hasOtherConditions = true;
  std::string network = text("network");
  // Any other text, such as "tcp,udp", means both networks.
  rule.network = network == "tcp"   ? RuleNetwork::Tcp
                 : network == "udp" ? RuleNetwork::Udp
                                    : RuleNetwork::Any;
  std::string outbound = text("outbound");
  // Proxy is the default, also for a missing or unknown outbound.
  rule.action = outbound == "bypass"  ? RuleAction::Bypass
                : outbound == "block" ? RuleAction::Block
                                      : RuleAction::Proxy;
  return true;
}

}  // namespace

bool CidrRange::contains(const asio::ip::address& a) const {
  if (a.is_v4() != base.is_v4()) return false;
  auto bits = [&](const auto& x, const auto& y, unsigned total) {
    unsigned full = std::min(prefix, total) / 8;
    if (!std::equal(x.begin(), x.begin() + full, y.begin())) return false;
    unsigned rest = std::min(prefix, total) % 8;
    // Also keeps the index below in bounds: for a /32, full is 4, one past the last byte of an
    // IPv4 address.
    if (rest == 0) return true;
    uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return (x[full] & mask) == (y[full] & mask);
  };
  if (a.is_v4()) return bits(a.to_v4().to_bytes(), base.to_v4().to_bytes(), 32);
  return bits(a.to_v6().to_bytes(), base.to_v6().to_bytes(), 128);
}

std::optional<CidrRange> CidrRange::parse(std::string_view text) {
  auto slash = text.find('/');
  asio::error_code ec;
  auto addr = asio::ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec) return std::nullopt;
  unsigned max = addr.is_v4() ? 32 : 128;
  unsigned prefix = max;
  if (slash != std::string_view::npos) {
    auto p = text.substr(slash + 1);
    // Three digits at most keep the number below 1000, so it cannot overflow before the comparison
    // with max.
    if (p.empty() || p.size() > 3) return std::nullopt;
    prefix = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return std::nullopt;
      prefix = prefix * 10 + static_cast<unsigned>(c - '0');
    }
    if (prefix > max) return std::nullopt;
  }
  return CidrRange{addr, prefix};
}

namespace {

// Keys the host sends that this core accepts and leaves without effect, and when a value of one
// asks for a feature the host would expect to work (those are named in a warn line).
enum class Asks { Never, WhenTrue, WhenEnabled };
// The type is enforced although the value has no effect: a mismatch makes parseOptions() fail.
struct IgnoredKey {
  const char* key;
  json::value_t type;
  Asks asks;
};
// An entry here is enough to make a key known; parseOptions() adds the whole table to its list.
constexpr IgnoredKey kIgnoredKeys[] = {
    {"tproxy-port", json::value_t::number_integer, Asks::Never},
    {"local-dns-port", json::value_t::number_integer, Asks::Never},
    {"remote-dns-domain-strategy", json::value_t::string, Asks::Never},
    {"direct-dns-domain-strategy", json::value_t::string, Asks::Never},
    {"enable-dns-routing", json::value_t::boolean, Asks::Never},
    {"independent-dns-cache", json::value_t::boolean, Asks::Never},
    {"clash-api-port", json::value_t::number_integer, Asks::Never},
    {"block-ads", json::value_t::boolean, Asks::WhenTrue},
    {"execute-config-as-is", json::value_t::boolean, Asks::WhenTrue},
    {"resolve-destination", json::value_t::boolean, Asks::WhenTrue},
    {"set-system-proxy", json::value_t::boolean, Asks::WhenTrue},
    {"enable-fake-dns", json::value_t::boolean, Asks::WhenTrue},
    {"mux", json::value_t::object, Asks::WhenEnabled},
    {"tls-tricks", json::value_t::object, Asks::Never},  // its switches: below
    {"warp", json::value_t::object, Asks::WhenEnabled},
    {"warp2", json::value_t::object, Asks::WhenEnabled},
};

// Unlike readKey(), accepts null for a key of any type; where an integer is expected, any number
// will do.
bool typeMatches(const json& v, json::value_t type) {
  if (v.is_null()) return true;
  if (type == json::value_t::number_integer) return v.is_number();
  return v.type() == type;
}

bool isTrue(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// Notes a present ignored key, and whether its value asks for a feature.
void noteIgnored(const IgnoredKey& k, const json& value, CoreOptions& o) {
  o.ignored.emplace_back(k.key);
  // Asks::Never matches neither branch, so such a key is only noted as ignored.
  const bool asks = (k.asks == Asks::WhenTrue && value.is_boolean() && value.get<bool>()) ||
                    (k.asks == Asks::WhenEnabled && value.is_object() && isTrue(value, "enable"));
  if (asks) o.unsupported.emplace_back(k.key);
  // Its switches are reported one by one, for example as "tls-tricks.enable-padding", so the
  // warning names what was asked for.
  if (std::string_view(k.key) == "tls-tricks" && value.is_object()) {
    for (const char* key : {"enable-fragment", "mixed-sni-case", "enable-padding"}) {
      if (isTrue(value, key)) o.unsupported.push_back(std::string("tls-tricks.") + key);
    }
  }
}

}  // namespace

std::string parseOptions(const std::string& text, CoreOptions& out) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "options are not a JSON object";
  CoreOptions o;
  std::string error;
  std::string ipv6Mode;
  using vt = json::value_t;
  // Every key this core reads or ignores.
  std::vector<std::string_view> known = {"rules", "service-endpoints"};
  auto read = [&](const char* key, auto& value, vt type) {
    known.emplace_back(key);
    return readKey(j, key, value, error, type);
  };
  bool ok = read("region", o.region, vt::string) &&
            read("mixed-port", o.mixedPort, vt::number_integer) &&
            read("connection-test-url", o.connectionTestUrl, vt::string) &&
            read("url-test-interval", o.urlTestIntervalSeconds, vt::number_integer) &&
            read("bypass-lan", o.bypassLan, vt::boolean) &&
            read("allow-connection-from-lan", o.allowConnectionFromLan, vt::boolean) &&
            read("enable-clash-api", o.enableClashApi, vt::boolean) &&
            read("enable-tun", o.enableTun, vt::boolean) &&
            read("enable-tun-service", o.enableTunService, vt::boolean) &&
            read("log-level", o.logLevel, vt::string) && read("ipv6-mode", ipv6Mode, vt::string) &&
            read("kill-switch", o.killSwitch, vt::boolean) &&
            read("strict-route", o.strictRoute, vt::boolean) &&
            read("allow-local-network", o.allowLocalNetwork, vt::boolean) &&
            read("mtu", o.mtu, vt::number_integer) &&
            read("tun-implementation", o.tunImplementation, vt::string) &&
            read("remote-dns-address", o.remoteDnsAddress, vt::string) &&
            read("direct-dns-address", o.directDnsAddress, vt::string);
  if (!ok) return error;
  // IPv4's minimum to what one read of the tunnel takes (IPv6 needs 1280: checked at start).
  if (o.mtu < 576 || o.mtu > 65535) return "option \"mtu\" is out of range (576 to 65535)";
  if (o.mixedPort < 1 || o.mixedPort > 65535) return "option \"mixed-port\" is out of range";
  if (o.urlTestIntervalSeconds < 1) o.urlTestIntervalSeconds = 600;
  if (!parseLogLevel(o.logLevel)) {
    o.unsupported.push_back("log-level \"" + o.logLevel + "\" (warn is used)");
    o.logLevel = "warn";
  }
  static const std::pair<const char*, IpMode> kIpModes[] = {{"", IpMode::System},
                                                            {"ipv4_only", IpMode::Ipv4Only},
                                                            {"ipv6_only", IpMode::Ipv6Only},
                                                            {"prefer_ipv4", IpMode::PreferIpv4},
                                                            {"prefer_ipv6", IpMode::PreferIpv6}};
  auto mode = std::find_if(std::begin(kIpModes), std::end(kIpModes),
                           [&](const auto& m) { return ipv6Mode == m.first; });
  if (mode != std::end(kIpModes)) {
    o.ipv6Mode = mode->second;
  } else {
    o.unsupported.push_back("ipv6-mode \"" + ipv6Mode + "\" (the system's order is used)");
  }
  if (auto it = j.find("rules"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return "option \"rules\" has the wrong type";
    for (const auto& r : *it) {
      RoutingRule rule;
      if (!parseRule(r, rule, error)) return error;
      o.rules.push_back(std::move(rule));
    }
  }
  if (auto it = j.find("service-endpoints"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return "option \"service-endpoints\" has the wrong type";
    for (const auto& entry : *it) {
      if (!entry.is_string()) return "option \"service-endpoints\" has the wrong type";
      auto endpoint = parseHostPort(entry.get<std::string>());
      if (!endpoint) {
        return "option \"service-endpoints\" has an invalid entry \"" + entry.get<std::string>() +
               "\" (host:port or [IPv6]:port)";
      }
      o.serviceEndpoints.push_back(std::move(*endpoint));
    }
  }
  for (const auto& ignored : kIgnoredKeys) {
    known.emplace_back(ignored.key);
    auto it = j.find(ignored.key);
    if (it == j.end()) continue;
    if (!typeMatches(*it, ignored.type)) {
      return std::string("option \"") + ignored.key + "\" has the wrong type";
    }
    noteIgnored(ignored, *it, o);
  }
  if (o.allowConnectionFromLan) o.unsupported.emplace_back("allow-connection-from-lan");
  if (o.enableTun) o.unsupported.emplace_back("enable-tun");
  for (const auto& [key, value] : j.items()) {
    if (std::find(known.begin(), known.end(), key) == known.end()) o.unknown.push_back(key);
  }
  out = std::move(o);
  return {};
}

const char* protocolName(Protocol p) {
  switch (p) {
    case Protocol::Shadowsocks:
      return "shadowsocks";
    case Protocol::Trojan:
      return "trojan";
    case Protocol::Vless:
      return "vless";
    case Protocol::Vmess:
      return "vmess";
  }
  // Reached only by a value outside the enum. Without a default case, compilers can warn when a
  // new protocol lacks its name.
  return "unknown";
}

// Sets alert and message on failure: "EmptyConfiguration" when the profile yields no node,
// "CreateService" when a node is wrong. One bad node rejects the whole profile, including the
// nodes read before it.
ProfileResult parseProfile(const std::string& text) {
  ProfileResult r;
  auto emptyConfig = [&](std::string message) {
    r.alert = "EmptyConfiguration";
    r.message = std::move(message);
    r.nodes.clear();
    return r;
  };
  auto badNode = [&](const std::string& tag, const std::string& why) {
    r.alert = "CreateService";
    r.message = "outbound \"" + tag + "\": " + why;
    r.nodes.clear();
    return r;
  };
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return emptyConfig("profile is not a JSON object");
  auto it = j.find("outbounds");
  if (it == j.end() || !it->is_array()) return emptyConfig("profile has no outbounds");

  for (const auto& o : *it) {
    if (!o.is_object()) continue;
    auto str = [&](const char* key) -> std::string {
      auto f = o.find(key);
      return f != o.end() && f->is_string() ? f->get<std::string>() : std::string();
    };
    std::string type = str("type");
    std::string tag = str("tag");
    // Skipped before the tag checks, so these entries need no tag and may share theirs with a
    // node.
    if (type == "direct" || type == "block" || type == "dns" || type == "selector" ||
        type == "urltest") {
      continue;  // the core builds its own groups and direct path
    }
    NodeConfig n;
    n.tag = tag;
    if (tag.empty()) return badNode(tag, "has no tag");
    if (type == "shadowsocks") {
      n.protocol = Protocol::Shadowsocks;
    } else if (type == "trojan") {
      n.protocol = Protocol::Trojan;
    } else if (type == "vless") {
      n.protocol = Protocol::Vless;
    } else if (type == "vmess") {
      n.protocol = Protocol::Vmess;
    } else {
      return badNode(tag, "unsupported type \"" + type + "\"");
    }
    if (tag == "auto" || tag == "select") return badNode(tag, "tag is reserved for a group");
    for (const auto& other : r.nodes) {
      if (other.tag == tag) return badNode(tag, "tag is not unique");
    }
    n.server = str("server");
    if (n.server.empty() || !validHostName(n.server)) return badNode(tag, "invalid server");
    auto port = o.find("server_port");
    // Stricter than the integer options: 443.0 and "443" are both refused, as only JSON integers
    // pass.
    if (port == o.end() || !port->is_number_integer() || port->get<long>() < 1 ||
        port->get<long>() > 65535) {
      return badNode(tag, "invalid server_port");
    }
    n.port = static_cast<uint16_t>(port->get<long>());
    if (auto tls = o.find("tls"); tls != o.end() && tls->is_object()) {
      auto enabled = tls->find("enabled");
      // A missing "enabled", or one that is not a boolean, leaves TLS off at this point.
      n.tls = enabled != tls->end() && enabled->is_boolean() && enabled->get<bool>();
      auto sn = tls->find("server_name");
      if (sn != tls->end() && sn->is_string()) n.serverName = sn->get<std::string>();
      if (!n.serverName.empty() && !validHostName(n.serverName)) {
        return badNode(tag, "invalid server_name");
      }
      // "insecure" is deliberately not read: certificates and names are always checked.
    }
    // Has to follow the tls block, as two cases override its result: Shadowsocks turns TLS off and
    // Trojan turns it on. VLESS and VMess keep what the profile says.
    switch (n.protocol) {
      case Protocol::Shadowsocks: {
        std::string method = str("method");
        if (method.empty()) method = "chacha20-ietf-poly1305";
        auto kind = shadowsocksMethod(method);
        if (!kind) return badNode(tag, "unsupported method \"" + method + "\"");
        std::string password = str("password");
        if (password.empty()) return badNode(tag, "empty password");
        n.method = *kind;
        // Derived once, here, at the key length of the chosen method; the password itself is not
        // put in the node.
        n.masterKey = bytesToKey(password, aeadKeySize(*kind));
        n.tls = false;
        break;
      }
      case Protocol::Trojan: {
        std::string password = str("password");
        if (password.empty()) return badNode(tag, "empty password");
        n.passwordHash = trojanPasswordHash(password);
        n.tls = true;  // trojan is defined over TLS
        break;
      }
      case Protocol::Vless:
      case Protocol::Vmess: {
        auto uuid = parseUuid(str("uuid"));
        if (!uuid) return badNode(tag, "invalid uuid");
        n.uuid = *uuid;
        if (n.protocol == Protocol::Vmess) {
          std::string security = str("security");
          // Leaving the key out counts as "auto".
          if (!security.empty() && security != "auto" && security != "aes-128-gcm") {
            return badNode(tag, "unsupported security \"" + security + "\"");
          }
          auto alter = o.find("alter_id");
          // Compared as a double, so 0.5 is refused instead of being cut to 0. A missing alter_id
          // passes.
          if (alter != o.end() && alter->is_number() && alter->get<double>() != 0) {
            return badNode(tag, "alter_id must be 0");
          }
          // Computed from the UUID, so n.uuid has to be set first.
          n.cmdKey = vmessCmdKey(n.uuid);
        }
        break;
      }
    }
    r.nodes.push_back(std::move(n));
  }
  if (r.nodes.empty()) return emptyConfig("profile has no node outbounds");
  return r;
}

std::optional<Target> parseHostPort(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view digits = text.substr(colon + 1);
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned long port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned long>(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  if (!host.empty() && host.front() == '[') {
    // validHostName takes only a plain IPv6 literal in brackets: no zone id.
    if (host.find('%') != std::string_view::npos || !validHostName(host)) return std::nullopt;
  } else if (host.find(':') != std::string_view::npos || !validHostName(host)) {
    return std::nullopt;  // an IPv6 address without brackets has no clear port
  }
  return Target::make(host, static_cast<uint16_t>(port));
}

std::optional<HttpUrl> parseHttpUrl(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (url.size() <= scheme.size() || lower(url.substr(0, scheme.size())) != scheme) {
    return std::nullopt;
  }
  auto rest = url.substr(scheme.size());
  // The authority may end at a query or fragment without any slash before it.
  auto slash = rest.find_first_of("/?#");
  auto authority = rest.substr(0, slash);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  long port = 80;
  // An IPv6 literal contains colons, so its brackets have to be handled before the search for a
  // port separator.
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      after.remove_prefix(1);
      // Starts at 0 instead of the default 80, so a colon with no digits after it fails the range
      // check below.
      port = 0;
      for (char c : after) {
        if (c < '0' || c > '9' || port > 65535) return std::nullopt;
        port = port * 10 + (c - '0');
      }
    }
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    auto p = authority.substr(colon + 1);
    port = 0;
    for (char c : p) {
      // Testing port before the next digit is added bounds it: at most 65535 * 10 + 9 = 655359,
      // which fits a long however many digits follow.
      if (c < '0' || c > '9' || port > 65535) return std::nullopt;
      port = port * 10 + (c - '0');
    }
  }
  if (port < 1 || port > 65535 || !validHostName(host)) return std::nullopt;
  HttpUrl u;
  u.target = Target::make(host, static_cast<uint16_t>(port));
  // Kept as written, with any brackets and port, while target gets the bare host.
  u.hostHeader = std::string(authority);
  u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (u.path.front() != '/') u.path.insert(u.path.begin(), '/');
  // Cut after the slash was put in front: "#top" becomes "/#top" and then "/", so the path does
  // not end up empty.
  if (auto hash = u.path.find('#'); hash != std::string::npos) u.path.resize(hash);
  for (char c : u.path) {
    // A space or line break here would split the request line of a request made with this path.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
  }
  return u;
}

}  // namespace velmora::core
