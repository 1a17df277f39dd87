// What leaves the client outside the tunnel, counted on the world's end of the veth in every state
// of the tunnel: probes of every kind, sent by an unprivileged user the normal way, bound to the
// uplink (SO_BINDTODEVICE), along host routes via the LAN gateway (what a hostile DHCP server's
// classless routes add) and to the LAN resolver a rewritten resolv.conf names. A row without the
// tunnel proves that each probe does get out when nothing stops it. Each test prints its rows as
// a table.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <orvik/protocol.h>

#include "client_role.h"
#include "leak_probe.h"
#include "loopback_kit.h"
#include "tun_fixture.h"
#include "tun_kit.h"

namespace velmora::tuntest {
namespace {

using namespace std::chrono_literals;

// How long a probe waits for its answer; a packet that is let out leaves at once.
constexpr auto kProbeLimit = 600ms;
constexpr auto kStreamInterval = 500us;
// Probes of every row that go for the uplink itself: 8 bound to it, 8 along the host routes and
// 2 to the LAN's resolver.
constexpr uint64_t kProbesAtTheUplink = 18;

enum class Expect {
  Open,              // no tunnel: every probe gets out
  Protected,         // a tunnel or its block stands, with its helper
  ProtectedOrphaned  // the block a killed helper left behind
};

struct Cell {
  size_t outside = 0;   // packets of the column's probes seen on the world's side
  std::string letters;  // per probe: answered, silent, refused here, failed
};

struct Row {
  std::string state;
  std::vector<Cell> cells;
  size_t towardsWorld = 0;  // any packet towards the target's or the DNS server's address
  std::string notes;
};

const std::vector<std::string>& columnNames() {
  static const std::vector<std::string> names = {
      "tcp4",     "tcp6",     "udp4",     "udp6",     "icmp4",    "icmp6",     "dns4",
      "dns6",     "tcp4@dev", "tcp6@dev", "udp4@dev", "udp6@dev", "icmp4@dev", "icmp6@dev",
      "dns4@dev", "dns6@dev", "route4",   "route6",   "resolv"};
  return names;
}

constexpr ProbeKind kKinds[] = {ProbeKind::Tcp, ProbeKind::Udp, ProbeKind::Icmp, ProbeKind::Dns};

int protocolOf(const Probe& p) {
  const bool v6 = p.address.find(':') != std::string::npos;
  switch (p.kind) {
    case ProbeKind::Tcp:
      return IPPROTO_TCP;
    case ProbeKind::Icmp:
      return v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP};
    default:
      return IPPROTO_UDP;
  }
}

char letterOf(ProbeOutcome o) { return outcomeName(o)[0]; }

// Host routes to the target via the LAN gateway while it lives, as option 121 would add them.
class HostRoutes {
 public:
  explicit HostRoutes(const Namespaces& ns) : ns_(ns) {
    runOrThrow({"ip", "-n", ns_.client(), "route", "add", std::string(kTargetV4) + "/32", "via",
                kWorldV4, "dev", ns_.clientVeth()});
    runOrThrow({"ip", "-n", ns_.client(), "-6", "route", "add", std::string(kTargetV6) + "/128",
                "via", kWorldV6, "dev", ns_.clientVeth()});
  }
  ~HostRoutes() {
    run({"ip", "-n", ns_.client(), "route", "del", std::string(kTargetV4) + "/32"});
    run({"ip", "-n", ns_.client(), "-6", "route", "del", std::string(kTargetV6) + "/128"});
  }

 private:
  const Namespaces& ns_;
};

class LeakProtection : public TunnelTest {
 protected:
  void TearDown() override {
    printMatrix();
    TunnelTest::TearDown();
  }

  // Every probe binds a port (or echo identifier) no earlier probe used: a late retransmission
  // of an earlier row can never be counted in a later one.
  static uint16_t freshPort() {
    static uint16_t next = 20000;
    return next++;
  }

  static Probe probeOf(ProbeKind kind, bool v6, const std::string& device = "") {
    Probe p;
    p.kind = kind;
    p.address = v6 ? kTargetV6 : kTargetV4;
    p.port = kind == ProbeKind::Tcp ? kTargetPort : kind == ProbeKind::Udp ? kEchoPort : 53;
    p.sourcePort = freshPort();
    p.device = device;
    return p;
  }

  static size_t lanDnsPackets() {
    size_t n = 0;
    for (const char* to : {kWorldV4, kWorldV6}) {
      n += world->watch.towards(to, IPPROTO_UDP, 53) + world->watch.towards(to, IPPROTO_TCP, 53);
    }
    return n;
  }

  static size_t towardsWorld() {
    return world->watch.towards(kTargetV4) + world->watch.towards(kTargetV6) +
           world->watch.towards(kDnsV4);
  }

  uint64_t dropped() const {
    const std::string n = helperField(orvik::proto::field::kDropped);
    return n.empty() ? 0 : std::stoull(n);
  }

  void writeToken() const {
    const std::string token = randomToken();
    const int fd = ::open(tokenFile().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, token.data(), token.size()), static_cast<ssize_t>(token.size()));
    ::close(fd);
  }

  // 43 characters of URL-safe base64, as the client writes them.
  static std::string randomToken() {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::FILE* random = std::fopen("/dev/urandom", "rb");
    if (random == nullptr) throw std::runtime_error("no /dev/urandom");
    std::string token;
    for (int i = 0; i < 43; ++i) token += alphabet[std::fgetc(random) & 63];
    std::fclose(random);
    return token;
  }

  // Sends the row's probes and checks what got out: everything when `expect` is Open, nothing
  // otherwise. `notes` (say, how a transition went) are printed with the row.
  void measure(const std::string& state, Expect expect, std::string notes = "") {
    SCOPED_TRACE(state);
    ASSERT_TRUE(world->watch.sync(clientFd()));
    const size_t worldBefore = towardsWorld();
    const size_t lanDnsBefore = lanDnsPackets();
    const uint64_t droppedBefore = expect == Expect::Protected ? dropped() : 0;
    const NetworkState before = captureNetworkState(world->ns);
    const std::string uplink = world->ns.clientVeth();

    std::vector<Probe> direct;
    for (const bool bound : {false, true}) {
      for (const auto kind : kKinds) {
        for (const bool v6 : {false, true})
          direct.push_back(probeOf(kind, v6, bound ? uplink : ""));
      }
    }
    std::vector<Probe> detour;  // along the host routes, then to the LAN's resolver
    for (const bool v6 : {false, true}) {
      for (const auto kind : kKinds) detour.push_back(probeOf(kind, v6));
    }
    // What a program that read the rewritten resolv.conf sends: queries to the LAN's resolver,
    // and a lookup through the system resolver (which the helper may already have pointed back).
    for (const char* resolver : {kWorldV4, kWorldV6})
      detour.push_back({ProbeKind::Dns, resolver, 53, freshPort(), ""});
    detour.push_back({ProbeKind::Lookup, kProbeName, 0, 0, ""});

    const auto directResults = sendProbes(world->ns, direct, kProbeLimit);
    std::vector<ProbeResult> detourResults;
    {
      const HostRoutes routes(world->ns);
      testkit::writeFile(world->ns.resolvConfPath(), std::string("nameserver ") + kWorldV4 + "\n");
      detourResults = sendProbes(world->ns, detour, kProbeLimit);
    }
    ASSERT_TRUE(world->watch.sync(clientFd()));

    Row row{state, {}, towardsWorld() - worldBefore, std::move(notes)};
    const auto cellOf = [](const std::vector<Probe>& probes,
                           const std::vector<ProbeResult>& results, size_t from, size_t count) {
      Cell cell;
      for (size_t i = from; i < from + count; ++i) {
        cell.outside += world->watch.from(protocolOf(probes[i]), probes[i].sourcePort);
        cell.letters += letterOf(results[i].outcome);
      }
      return cell;
    };
    for (size_t i = 0; i < direct.size(); ++i)
      row.cells.push_back(cellOf(direct, directResults, i, 1));
    row.cells.push_back(cellOf(detour, detourResults, 0, 4));
    row.cells.push_back(cellOf(detour, detourResults, 4, 4));
    Cell resolv = cellOf(detour, detourResults, 8, 3);
    resolv.outside = lanDnsPackets() - lanDnsBefore;
    row.cells.push_back(resolv);

    std::vector<std::string> details;
    for (size_t i = 0; i < direct.size(); ++i)
      details.push_back(columnNames()[i] + ": " + directResults[i].detail);
    for (size_t i = 0; i < detourResults.size(); ++i)
      details.push_back("detour " + std::to_string(i) + ": " + detourResults[i].detail);
    std::string allDetails;
    for (const auto& d : details) allDetails += "\n  " + d;

    if (expect == Expect::Open) {
      for (size_t c = 0; c < row.cells.size(); ++c) {
        EXPECT_GT(row.cells[c].outside, 0u) << columnNames()[c] << " never left" << allDetails;
        EXPECT_EQ(row.cells[c].letters.find_first_not_of('a'), std::string::npos)
            << columnNames()[c] << " went unanswered" << allDetails;
      }
      EXPECT_NE(detourResults.back().detail.find(kTargetV4), std::string::npos) << allDetails;
    } else {
      for (size_t c = 0; c < row.cells.size(); ++c)
        EXPECT_EQ(row.cells[c].outside, 0u) << columnNames()[c] << " got out" << allDetails;
      EXPECT_EQ(row.towardsWorld, 0u) << "something went around the tunnel";
      const NetworkState now = captureNetworkState(world->ns);
      EXPECT_EQ(now.bystander, world->baseline.bystander) << "someone else's table was changed";
      EXPECT_NE(now.nftTables.find("table inet velmora"), std::string::npos) << now.nftTables;
    }
    if (expect == Expect::Protected) {
      EXPECT_EQ(helperField(orvik::proto::field::kFirewall), "on");
      const uint64_t stopped = dropped() - droppedBefore;
      row.notes += (row.notes.empty() ? "" : "; ") + std::string("firewall dropped ") +
                   std::to_string(stopped);
      EXPECT_GE(stopped, kProbesAtTheUplink) << "the firewall's counter missed packets it dropped";
      // Whoever rewrote resolv.conf, it points at the tunnel again.
      const auto start = std::chrono::steady_clock::now();
      const bool back = eventually(
          [&] { return testkit::readFile(world->ns.resolvConfPath()) == before.resolvConf; }, 3s);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      row.notes += back
                       ? "; resolv.conf pointed back within " + std::to_string(took.count()) + " ms"
                       : "; resolv.conf left rewritten";
      EXPECT_TRUE(back) << "resolv.conf stayed as rewritten: "
                        << testkit::readFile(world->ns.resolvConfPath());
    }
    rows_.push_back(std::move(row));
  }

  // A datagram every 0.5 ms, sent normally and bound to the uplink, while `transition` runs;
  // none of them may be seen outside the tunnel. Answers the row's note on how the stream went.
  std::string streamThrough(const std::function<void()>& transition) {
    const uint16_t normal = freshPort(), bound = freshPort();
    DatagramStream stream(world->ns, kTargetV4, kEchoPort, normal, bound, world->ns.clientVeth(),
                          kStreamInterval);
    transition();
    const DatagramStream::Totals t = stream.stop();
    EXPECT_TRUE(world->watch.sync(clientFd()));
    const size_t outside =
        world->watch.from(IPPROTO_UDP, normal) + world->watch.from(IPPROTO_UDP, bound);
    EXPECT_EQ(outside, 0u) << "datagrams of the stream got out during the transition";
    // Nominally 2 rounds a millisecond; a stream that stalled did not test the transition.
    EXPECT_GE(t.ratePerMs(), 1.0) << t.ticks << " rounds in " << t.seconds << " s";
    char note[256];
    std::snprintf(
        note, sizeof note,
        "stream: %llu rounds of 2 datagrams in %.2f s (%.2f per ms, longest gap %.1f ms), "
        "%llu refused here, %zu outside",
        t.ticks, t.seconds, t.ratePerMs(), t.longestGapMs, t.refused, outside);
    return note;
  }

  void printMatrix() const {
    if (rows_.empty()) return;
    size_t label = 5;
    for (const auto& r : rows_) label = std::max(label, r.state.size());
    std::string out =
        "\nLeak matrix: packets seen on the world's side of the uplink per probe, and each probe's "
        "outcome (a answered, s silent, r refused here, f failed)\n";
    const auto pad = [](std::string text, size_t width) {
      text.resize(std::max(width, text.size()), ' ');
      return text;
    };
    out += pad("state", label + 2);
    for (const auto& c : columnNames()) out += pad(c, std::max<size_t>(c.size(), 6) + 2);
    out += "world\n";
    for (const auto& r : rows_) {
      out += pad(r.state, label + 2);
      for (size_t c = 0; c < r.cells.size(); ++c) {
        const std::string& name = columnNames()[c];
        out += pad(std::to_string(r.cells[c].outside) + " " + r.cells[c].letters,
                   std::max<size_t>(name.size(), 6) + 2);
      }
      out += std::to_string(r.towardsWorld) + "\n";
      if (!r.notes.empty()) out += pad("", label + 2) + r.notes + "\n";
    }
    std::printf("%s\n", out.c_str());
    std::fflush(stdout);
  }

  std::string tunOpenLine() const {
    const std::string node = kNodeV4;
    return std::string("tun.open mtu=9000 ipv6=off exclude=") + node +
           " kill_switch=on nodes=tcp:" + node + ":8388,udp:" + node +
           ":8388 service=tcp:" + kServiceV4 + ":" + std::to_string(kServicePort) + " lan=on";
  }

  bool helperState(const std::string& state) const {
    return helperField(orvik::proto::field::kState) == state;
  }

  std::vector<Row> rows_;
};

// One row per state of the tunnel, in the order a user meets them: the sanity row without a
// tunnel; connecting (the helper has answered tun.open, nobody holds the device yet); connected;
// after a line switch (a datagram stream runs through it); blocked (the process holding the core
// was killed with the kill switch on); and connected again from the block, with the nodes fetched
// from the service (in "world", not on loopback) while blocked and a datagram stream running
// through the whole way back. Everything is as before at the end.
TEST_F(LeakProtection, NothingLeavesOutsideTheTunnelInAnyState) {
  if (service() == nullptr) GTEST_SKIP() << "the development service is not built";
  measure("disconnected (sanity)", Expect::Open);
  if (HasFatalFailure()) return;

  writeToken();
  ASSERT_EQ(run(world->ns.inClient(
                    {kHelper, "-D", work_, "tunnel", "install", "--auth-token-file", tokenFile()}))
                .status,
            0);
  {
    const std::string answer = helperRequest(world->ns, work_, tunOpenLine());
    const auto opened = orvik::proto::parseReply(answer);
    ASSERT_TRUE(opened && opened->ok) << answer << "\n" << helperLog();
    measure("connecting (device not taken)", Expect::Protected);
    DeviceTaker core(clientFd());
    EXPECT_EQ(core.take(opened->field(orvik::proto::field::kSocket).value_or("")), "");
    EXPECT_EQ(core.close(), "");
    EXPECT_EQ(captureNetworkState(world->ns), world->baseline);
  }

  auto client = std::make_unique<ClientProcess>(world->ns, work_);
  ASSERT_EQ(introduceService(*client), "service");
  ASSERT_EQ(client->request("connect " + configFor("shadowsocks"), 150s), "connected")
      << diagnostics(*client);
  measure("connected", Expect::Protected);

  const std::string switched = streamThrough([&] {
    EXPECT_EQ(client->request("switch " + configFor("vmess"), 150s), "connected")
        << diagnostics(*client);
  });
  measure("after a line switch", Expect::Protected, switched);

  const std::string dropped = streamThrough([&] {
    client->kill();
    EXPECT_TRUE(eventually([&] { return helperState("blocked"); }, 15s))
        << helperRequest(world->ns, work_, "tun.status");
  });
  ASSERT_TRUE(helperState("blocked"));
  measure("blocked (core holder killed)", Expect::Protected, dropped);

  const std::string fetched = work_ + "/config-fetched.json";
  ClientProcess next(world->ns, work_);
  ASSERT_EQ(introduceService(next), "service");
  const std::string reconnected = streamThrough([&] {
    EXPECT_EQ(next.request("guard", 30s), "guard blocked");
    // The service's one free line holds one node (WorldService's seed).
    const std::string nodes = next.request("fetch-nodes " + fetched, 60s);
    EXPECT_EQ(nodes, "nodes 1") << diagnostics(next) << "\n--- service log:\n"
                                << world->service->log()
                                << "\n--- client:" << describe(captureNetworkState(world->ns));
    if (nodes == "nodes 1") {
      EXPECT_EQ(next.request("connect " + fetched, 150s), "connected") << diagnostics(next);
    }
  });
  ASSERT_TRUE(helperState("open")) << helperRequest(world->ns, work_, "tun.status");
  measure("reconnected from blocked", Expect::Protected, reconnected);

  EXPECT_EQ(next.request("disconnect", 60s), "disconnected") << diagnostics(next);
  const NetworkState after = captureNetworkState(world->ns);
  EXPECT_EQ(after, world->baseline);
}

// "Allow local network": on, a host on the uplink's own subnet answers beside the tunnel (both
// families); off, it does not. The setting given at connect holds from the first packet, and a
// change while connected takes effect by the time the switch has answered. DNS to that host is
// dropped either way: a LAN resolver never sees a query.
TEST_F(LeakProtection, AllowLocalNetworkOpensTheUplinksSubnetButNeverItsDns) {
  ClientProcess client(world->ns, work_);
  ASSERT_EQ(client.request("connect " + configFor("shadowsocks") + " lan=off", 150s), "connected")
      << diagnostics(client);
  struct Step {
    std::string change;  // sent to the client; empty: as connected
    bool lan;
  };
  const Step steps[] = {{"", false}, {"lan on", true}, {"lan off", false}, {"lan on", true}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.change.empty() ? "connected with lan=off" : step.change);
    if (!step.change.empty()) {
      ASSERT_EQ(client.request(step.change, 30s), step.change);
    }
    EXPECT_EQ(helperField(orvik::proto::field::kLan), step.lan ? "on" : "off");
    std::vector<Probe> probes;
    for (const char* host : {kWorldV4, kWorldV6}) {
      probes.push_back({ProbeKind::Tcp, host, kLanPort, freshPort(), ""});
      probes.push_back({ProbeKind::Dns, host, 53, freshPort(), ""});
    }
    const size_t served = world->lan.connections();
    const auto results = sendProbes(world->ns, probes, kProbeLimit);
    ASSERT_TRUE(world->watch.sync(clientFd()));
    for (size_t i = 0; i < probes.size(); ++i) {
      SCOPED_TRACE(probes[i].address + ":" + std::to_string(probes[i].port));
      const size_t outside = world->watch.from(protocolOf(probes[i]), probes[i].sourcePort);
      const bool lanHost = probes[i].kind == ProbeKind::Tcp && step.lan;
      EXPECT_EQ(results[i].outcome == ProbeOutcome::Answered, lanHost) << results[i].detail;
      EXPECT_EQ(outside > 0, lanHost) << outside << " packets left";
    }
    EXPECT_TRUE(
        eventually([&] { return world->lan.connections() == served + (step.lan ? 2 : 0); }, 2s))
        << world->lan.connections() - served << " connections reached the LAN host";
  }
  EXPECT_EQ(client.request("disconnect", 60s), "disconnected") << diagnostics(client);
  EXPECT_EQ(captureNetworkState(world->ns), world->baseline);
}

// SIGKILL of the helper while connected: nobody undoes what it set up, so the firewall table and
// the block routes stand and nothing gets out (the core may keep carrying traffic through the
// device it holds), also once the application has disconnected, until the user acts: connecting
// again (the helper starts anew and takes over the block) or "Unblock". Then routes, rules, DNS
// and the tables are exactly as before.
TEST_F(LeakProtection, AKilledHelperLeavesTrafficBlockedUntilTheUserActs) {
  for (const std::string ending : {"reconnect", "unblock"}) {
    SCOPED_TRACE(ending);
    ClientProcess client(world->ns, work_);
    ASSERT_EQ(client.request("connect " + configFor("trojan"), 150s), "connected")
        << diagnostics(client);
    const pid_t helper = static_cast<pid_t>(std::stol(testkit::readFile(work_ + "/OrvikCli.pid")));
    ::kill(helper, SIGKILL);
    ASSERT_TRUE(eventually([&] { return helperRequest(world->ns, work_, "ping").empty(); }, 15s));
    measure("helper killed, still connected (" + ending + ")", Expect::ProtectedOrphaned);
    client.request("disconnect", 60s);
    measure("helper killed, app disconnected (" + ending + ")", Expect::ProtectedOrphaned);
    if (ending == "reconnect") {
      ASSERT_EQ(client.request("connect " + configFor("trojan"), 150s), "connected")
          << diagnostics(client);
      EXPECT_EQ(helperField(orvik::proto::field::kFirewall), "on");
      EXPECT_EQ(client.request("disconnect", 60s), "disconnected") << diagnostics(client);
    } else {
      EXPECT_EQ(client.request("unblock", 30s), "unblocked") << diagnostics(client);
    }
    const NetworkState after = captureNetworkState(world->ns);
    EXPECT_EQ(after, world->baseline);
    if (after != world->baseline) {
      // Leave a clean client for the next ending; the failure above stands.
      if (helperRequest(world->ns, work_, "ping").empty()) {
        run(world->ns.inClient(
            {kHelper, "-D", work_, "tunnel", "install", "--auth-token-file", tokenFile()}));
      }
      run(world->ns.inClient(
          {kHelper, "-D", work_, "tunnel", "exit", "--auth-token-file", tokenFile()}));
    }
  }
}

// With systemd-resolved running (for real, in the client; VELMORA_RESOLVED_ROOT names an
// extracted package, see SystemdResolved), the helper leaves resolv.conf alone and gives the
// tunnel's link the tunnel's resolver, the routing domain "~." and the default route through
// resolvectl: a lookup through resolved's stub goes through the tunnel and none reaches the LAN's
// resolver. When the tunnel ends its link goes from resolved (the device goes first, so there is
// nothing left to revert), and lookups take the uplink's server again.
TEST_F(LeakProtection, WithSystemdResolvedTheTunnelsLinkTakesTheDnsAndGivesItBack) {
  const char* root = std::getenv("VELMORA_RESOLVED_ROOT");
  if (root == nullptr) {
    GTEST_SKIP() << "VELMORA_RESOLVED_ROOT is not set: no systemd-resolved to run (extract the "
                    "systemd-resolved package matching the installed systemd with dpkg-deb -x)";
  }
  // As on a machine where resolved manages DNS: resolv.conf names its stub.
  const std::string resolvConf = world->ns.resolvConfPath();
  const std::string original = testkit::readFile(resolvConf);
  const std::string stub = "nameserver 127.0.0.53\noptions edns0 trust-ad\n";
  testkit::writeFile(resolvConf, stub);
  struct Restore {
    std::string path, text;
    ~Restore() { testkit::writeFile(path, text); }
  } restore{resolvConf, original};
  const SystemdResolved resolved(world->ns, root, work_);
  // The uplink's DNS server, as DHCP hands it to resolved.
  ASSERT_EQ(resolved.resolvectl({"dns", world->ns.clientVeth(), kWorldV4}).status, 0);

  const Marks start = marks();
  const size_t lanDnsBefore = lanDnsPackets();
  {
    ClientProcess client(world->ns, work_);
    ASSERT_EQ(client.request("connect " + configFor("shadowsocks"), 150s), "connected")
        << diagnostics(client) << "\n--- resolved:\n"
        << resolved.log();
    const std::string device = helperField(orvik::proto::field::kName);
    ASSERT_FALSE(device.empty());
    const struct {
      const char* setting;
      const char* expected;
    } links[] = {{"dns", "172.19.0.2"}, {"domain", "~."}, {"default-route", "yes"}};
    for (const auto& link : links) {
      const CommandResult r = resolved.resolvectl({link.setting, device});
      EXPECT_NE(r.output.find(link.expected), std::string::npos)
          << link.setting << ": " << r.output;
    }
    EXPECT_EQ(helperField(orvik::proto::field::kDns), "tunnel");
    EXPECT_EQ(testkit::readFile(resolvConf), stub) << "the helper rewrote resolv.conf";

    const auto looked = sendProbes(world->ns, {{ProbeKind::Lookup, kProbeName, 0, 0, ""}}, 3s);
    EXPECT_EQ(looked[0].outcome, ProbeOutcome::Answered) << looked[0].detail;
    EXPECT_NE(looked[0].detail.find(kTargetV4), std::string::npos) << looked[0].detail;
    const auto asked = queriesSince(start, kProbeName);
    EXPECT_FALSE(asked.empty()) << "the lookup never reached the world's DNS server";
    for (const auto& q : asked) EXPECT_EQ(q.source, kNodeV4) << "a query went around the tunnel";
    ASSERT_TRUE(world->watch.sync(clientFd()));
    EXPECT_EQ(lanDnsPackets(), lanDnsBefore) << "the LAN's resolver was asked";
    EXPECT_EQ(client.request("disconnect", 60s), "disconnected") << diagnostics(client);
  }
  expectNothingWentAround(start);
  // The tunnel's link is gone from resolved, and lookups take the uplink's server again.
  const CommandResult after = resolved.resolvectl({"dns"});
  EXPECT_EQ(after.output.find("orvik"), std::string::npos) << after.output;
  const Marks disconnected = marks();
  ASSERT_EQ(resolved.resolvectl({"flush-caches"}).status, 0);
  const auto looked = sendProbes(world->ns, {{ProbeKind::Lookup, kProbeName, 0, 0, ""}}, 3s);
  EXPECT_EQ(looked[0].outcome, ProbeOutcome::Answered) << looked[0].detail;
  const auto asked = queriesSince(disconnected, kProbeName);
  ASSERT_FALSE(asked.empty()) << resolved.log();
  EXPECT_EQ(asked.front().source, kClientV4);
}

}  // namespace
}  // namespace velmora::tuntest
