#include "firewall.h"

#include <nftables/libnftables.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <locale>
#include <sstream>

#include <orvik/protocol.h>

#include "journal.h"

namespace orvik::fw {

namespace {

constexpr char kCounter[] = "dropped";
// Every drop names the one counter, so droppedPackets() reads a single number.
constexpr char kDrop[] = "counter name \"dropped\" drop";
// Plain DNS and DNS over TLS.
constexpr char kDnsMatch[] = "meta l4proto { tcp, udp } th dport { 53, 853 }";

const char* protocolName(Protocol p) {
  return p == Protocol::Tcp ? proto::value::kTcp : proto::value::kUdp;
}

bool knownFamily(const IpAddress& a) { return a.family == AF_INET || a.family == AF_INET6; }

int maxPrefix(const IpAddress& a) { return a.family == AF_INET ? 32 : 128; }

// "<network>/<prefix>" with the host bits cleared (nft refuses them otherwise), or nothing for
// what is no subnet. A prefix of 0 would make the whole address space "local": never written.
std::optional<std::string> subnetText(const Subnet& s) {
  if (!knownFamily(s.address) || s.prefix < 1 || s.prefix > maxPrefix(s.address)) {
    return std::nullopt;
  }
  IpAddress network = s.address;
  for (std::size_t i = 0; i < network.size(); ++i) {
    const int bits = std::clamp(s.prefix - static_cast<int>(i) * 8, 0, 8);
    network.bytes[i] &= static_cast<std::uint8_t>(0xff00 >> bits);
  }
  return network.text() + "/" + std::to_string(s.prefix);
}

// The tunnel's own subnets: they live on the TUN device only, so a route that sends them
// elsewhere (a more specific one from a hostile DHCP server) must not carry our DNS out.
std::vector<Subnet> tunnelSubnets() {
  return {{*parseIpAddress(kTunAddress4), kTunPrefix4},
          {*parseIpAddress(kTunAddress6), kTunPrefix6}};
}

// Where the local network's addresses lie besides the uplinks' own subnets.
std::vector<Subnet> localRanges() {
  const std::pair<const char*, int> ranges[] = {
      {"10.0.0.0", 8},     {"172.16.0.0", 12}, {"192.168.0.0", 16},
      {"169.254.0.0", 16}, {"224.0.0.0", 4},   {"255.255.255.255", 32},
      {"fe80::", 10},      {"fc00::", 7},      {"ff00::", 8},
  };
  std::vector<Subnet> out;
  for (const auto& [address, prefix] : ranges) out.push_back({*parseIpAddress(address), prefix});
  return out;
}

const char* addressType(int family) { return family == AF_INET ? "ipv4_addr" : "ipv6_addr"; }
const char* addressMatch(int family) { return family == AF_INET ? "ip" : "ip6"; }
const char* suffix(int family) { return family == AF_INET ? "4" : "6"; }

void writeElements(std::ostream& out, const std::vector<std::string>& elements) {
  if (elements.empty()) return;
  out << "    elements = { ";
  for (std::size_t i = 0; i < elements.size(); ++i) out << (i ? ", " : "") << elements[i];
  out << " }\n";
}

// A set of address . protocol . port for one family.
void writeEndpointSet(std::ostream& out, const std::string& name, int family,
                      const std::vector<Endpoint>& endpoints) {
  std::vector<std::string> elements;
  for (const auto& e : endpoints) {
    if (e.address.family != family || e.port == 0) continue;
    std::string element =
        e.address.text() + " . " + protocolName(e.protocol) + " . " + std::to_string(e.port);
    if (std::find(elements.begin(), elements.end(), element) == elements.end()) {
      elements.push_back(std::move(element));
    }
  }
  out << "  set " << name << suffix(family) << " {\n    type " << addressType(family)
      << " . inet_proto . inet_service\n";
  writeElements(out, elements);
  out << "  }\n";
}

// An interval set of subnets for one family; overlaps (an uplink's subnet inside 192.168/16)
// are merged.
void writeSubnetSet(std::ostream& out, const std::string& name, int family,
                    const std::vector<Subnet>& subnets) {
  std::vector<std::string> elements;
  for (const auto& s : subnets) {
    if (s.address.family != family) continue;
    auto text = subnetText(s);
    if (text && std::find(elements.begin(), elements.end(), *text) == elements.end()) {
      elements.push_back(std::move(*text));
    }
  }
  out << "  set " << name << suffix(family) << " {\n    type " << addressType(family)
      << "\n    flags interval\n    auto-merge\n";
  writeElements(out, elements);
  out << "  }\n";
}

void writeAddressSet(std::ostream& out, const std::string& name, int family,
                     const std::vector<IpAddress>& addresses) {
  std::vector<std::string> elements;
  for (const auto& a : addresses) {
    if (a.family != family) continue;
    auto text = a.text();
    if (std::find(elements.begin(), elements.end(), text) == elements.end()) {
      elements.push_back(std::move(text));
    }
  }
  out << "  set " << name << suffix(family) << " {\n    type " << addressType(family) << "\n";
  writeElements(out, elements);
  out << "  }\n";
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  unsigned n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  if (n == 0 || n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

std::optional<Endpoint> parseEndpoint(std::string_view text, std::string& error) {
  Endpoint e;
  const auto colon = text.find(':');
  const auto protocol = text.substr(0, colon);
  if (colon == std::string_view::npos ||
      (protocol != proto::value::kTcp && protocol != proto::value::kUdp)) {
    error = "an endpoint must begin with tcp: or udp:";
    return std::nullopt;
  }
  e.protocol = protocol == proto::value::kTcp ? Protocol::Tcp : Protocol::Udp;
  const auto rest = text.substr(colon + 1);
  std::string_view host, port;
  int family = AF_INET;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find("]:");
    if (close == std::string_view::npos) {
      error = "an IPv6 endpoint must be [address]:port";
      return std::nullopt;
    }
    host = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
    family = AF_INET6;
  } else {
    const auto last = rest.rfind(':');
    if (last == std::string_view::npos) {
      error = "an endpoint needs a port";
      return std::nullopt;
    }
    host = rest.substr(0, last);
    port = rest.substr(last + 1);
  }
  const auto address = parseIpAddress(host);
  if (!address || address->family != family) {
    error = family == AF_INET ? "an endpoint holds something that is not an IPv4 address"
                              : "an endpoint holds something that is not an IPv6 address";
    return std::nullopt;
  }
  const auto number = parsePort(port);
  if (!number) {
    error = "an endpoint's port must be a number from 1 to 65535";
    return std::nullopt;
  }
  e.address = *address;
  e.port = *number;
  return e;
}

}  // namespace

bool isRuleInterfaceName(std::string_view name) {
  // Inside nft's quotes a '"' ends the text and a trailing '*' (or '\') makes a wildcard.
  return isInterfaceName(name) && name.find_first_of("\"\\*") == std::string_view::npos;
}

std::optional<std::vector<Endpoint>> parseEndpoints(std::string_view text, std::size_t limit,
                                                    std::string& error) {
  std::vector<Endpoint> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    if (comma == pos || comma + 1 == text.size()) {
      error = "the endpoint list has an empty entry";
      return std::nullopt;
    }
    const auto endpoint = parseEndpoint(text.substr(pos, comma - pos), error);
    if (!endpoint) return std::nullopt;
    if (std::find(out.begin(), out.end(), *endpoint) == out.end()) out.push_back(*endpoint);
    if (out.size() > limit) {
      error = "too many endpoints";
      return std::nullopt;
    }
    pos = comma + 1;
  }
  return out;
}

std::string formatEndpoints(const std::vector<Endpoint>& endpoints) {
  std::string out;
  for (const auto& e : endpoints) {
    if (!out.empty()) out += ',';
    out += protocolName(e.protocol);
    out += ':';
    out += e.address.family == AF_INET6 ? "[" + e.address.text() + "]" : e.address.text();
    out += ':' + std::to_string(e.port);
  }
  return out;
}

std::string renderTable(const Policy& policy, const Counters& carried) {
  const bool blocked = policy.mode == Mode::Blocked;
  // While blocked there is no tunnel to let anything into.
  std::string tunnel;
  if (!blocked && isRuleInterfaceName(policy.tunnel)) tunnel = "\"" + policy.tunnel + "\"";
  const int families[] = {AF_INET, AF_INET6};

  std::ostringstream out;
  out.imbue(std::locale::classic());  // numbers without a locale's grouping marks
  // Adding first makes the delete succeed when there was no table; the three are one
  // transaction, so the old table stands until the new one is whole.
  out << "add table " << kFamily << ' ' << kTable << "\n";
  out << "delete table " << kFamily << ' ' << kTable << "\n";
  out << "table " << kFamily << ' ' << kTable << " {\n";
  out << "  counter " << kCounter << " {\n    packets " << carried.packets << " bytes "
      << carried.bytes << "\n  }\n";
  for (int f : families) writeEndpointSet(out, "nodes", f, policy.nodes);
  if (blocked) {
    for (int f : families) writeEndpointSet(out, "service", f, policy.service);
  }
  for (int f : families) writeAddressSet(out, "dns", f, policy.tunnelDns);
  // Written in every policy: without the local network it still names what the core's own
  // marked sockets may not reach.
  std::vector<Subnet> lan = localRanges();
  lan.insert(lan.end(), policy.uplinkNets.begin(), policy.uplinkNets.end());
  for (int f : families) writeSubnetSet(out, "lan", f, lan);

  // What may leave by an interface that is not the tunnel, for both sent and forwarded packets.
  // Established connections get no pass here: a socket opened before the tunnel stood must not
  // go on leaking.
  out << "  chain egress {\n";
  for (int f : families) {
    out << "    " << addressMatch(f) << " daddr . meta l4proto . th dport @nodes" << suffix(f)
        << " accept\n";
  }
  if (blocked) {
    // The client must reach the service to fetch nodes and reconnect.
    for (int f : families) {
      out << "    " << addressMatch(f) << " daddr . meta l4proto . th dport @service" << suffix(f)
          << " accept\n";
    }
  }
  out << "    meta nfproto ipv4 udp sport 68 udp dport 67 accept\n";
  out << "    meta nfproto ipv6 udp sport 546 udp dport 547 accept\n";
  out << "    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } "
         "ip6 hoplimit 255 accept\n";
  for (const auto& s : tunnelSubnets()) {
    out << "    " << addressMatch(s.address.family) << " daddr " << *subnetText(s) << ' ' << kDrop
        << "\n";
  }
  // Before the local network's pass, so a resolver on the LAN never sees our lookups.
  for (int f : families) {
    out << "    " << kDnsMatch << ' ' << addressMatch(f) << " daddr != @dns" << suffix(f) << ' '
        << kDrop << "\n";
  }
  if (policy.allowLan) {
    for (int f : families) {
      out << "    " << addressMatch(f) << " daddr @lan" << suffix(f) << " accept\n";
    }
  }
  out << "    " << kDrop << "\n  }\n";

  out << "  chain output {\n    type filter hook output priority filter; policy accept;\n";
  out << "    oifname \"lo\" accept\n";
  if (!tunnel.empty()) out << "    oifname " << tunnel << " accept\n";
  if (!policy.allowLan) {
    // The core sends private addresses direct ("bypass-lan") on marked sockets; the user's
    // "no local network" holds for them too, also when it changed after the core started.
    for (int f : families) {
      out << "    meta mark 0x" << std::hex << kBypassMark << std::dec << ' ' << addressMatch(f)
          << " daddr @lan" << suffix(f) << ' ' << kDrop << "\n";
    }
  }
  out << "    meta mark 0x" << std::hex << kBypassMark << std::dec << " accept\n";
  out << "    jump egress\n  }\n";

  out << "  chain forward {\n    type filter hook forward priority filter; policy accept;\n";
  if (!tunnel.empty()) out << "    oifname " << tunnel << " accept\n";
  out << "    jump egress\n  }\n";

  out << "  chain input {\n    type filter hook input priority filter; policy accept;\n";
  out << "    iifname \"lo\" accept\n";
  if (!tunnel.empty()) out << "    iifname " << tunnel << " accept\n";
  out << "    ct state established,related accept\n";
  out << "    meta nfproto ipv4 udp sport 67 udp dport 68 accept\n";
  out << "    meta nfproto ipv6 udp sport 547 udp dport 546 accept\n";
  out << "    icmpv6 type { nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert } "
         "ip6 hoplimit 255 accept\n";
  if (policy.allowLan) {
    for (int f : families) {
      out << "    " << addressMatch(f) << " saddr @lan" << suffix(f) << " accept\n";
    }
  }
  out << "    " << kDrop << "\n  }\n";
  out << "}\n";
  return out.str();
}

struct Firewall::Context {
  nft_ctx* nft = nullptr;

  Context() : nft(nft_ctx_new(NFT_CTX_DEFAULT)) {
    // Buffered, so the library prints nothing of its own.
    if (nft && (nft_ctx_buffer_output(nft) != 0 || nft_ctx_buffer_error(nft) != 0)) {
      nft_ctx_free(nft);
      nft = nullptr;
    }
  }
  ~Context() {
    if (nft) nft_ctx_free(nft);
  }

  struct Result {
    bool ok = false;
    std::string output;
    std::string error;
  };

  Result run(const std::string& commands, unsigned outputFlags = 0) {
    Result r;
    if (!nft) {
      r.error = "nftables is not available";
      return r;
    }
    const unsigned before = nft_ctx_output_get_flags(nft);
    nft_ctx_output_set_flags(nft, before | outputFlags);
    r.ok = nft_run_cmd_from_buffer(nft, commands.c_str()) == 0;
    nft_ctx_output_set_flags(nft, before);
    // Reading a buffer also empties it for the next command, so both are always read; each is
    // kept only when this command wrote it.
    const char* output = nft_ctx_get_output_buffer(nft);
    const char* error = nft_ctx_get_error_buffer(nft);
    if (r.ok && output) r.output = output;
    if (!r.ok) r.error = errorLines(error ? error : "");
    return r;
  }

  // The library echoes the input under each error; the "Error:" lines say what went wrong.
  static std::string errorLines(const std::string& text) {
    std::string out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("Error:", 0) != 0) continue;
      if (!out.empty()) out += "; ";
      out += line;
    }
    return out.empty() ? "nftables refused the command" : out;
  }

  std::optional<Counters> counters() {
    const auto r = run(std::string("list counter ") + kFamily + ' ' + kTable + ' ' + kCounter,
                       NFT_CTX_OUTPUT_JSON);
    if (!r.ok) return std::nullopt;
    const auto doc = nlohmann::json::parse(r.output, nullptr, false);
    if (!doc.is_object() || !doc.contains("nftables") || !doc["nftables"].is_array()) {
      return std::nullopt;
    }
    for (const auto& item : doc["nftables"]) {
      if (!item.is_object() || !item.contains("counter")) continue;
      const auto& c = item["counter"];
      if (!c.is_object() || c.value("family", "") != kFamily || c.value("table", "") != kTable ||
          c.value("name", "") != kCounter || !c.contains("packets") || !c.contains("bytes") ||
          !c["packets"].is_number_unsigned() || !c["bytes"].is_number_unsigned()) {
        continue;
      }
      return Counters{c["packets"].get<std::uint64_t>(), c["bytes"].get<std::uint64_t>()};
    }
    return std::nullopt;
  }
};

Firewall::Firewall() : context_(std::make_unique<Context>()) {}

Firewall::~Firewall() = default;

bool Firewall::apply(const Policy& policy, std::string& why) {
  if (policy.mode == Mode::Connected && !policy.tunnel.empty() &&
      !isRuleInterfaceName(policy.tunnel)) {
    why = "the tunnel device's name cannot be written into a rule";
    return false;
  }
  // Packets dropped between this read and the swap are not carried; the count is a witness,
  // not a ledger.
  const auto carried = context_->counters().value_or(Counters{});
  const auto r = context_->run(renderTable(policy, carried));
  if (!r.ok) why = r.error;
  return r.ok;
}

bool Firewall::remove(std::string& why) {
  // Adding first makes a missing table no failure, without reading the error's wording.
  const std::string table = std::string(kFamily) + ' ' + kTable;
  const auto r = context_->run("add table " + table + "\ndelete table " + table + "\n");
  if (!r.ok) why = r.error;
  return r.ok;
}

bool Firewall::present() {
  return context_->run(std::string("list table ") + kFamily + ' ' + kTable, NFT_CTX_OUTPUT_TERSE)
      .ok;
}

std::optional<std::uint64_t> Firewall::droppedPackets() {
  const auto c = context_->counters();
  if (!c) return std::nullopt;
  return c->packets;
}

}  // namespace orvik::fw
