// velmora_tun_drive: the system-wide tunnel shown step by step, for `scripts/run --headless`. It
// builds a "client" and a "world" namespace of its own (nodes, a page, a DNS server in "world"),
// connects the real helper and core there through DesktopVpnEngine, and prints one line per
// step. Exit status 0 only when every step passed. Needs root; the host's network is never
// touched.
//
//   velmora_tun_drive [--keep]    (--keep: leave the work files even when every step passed)

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "client_role.h"
#include "loopback_kit.h"
#include "tun_kit.h"

namespace {

using namespace velmora::tuntest;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

const std::string kHelper = std::string(VELMORA_HELPER_DIR) + "/OrvikCli";
// Used for the whole run: configFor() connects through this kind of node and the fetch step reads
// the same kind's access log, so the two have to agree.
constexpr const char* kKind = "shadowsocks";

// Runs one step and prints its verdict after its name. The body returns the failure text, with an
// empty string meaning success, and fills in the detail that is printed only then. A
// std::exception from the body becomes the failure text, so a setup that throws still reaches the
// cleanup in main().
bool step(const char* name, const std::function<std::string(std::string&)>& body) {
  std::printf("step: %s … ", name);
  std::fflush(stdout);
  std::string detail;
  std::string failure;
  try {
    failure = body(detail);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure.empty()) {
    std::printf("ok: %s\n", detail.c_str());
  } else {
    std::printf("FAILED: %s\n", failure.c_str());
  }
  std::fflush(stdout);
  return failure.empty();
}

// The selector's only member is "orvik-1", so the node's outbound has to carry that tag. The
// document goes to a file because the client's connect request takes a path, and a JSON parse
// error thrown here is reported by the step that calls this.
std::string configFor(const Nodes& nodes, const std::string& dir) {
  const Json config = {
      {"outbounds",
       Json::array(
           {Json{{"tag", "select"}, {"type", "selector"}, {"outbounds", Json::array({"orvik-1"})}},
            Json::parse(nodes.outboundJson(kKind))})},
      {"route", Json{{"rules", Json::array()}}}};
  const std::string path = dir + "/config.json";
  velmora::testkit::writeFile(path, config.dump());
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Comes before the root check and the setup: a process started for a role must do that role
  // alone and exit with its status, not build namespaces of its own. A negative value means that
  // no role was asked for.
  const int role = runRoleIfAsked(argc, argv);
  if (role >= 0) return role;
  const bool keep = argc > 1 && std::string(argv[1]) == "--keep";
  if (::geteuid() != 0) {
    std::fprintf(stderr, "velmora_tun_drive: needs root (namespaces, the helper, its routes)\n");
    return 2;
  }
  // Cleared before the first child process starts, since children inherit the environment and a
  // leftover proxy could carry the page instead of the tunnel.
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                           "ALL_PROXY", "ORVIKCLI_CONTROL_PORT"})
    ::unsetenv(name);

  const std::string dir = velmora::testkit::makeTempDir("velmora-tun-drive");
  bool passed = true;
  {
    // The inner block ends the servers and namespaces before the work files are removed below.
    // These pointers are destroyed in reverse order of declaration, so the namespaces outlast the
    // servers and the watch built on them.
    std::unique_ptr<Namespaces> ns;
    std::unique_ptr<Nodes> nodes;
    std::unique_ptr<HttpTarget> page;
    std::unique_ptr<DnsServer> dns;
    std::unique_ptr<PacketWatch> watch;
    NetworkState before;
    passed = step("namespaces \"client\" and \"world\", nodes, page and DNS server", [&](auto& d) {
      ns = std::make_unique<Namespaces>("vdrv");
      nodes = std::make_unique<Nodes>(*ns, dir);
      page = std::make_unique<HttpTarget>(ns->worldFd());
      dns = std::make_unique<DnsServer>(ns->worldFd());
      watch = std::make_unique<PacketWatch>(ns->worldFd(), ns->worldVeth(), ns->clientVeth());
      ::setenv("SSL_CERT_FILE", nodes->caFile().c_str(), 1);
      // Taken before the client first runs, so the last step has the untouched state to compare
      // with.
      before = captureNetworkState(*ns);
      d = "client " + ns->client() + " (" + kClientV4 + "), world " + ns->world() +
          "; page http://" + kTargetV4 + "/, nodes on " + kNodeV4;
      return std::string();
    });
    const std::string work = dir + "/client";
    std::filesystem::create_directories(work);
    std::unique_ptr<ClientProcess> client;
    if (passed) {
      passed = step(
          "connect through the real helper and core (no proxy settings anywhere)", [&](auto& d) {
            client = std::make_unique<ClientProcess>(*ns, work);
            const std::string answer = client->request("connect " + configFor(*nodes, dir), 150s);
            if (answer != "connected") return answer + "\n" + client->log();
            d = "connected; " + helperRequest(*ns, work, "tun.status");
            return std::string();
          });
    }
    if (passed) {
      passed =
          step("a page fetched with no proxy settings, and the node that carried it", [&](auto& d) {
            const std::string destination =
                std::string(kTargetV4) + ":" + std::to_string(kTargetPort);
            // Both totals are read before the request, so the checks can ask for exactly one more:
            // with 0 log lines and 0 requests here, one GET has to leave 1 and 1.
            const size_t nodeLines = nodes->accepted(kKind, destination).size();
            const size_t seen = page->targetRequests().size();
            const HttpResult r =
                httpGet(ns->clientFd(), kTargetV4, kTargetPort, "/bytes/100000", 20s);
            if (r.status != 200 || !bodyIntact(r.body, 100000))
              return "GET failed: " + (r.error.empty() ? "damaged body" : r.error);
            const auto requests = page->targetRequests();
            if (requests.size() != seen + 1) return std::string("the page saw nothing");
            if (requests.back().source != kNodeV4)
              return "the page saw " + requests.back().source + ", not the node";
            // The log line may be written after the answer has arrived, so it is waited for
            // instead of read once.
            if (!eventually(
                    [&] { return nodes->accepted(kKind, destination).size() == nodeLines + 1; },
                    5s))
              return std::string("the node's access log does not have it");
            d = std::string("GET http://") + kTargetV4 +
                "/bytes/100000 -> 200, intact; the page saw " + requests.back().source +
                "; carried by the " + kKind +
                " node (its access log: " + nodes->accepted(kKind, destination).back() + ")";
            return std::string();
          });
    }
    if (passed) {
      passed =
          step("the kill switch holds after the process holding the core is killed", [&](auto& d) {
            client->kill();
            // The helper is a separate process and needs time to notice the death, so its state is
            // polled for up to 15 seconds.
            if (!eventually(
                    [&] {
                      return helperRequest(*ns, work, "tun.status").find("state=blocked") !=
                             std::string::npos;
                    },
                    15s))
              return "the helper says " + helperRequest(*ns, work, "tun.status");
            // The watch is synced before each of the two counts, so that a packet sent earlier is
            // not blamed on this request and one of its own is not missed.
            if (!watch->sync(ns->clientFd())) return std::string("packet watch stuck");
            const size_t around = watch->towards(kTargetV4);
            const size_t seen = page->targetRequests().size();
            const HttpResult r = httpGet(ns->clientFd(), kTargetV4, kTargetPort, "/bytes/100", 5s);
            if (r.error.empty()) return std::string("the page answered while blocked");
            if (!watch->sync(ns->clientFd())) return std::string("packet watch stuck");
            // A failed GET is not enough, because a packet may have left and only its answer been
            // lost. The count on the veth and the page's own list both have to be unchanged.
            if (watch->towards(kTargetV4) != around || page->targetRequests().size() != seen)
              return std::string("a packet went around the tunnel");
            d = "helper: " + helperRequest(*ns, work, "tun.status") + "; GET " + r.error +
                "; nothing left the veth towards the page";
            return std::string();
          });
    }
    if (passed) {
      passed = step("tunnel exit restores routes, rules and DNS", [&](auto& d) {
        // The client process is dead by now, so the helper's own command line is used, with the
        // token file in the shared work directory.
        const CommandResult exited =
            run(ns->inClient({kHelper, "-D", work, "tunnel", "exit", "--auth-token-file",
                              work + "/tunnel-auth-token"}));
        if (exited.status != 0) return "tunnel exit: " + exited.output;
        const NetworkState after = captureNetworkState(*ns);
        if (!(after == before))
          return "before:\n" + describe(before) + "after:\n" + describe(after);
        d = "ip route, ip -6 route, ip rule, ip -6 rule and resolv.conf as before the connect";
        return std::string();
      });
    }
    client.reset();
  }
  // The error code overload keeps a failed removal from throwing, so it cannot change the exit
  // status of a passed run.
  std::error_code ec;
  if (passed && !keep) {
    std::filesystem::remove_all(dir, ec);
  } else {
    std::printf("velmora_tun_drive: work files in %s\n", dir.c_str());
  }
  std::printf(passed ? "velmora_tun_drive: every step passed\n" : "velmora_tun_drive: FAILED\n");
  return passed ? 0 : 1;
}
