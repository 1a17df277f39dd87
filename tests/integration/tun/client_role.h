#pragma once

// The client side of a tunnel run. The program re-executes itself under
// `ip netns exec <client>` with one of the role arguments below, so that the real core (through
// DesktopVpnEngine) and the helper it starts run with the client's network and with
// /etc/netns/<client>/resolv.conf over /etc/resolv.conf:
//   --tun-client <workdir> <client namespace> [keep-limit]
//                                               the process holding the core; one command per
//                                               line on standard input, one answer line "@@ ..."
//                                               on standard output. It raises its open-file
//                                               limit as the application's start does, unless
//                                               told to keep it
//   --tun-resolve <name>                        getaddrinfo through the system resolver
//   --tun-probe, --tun-probe-stream             probes as an unprivileged user (leak_probe.h)
// The first thing the core-holding role does is refuse to run unless /etc/resolv.conf in its
// mount namespace is the namespace's own file: the helper rewrites it.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "tun_kit.h"

namespace velmora::tuntest {

// Runs a role when argv asks for one and answers its exit status; -1 when it does not.
int runRoleIfAsked(int argc, char** argv);

// The engine's settings in the client: the world's DNS server as "remote-dns-address", the
// core's connection test on the target's probe port.
inline constexpr const char* kRemoteDns = "udp://198.51.100.53";

// Parent side of --tun-client.
class ClientProcess {
 public:
  ClientProcess(const Namespaces& ns, const std::string& workDir, bool raiseLimit = true);
  ~ClientProcess();
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  // Sends one command and answers the reply line (without "@@ "), or "timeout" / "ended".
  //   service <origin> <CA file> <app key> <api secret>
  //                          -> "service" (first, before any other command: the build's API
  //                             origin, and so the engine's service endpoint)
  //   connect <config file> [kill-switch=off] [lan=off]  -> "connected" | "failed <why>"
  //   switch <config file>   -> as the line switch: disconnect, then connect
  //   fetch-nodes <config file>
  //                          -> "nodes <count>": the automatic selection's nodes from the service
  //                             (signed in as a guest), written as the configuration to connect
  //   lan on|off             -> "lan on|off": "Allow local network" changed while connected
  //   disconnect             -> "disconnected" | "failed <why>"
  //   guard                  -> "guard unknown|idle|open|blocked" (the engine asks the helper)
  //   unblock                -> "unblocked" | "failed <why>" (the connection screen's "Unblock")
  //   state                  -> "state phase=<phase>,error=<key or ->": the engine's last state
  //   wait-state phase=<p>,error=<e> <ms>
  //                          -> "state …" once the engine's state is that, or at the time limit
  //   exit-helper            -> "exited" | "failed"
  std::string request(const std::string& command, std::chrono::milliseconds limit);
  pid_t pid() const { return pid_; }
  // SIGKILL, as when the application dies; reaped.
  void kill();
  std::string log() const;

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffered_, logPath_;
};

// Addresses getaddrinfo gives for name inside the client; empty with `error` set on failure.
std::vector<std::string> resolveInClient(const Namespaces& ns, const std::string& name,
                                         std::string* error);

// One request to the helper's control port in the client, with the token from workDir; the
// answer line, or "" when none came.
std::string helperRequest(const Namespaces& ns, const std::string& workDir,
                          const std::string& command);

}  // namespace velmora::tuntest
