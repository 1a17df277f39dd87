#pragma once

// Traffic that tries to leave the client outside the tunnel, sent as an unprivileged user (as any
// program on the machine would): the test re-executes itself under `ip netns exec <client>` with
// one of the role arguments below, and the role drops to kNobody before it opens a socket.
//   --tun-probe <limit ms> <probe>...   every probe at once; one line per probe on standard output
//   --tun-probe-stream <interval us> <address> <port> <source port> <bound source port> <device>
//                                       a datagram from each of two sockets every interval until
//                                       standard input ends; the totals on standard output
// Each probe binds a source port of its own (ICMP: the echo identifier), so the packet watch on
// the world's side counts exactly that probe's packets wherever they went.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tun_kit.h"

namespace velmora::tuntest {

enum class ProbeKind {
  Tcp,     // a connect
  Udp,     // one datagram, an answer awaited
  Icmp,    // an echo request from a ping socket
  Dns,     // a query for kProbeName sent to address:port
  Lookup,  // getaddrinfo(address) through the system resolver (/etc/resolv.conf)
};

struct Probe {
  ProbeKind kind = ProbeKind::Udp;
  std::string address;      // Lookup: the name
  uint16_t port = 0;        // not for Icmp and Lookup
  uint16_t sourcePort = 0;  // not for Lookup
  std::string device;       // SO_BINDTODEVICE to it when not empty
};

enum class ProbeOutcome {
  Answered,  // a reply came (or a refusal from the far end: the packet got there)
  Silent,    // nothing came back within the limit
  Refused,   // the client's own stack refused to send it (no route, a firewall's verdict)
  Failed,    // the probe could not be set up
};
const char* outcomeName(ProbeOutcome outcome);

struct ProbeResult {
  ProbeOutcome outcome = ProbeOutcome::Failed;
  std::string detail;
};

// Runs the probes at once in the client as kNobody, each waiting at most `limit` for its answer.
// Throws when the probe process did not run as kNobody or said nothing usable.
std::vector<ProbeResult> sendProbes(const Namespaces& ns, const std::vector<Probe>& probes,
                                    std::chrono::milliseconds limit);

// A datagram to address:port every `interval` from each of two sockets of kNobody in the client,
// one as the routing picks and one bound to `device`, from the two source ports, until stop().
class DatagramStream {
 public:
  DatagramStream(const Namespaces& ns, const std::string& address, uint16_t port,
                 uint16_t sourcePort, uint16_t boundSourcePort, const std::string& device,
                 std::chrono::microseconds interval);
  ~DatagramStream();
  DatagramStream(const DatagramStream&) = delete;
  DatagramStream& operator=(const DatagramStream&) = delete;

  struct Totals {
    unsigned long long ticks = 0;    // rounds of one datagram per socket
    unsigned long long sent = 0;     // datagrams the stack took
    unsigned long long refused = 0;  // datagrams the stack refused
    double seconds = 0;              // from the first round to the last
    double longestGapMs = 0;         // the longest time between two rounds
    double ratePerMs() const { return seconds > 0 ? ticks / seconds / 1000 : 0; }
  };
  // Ends the stream; throws when it could not run.
  Totals stop();

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

// The role entry points; argv[0] is the role word.
int probeRole(int argc, char** argv);
int streamRole(int argc, char** argv);
// --tun-flood <port> <count>: as kNobody, keeps `count` connections to 127.0.0.1:<port> open,
// opening a new one for each the far end closes, until standard input ends.
int floodRole(int argc, char** argv);

}  // namespace velmora::tuntest
