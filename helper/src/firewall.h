// The helper's own nftables table ("inet velmora"): what may leave through an interface other
// than the tunnel in each state of the tunnel. The table is always built whole and swapped in
// one transaction, so there is never a moment with no policy or with half of one; nobody
// else's tables or chains are touched.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <orvik/handover.h>

#include "tun_request.h"

namespace orvik::fw {

inline constexpr const char* kFamily = "inet";
inline constexpr const char* kTable = "velmora";
// Sockets the helper marked for the core (its direct connections) may leave by the uplink.
inline constexpr std::uint32_t kBypassMark = proto::handover::kBypassMark;

enum class Protocol { Tcp, Udp };

struct Endpoint {
  IpAddress address;
  std::uint16_t port = 0;
  Protocol protocol = Protocol::Tcp;
  bool operator==(const Endpoint&) const = default;
};

struct Subnet {
  IpAddress address;
  int prefix = 0;
  bool operator==(const Subnet&) const = default;
};

enum class Mode {
  Connected,  // from tun.open until the tunnel is closed or drops (connecting included)
  Blocked,    // the kill switch after an unexpected drop, or after a crash of the helper
};

struct Policy {
  Mode mode = Mode::Connected;
  std::string tunnel;                // the TUN device; empty (and ignored) while blocked
  std::vector<Endpoint> nodes;       // let out in every mode
  std::vector<Endpoint> service;     // the service's API: let out only while blocked
  bool allowLan = true;              // "Allow local network"
  std::vector<Subnet> uplinkNets;    // directly connected subnets of the uplinks (for allowLan)
  std::vector<IpAddress> tunnelDns;  // the tunnel's own resolvers: the only DNS let out
  bool operator==(const Policy&) const = default;
};

// "<tcp|udp>:<IPv4>:<port>" or "<tcp|udp>:[<IPv6>]:<port>", comma-separated; nothing (with
// `error` set) for anything else, a port of 0, or more than `limit` entries. Duplicates dropped.
std::optional<std::vector<Endpoint>> parseEndpoints(std::string_view text, std::size_t limit,
                                                    std::string& error);
std::string formatEndpoints(const std::vector<Endpoint>& endpoints);

// What the drop counter holds; written into the new table so a swap does not reset it.
struct Counters {
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
  bool operator==(const Counters&) const = default;
};

// Whether `name` may be written into a rule: an interface name (isInterfaceName) with none of
// the characters that end a quoted text or make it a wildcard in nft's language.
bool isRuleInterfaceName(std::string_view name);

// The nft input of one transaction that replaces our table with `policy`'s (it creates the table
// when missing, deletes it and builds it anew). Every value is written from a typed field: no
// text of a client's reaches the rules. A tunnel name that fails isRuleInterfaceName, an address
// of no known family, a port of 0 or a prefix out of range is left out, so it lets nothing by.
// The tunnel's own subnets (kTunAddress4/6) never leave by another interface, whatever the
// routes say, so a host route to our resolver through the LAN carries no lookup out.
std::string renderTable(const Policy& policy, const Counters& carried = {});

// One libnftables context (no `nft` process is run). Not for use from two threads at once.
class Firewall {
 public:
  Firewall();
  ~Firewall();
  Firewall(const Firewall&) = delete;
  Firewall& operator=(const Firewall&) = delete;

  // Swaps `policy` in atomically, carrying the drop counter over. False with `why` (the
  // library's error text) on failure, or for a tunnel name that fails isRuleInterfaceName; the
  // table that stood before then stands unchanged.
  bool apply(const Policy& policy, std::string& why);
  // Deletes our table; true also when there was none.
  bool remove(std::string& why);
  // Whether our table exists.
  bool present();
  // Packets dropped by our table's rules since it was first built (counters survive a swap:
  // they are carried over); nothing when there is no table.
  std::optional<std::uint64_t> droppedPackets();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace orvik::fw
