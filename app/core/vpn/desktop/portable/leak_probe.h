// Test packets sent around the tunnel for the safety check's leak card: a TCP connect, a UDP
// datagram and a DNS query to one port of a probe address, each sent the normal way and bound to
// the uplink device. With the helper's firewall in place none of them leaves the machine (the
// firewall's drop counter rises instead); any answer, a refusal included, shows that a packet
// got out. No Qt. Blocking for up to `wait`: callers run it off their event loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::desktop {

struct LeakProbePlan {
  std::string address4;  // literal; empty: no IPv4 probes
  std::string address6;  // literal; empty: no IPv6 probes
  // Devices for the bound probes; empty: none of that family.
  std::string uplink4;
  std::string uplink6;
  // A normal probe that routing hands to this device goes through the tunnel, as it should, and
  // is not sent; one routed anywhere else is. Empty: no normal probes (where they would go
  // cannot be told).
  std::string tunnelDevice;
  std::uint16_t port = 53;
  std::chrono::milliseconds wait{1500};
  bool operator==(const LeakProbePlan&) const = default;
};

struct LeakProbeReport {
  // Probes that went on their way, counting those our own firewall refused at once.
  int sent = 0;
  // Of those, the probes that something answered.
  int answered = 0;
  bool operator==(const LeakProbeReport&) const = default;
};

// The probes of `plan`, all at once; the answers are awaited together until `wait` has passed.
LeakProbeReport sendLeakProbes(const LeakProbePlan& plan);

// The DNS query the probes send: one A question for a name that cannot exist (nothing about the
// user goes out even where a probe leaks).
std::vector<unsigned char> leakProbeQuery(std::uint16_t id);

}  // namespace velmora::desktop
