// The helper's control protocol as every side writes and reads it (helper/README.md has the
// whole of it): the names, the percent-encoding, request lines and answer lines. Lines here are
// without their line end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvik::proto {

inline constexpr int kVersion = 1;
inline constexpr std::uint16_t kDefaultPort = 18120;
// The longest line either side reads on the control port.
inline constexpr std::size_t kMaxLineBytes = 4096;

namespace cmd {
inline constexpr char kPing[] = "ping";
inline constexpr char kStatus[] = "status";
inline constexpr char kExit[] = "exit";
inline constexpr char kTunOpen[] = "tun.open";
inline constexpr char kTunStatus[] = "tun.status";
inline constexpr char kTunClose[] = "tun.close";
// Changes what the firewall lets out ("lan=on|off") while a tunnel stands or is blocked.
inline constexpr char kTunPolicy[] = "tun.policy";
// The next close of the tunnel is for a switch: with the kill switch on it keeps the block.
inline constexpr char kTunHold[] = "tun.hold";
}  // namespace cmd

// Keys of `key=value` arguments and answer fields.
namespace field {
// tun.open's arguments.
inline constexpr char kMtu[] = "mtu";
inline constexpr char kIpv6[] = "ipv6";
inline constexpr char kExclude[] = "exclude";
inline constexpr char kKillSwitch[] = "kill_switch";
inline constexpr char kStrictRoute[] = "strict_route";
// Endpoints, each "<tcp|udp>:<IPv4>:<port>" or "<tcp|udp>:[<IPv6>]:<port>", comma-separated:
// the nodes (let out in every state) and the service's API (let out only while blocked, so the
// client can fetch nodes to reconnect).
inline constexpr char kNodes[] = "nodes";
inline constexpr char kService[] = "service";
// "Allow local network": on (the default) or off.
inline constexpr char kLan[] = "lan";
// tun.open's answer.
inline constexpr char kName[] = "name";
inline constexpr char kAddr4[] = "addr4";
inline constexpr char kPeer4[] = "peer4";
inline constexpr char kAddr6[] = "addr6";
inline constexpr char kPeer6[] = "peer6";
inline constexpr char kDns4[] = "dns4";
inline constexpr char kDns6[] = "dns6";
inline constexpr char kEgress4[] = "egress4";
inline constexpr char kEgress6[] = "egress6";
inline constexpr char kSocket[] = "socket";
// tun.status's answer (with kName).
inline constexpr char kState[] = "state";
// tun.status's further fields: whether our firewall table stands, packets it has dropped, the
// local-network choice in force, "yes" when the block was put back after a crash of the helper,
// where DNS goes ("tunnel" while our resolver is the system's) and where IPv6 goes ("tunnel" or
// "blocked"), the uplink devices of the tunnel ("-" when none), and whether there is a network at
// all ("up", or "waiting" while no uplink exists).
inline constexpr char kFirewall[] = "firewall";
inline constexpr char kDropped[] = "dropped";
inline constexpr char kRecovered[] = "recovered";
inline constexpr char kDns[] = "dns";
inline constexpr char kUplink4[] = "uplink4";
inline constexpr char kUplink6[] = "uplink6";
inline constexpr char kNetwork[] = "network";
// status's answer.
inline constexpr char kPid[] = "pid";
inline constexpr char kVersion[] = "version";
inline constexpr char kPort[] = "port";
inline constexpr char kUptime[] = "uptime";
}  // namespace field

namespace value {
inline constexpr char kOn[] = "on";
inline constexpr char kOff[] = "off";
inline constexpr char kIdle[] = "idle";
inline constexpr char kOpen[] = "open";
inline constexpr char kBlocked[] = "blocked";
inline constexpr char kNoDevice[] = "-";  // egress4/egress6 without a default route
inline constexpr char kYes[] = "yes";
inline constexpr char kTunnel[] = "tunnel";
inline constexpr char kTcp[] = "tcp";
inline constexpr char kUdp[] = "udp";
inline constexpr char kUp[] = "up";
inline constexpr char kWaiting[] = "waiting";
}  // namespace value

// The first word of an answer, and the bare words that follow OK.
namespace word {
inline constexpr char kOk[] = "OK";
inline constexpr char kErr[] = "ERR";
inline constexpr char kPong[] = "pong";
inline constexpr char kExiting[] = "exiting";
inline constexpr char kClosed[] = "closed";
inline constexpr char kPolicy[] = "policy";
inline constexpr char kHold[] = "hold";
}  // namespace word

namespace code {
inline constexpr char kUnknownCommand[] = "unknown_command";
inline constexpr char kBadArguments[] = "bad_arguments";
inline constexpr char kBusy[] = "busy";
inline constexpr char kTunFailed[] = "tun_failed";
}  // namespace code

// Every byte outside A-Z a-z 0-9 - . _ ~ / : = , as %XX (upper-case hex).
std::string percentEncode(std::string_view text);
// The exact inverse: nothing for a cut or non-hex escape, or a byte that needed encoding.
std::optional<std::string> percentDecode(std::string_view text);
// For reading answers: whatever is not a whole escape stays as it was written.
std::string percentDecodeLoose(std::string_view text);

// "key=value", as tun.open's arguments are written before encoding.
std::string argument(std::string_view key, std::string_view value);
const char* onOff(bool on);

// `<token> <command> [<argument> ...]`, each field percent-encoded, single spaces between them.
// An empty field cannot be written: the line would not parse.
struct Request {
  std::string token;
  std::string command;
  std::vector<std::string> arguments;
  bool operator==(const Request&) const = default;
};

// Nothing when the line is not exactly a request (one CR at its end is allowed). Strict: the
// helper runs as root and parses whatever a local program sends.
std::optional<Request> parseRequest(std::string_view line);
std::string formatRequest(const Request& request);

// `OK [<word> ...] [<key>=<value> ...]` or `ERR <code> [<text>]`. Words, values and the text are
// percent-encoded; keys and the code are names from above and written as they are.
struct Reply {
  bool ok = true;
  std::vector<std::string> words;
  std::vector<std::pair<std::string, std::string>> fields;  // in the order written
  std::string code;
  std::string text;

  // The value of the last field named `key`.
  std::optional<std::string> field(std::string_view key) const;
  bool operator==(const Reply&) const = default;
};

Reply errorReply(std::string code, std::string text = {});
std::string formatReply(const Reply& reply);
// Lenient, as a client reads its trusted helper: runs of spaces count as one, one CR at the end
// is dropped, OK's words without '=' are words, escapes are decoded loosely. Nothing when the
// line is neither OK nor ERR with a code.
std::optional<Reply> parseReply(std::string_view line);

}  // namespace orvik::proto
