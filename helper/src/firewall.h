// The helper's own nftables table ("inet velmora"): what may leave through an interface other
// than the tunnel in each state of the tunnel. The table is always built whole and swapped in
// one transaction, so there is never a moment with no policy or with half of one; nobody
// else's tables or chains are touched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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
  std::string tunnel;               // the TUN device; empty while blocked (no device)
  std::vector<Endpoint> nodes;      // let out in every mode
  std::vector<Endpoint> service;    // the service's API: let out only while blocked
  bool allowLan = true;             // "Allow local network"
  std::vector<Subnet> uplinkNets;   // directly connected subnets of the uplinks (for allowLan)
  std::vector<IpAddress> tunnelDns; // the tunnel's own resolvers: the only DNS let out
  bool operator==(const Policy&) const = default;
};

// "<tcp|udp>:<IPv4>:<port>" or "<tcp|udp>:[<IPv6>]:<port>", comma-separated; nothing (with
// `error` set) for anything else, a port of 0, or more than `limit` entries. Duplicates dropped.
std::optional<std::vector<Endpoint>> parseEndpoints(std::string_view text, std::size_t limit,
                                                    std::string& error);
std::string formatEndpoints(const std::vector<Endpoint>& endpoints);

// The nft input of one transaction that replaces our table with `policy`'s (it creates the table
// when missing, deletes it and builds it anew). Every value is written from a typed field: no
// text of a client's reaches the rules.
std::string renderTable(const Policy& policy);

// One libnftables context (no `nft` process is run).
class Firewall {
 public:
  Firewall();
  ~Firewall();
  Firewall(const Firewall&) = delete;
  Firewall& operator=(const Firewall&) = delete;

  // Swaps `policy` in atomically. False with `why` (the library's error text) on failure; the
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
  Context* context_;
};

}  // namespace orvik::fw
