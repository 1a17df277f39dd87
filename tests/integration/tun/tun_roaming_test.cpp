// Roaming: the uplink moves to a second link, the gateway moves on the same link, the link flaps,
// the first link loses its carrier, no link is left for a while. In each, requests through the
// tunnel come back by themselves within 5 s, the engine says "connected" again, nothing leaves
// outside the tunnel, and the core's own connections to its node never enter the tunnel.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client_role.h"
#include "tun_fixture.h"
#include "tun_kit.h"

namespace velmora::tuntest {
namespace {

using namespace std::chrono_literals;

// The second link: its own veth pair and subnet, the world's end as its router.
constexpr const char* kSecondClient = "203.0.113.130";
constexpr const char* kSecondRouter = "203.0.113.129";
// A second router on the first link; the first one's frames go to an address nobody has, as
// when it is gone.
constexpr const char* kOtherRouter = "192.0.2.3";
constexpr const char* kNobodysMac = "02:00:00:00:00:01";

// Packets on the client's tunnel device towards the node: the core's own node traffic looping
// into its tunnel, which must never happen.
class TunWatch {
 public:
  TunWatch(int clientFd, const std::string& device) {
    fd_ = socketIn(clientFd, AF_PACKET, SOCK_DGRAM);
    if (fd_ < 0) return;
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    int index = 0;
    // The index is the client's; asking in its namespace through the socket itself.
    ifreq ifr{};
    device.copy(ifr.ifr_name, IFNAMSIZ - 1);
    if (::ioctl(fd_, SIOCGIFINDEX, &ifr) == 0) index = ifr.ifr_ifindex;
    at.sll_ifindex = index;
    if (index == 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::inet_pton(AF_INET, kNodeV4, &node_);
    worker_ = std::thread([this] {
      unsigned char buf[2048];
      while (!stopping_) {
        const auto n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < static_cast<ssize_t>(sizeof(iphdr))) continue;
        iphdr h{};
        std::memcpy(&h, buf, sizeof h);
        if (h.version != 4 || h.daddr != node_.s_addr) continue;
        ++towardsNode_;
        const size_t header = h.ihl * 4u;
        std::uint16_t ports[2] = {};
        if (static_cast<size_t>(n) >= header + 4) std::memcpy(ports, buf + header, 4);
        std::lock_guard lock(mutex_);
        seen_ += " proto " + std::to_string(h.protocol) + " " + std::to_string(ntohs(ports[0])) +
                 "->" + std::to_string(ntohs(ports[1]));
      }
    });
  }
  ~TunWatch() {
    stopping_ = true;
    if (worker_.joinable()) worker_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  size_t towardsNode() const { return towardsNode_.load(); }
  std::string seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  int fd_ = -1;
  in_addr node_{};
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> towardsNode_{0};
  mutable std::mutex mutex_;
  std::string seen_;
  std::thread worker_;
};

class Roaming : public TunnelTest {
 protected:
  std::string clientVeth() const { return world->ns.clientVeth(); }
  void inClient(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    run(world->ns.inClient(argv));
  }
  void inWorld(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    run(world->ns.inWorld(argv));
  }
  // The client's first link as the world was built with, whatever a case changed.
  void restore() {
    second_.reset();
    inClient({"link", "del", "vr2c"});
    inClient({"neigh", "del", kWorldV4, "dev", clientVeth()});
    inWorld({"addr", "del", std::string(kOtherRouter) + "/24", "dev", world->ns.worldVeth()});
    inClient({"link", "set", clientVeth(), "up"});
    inWorld({"link", "set", world->ns.worldVeth(), "up"});
    inWorld({"-6", "addr", "add", std::string(kWorldV6) + "/64", "dev", world->ns.worldVeth(),
             "nodad"});
    // A link going down takes its IPv6 addresses with it.
    inClient({"-6", "addr", "add", std::string(kClientV6) + "/64", "dev", clientVeth(), "nodad"});
    inClient({"route", "replace", "default", "via", kWorldV4, "dev", clientVeth()});
    inClient({"-6", "route", "replace", "default", "via", kWorldV6, "dev", clientVeth()});
  }
  // Requests through the tunnel until one succeeds; how long that took.
  std::chrono::milliseconds untilRequestsWork(std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < limit) {
      const HttpResult r = httpGet(clientFd(), kTargetV4, kTargetPort, "/bytes/1000", 1s);
      if (r.error.empty() && r.status == 200) break;
      std::this_thread::sleep_for(50ms);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  }
  // A second link with a default route of a higher metric than the first's, watched.
  void addSecondLink() {
    const std::string world2 = "vr2w";
    inClient({"link", "add", "vr2c", "type", "veth", "peer", "name", world2, "netns",
              world->ns.world()});
    inWorld({"addr", "add", std::string(kSecondRouter) + "/25", "dev", world2});
    inWorld({"link", "set", world2, "up"});
    second_ = std::make_unique<PacketWatch>(world->ns.worldFd(), world2, "vr2c");
    inClient({"addr", "add", std::string(kSecondClient) + "/25", "dev", "vr2c"});
    inClient({"link", "set", "vr2c", "up"});
    inClient({"route", "add", "default", "via", kSecondRouter, "metric", "100"});
  }
  // What leaves by the second link, once there is one.
  std::unique_ptr<PacketWatch> second_;
};

TEST_F(Roaming, RequestsResumeByThemselvesAndNothingLeaksOrLoops) {
  struct Case {
    const char* name;
    std::function<void(ClientProcess&)> change;
  };
  const Case cases[] = {
      {"the uplink moves to a second link",
       [&](ClientProcess&) {
         addSecondLink();
         inClient({"link", "set", clientVeth(), "down"});
       }},
      {"the gateway moves on the same link",
       [&](ClientProcess&) {
         inWorld({"addr", "add", std::string(kOtherRouter) + "/24", "dev", world->ns.worldVeth()});
         inClient({"neigh", "replace", kWorldV4, "lladdr", kNobodysMac, "dev", clientVeth(), "nud",
                   "permanent"});
         inClient({"route", "replace", "default", "via", kOtherRouter, "dev", clientVeth()});
       }},
      {"the link flaps for 5 s",
       [&](ClientProcess&) {
         inClient({"link", "set", clientVeth(), "down"});
         std::this_thread::sleep_for(5s);
         inClient({"link", "set", clientVeth(), "up"});
         inClient({"route", "replace", "default", "via", kWorldV4, "dev", clientVeth()});
       }},
      // The cable is pulled: the client's link stays up, and its routes with it.
      {"the first link loses its carrier",
       [&](ClientProcess&) {
         addSecondLink();
         inWorld({"link", "set", world->ns.worldVeth(), "down"});
       }},
      {"no link is left, then one comes back",
       [&](ClientProcess& client) {
         addSecondLink();
         inClient({"link", "set", clientVeth(), "down"});
         inClient({"link", "set", "vr2c", "down"});
         EXPECT_EQ(client.request("wait-state phase=connecting,error=waitingForNetwork 10000", 15s),
                   "state phase=connecting,error=waitingForNetwork");
         for (int i = 0; i < 3; ++i) {
           EXPECT_NE(httpGet(clientFd(), kTargetV4, kTargetPort, "/bytes/1000", 1s).status, 200);
         }
         inClient({"link", "set", "vr2c", "up"});
         inClient({"route", "add", "default", "via", kSecondRouter, "metric", "100"});
       }},
  };
  const auto& kind = nodeKinds().front().name;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientProcess client(world->ns, work_);
    ASSERT_EQ(client.request("connect " + configFor(kind), 150s), "connected")
        << diagnostics(client);
    TunWatch tun(clientFd(), helperField("name"));
    ASSERT_TRUE(tun.ok());
    ASSERT_EQ(httpGet(clientFd(), kTargetV4, kTargetPort, "/bytes/1000", 10s).status, 200);
    const Marks before = marks();

    c.change(client);
    const auto took = untilRequestsWork(15s);
    EXPECT_LE(took, 5s) << diagnostics(client);
    EXPECT_EQ(client.request("wait-state phase=connected,error=- 5000", 10s),
              "state phase=connected,error=-");
    for (int i = 0; i < 3; ++i) {
      const HttpResult r = httpGet(clientFd(), kTargetV4, kTargetPort, "/bytes/20000", 10s);
      EXPECT_EQ(r.error, "");
      EXPECT_TRUE(bodyIntact(r.body, 20000));
    }
    // Everything the target saw came from the node; nothing went to it or to DNS by itself.
    for (const auto& r : requestsSince(before)) EXPECT_EQ(r.source, kNodeV4);
    if (second_) {
      EXPECT_EQ(second_->towards(kTargetV4), 0u);
      EXPECT_EQ(second_->towards(kDnsV4), 0u);
    }
    EXPECT_EQ(tun.towardsNode(), 0u)
        << "the core's node traffic entered its own tunnel:" << tun.seen();
    EXPECT_EQ(client.request("disconnect", 30s), "disconnected");
    restore();
    ASSERT_TRUE(world->watch.sync(clientFd()));
    expectNothingWentAround(before);
  }
}

}  // namespace
}  // namespace velmora::tuntest
