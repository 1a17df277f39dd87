// One running core: the mixed inbound on loopback, routing, the "select" and "auto" groups and
// their delay tests, and the traffic counters.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "outbound.hpp"
#include "router.hpp"
#include "udp.hpp"

namespace velmora::core {

struct Counters {
  std::atomic<uint64_t> uplink{0};
  std::atomic<uint64_t> downlink{0};
  std::atomic<int64_t> connectionsIn{0};
  std::atomic<int64_t> connectionsOut{0};
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(asio::io_context& io, CoreOptions options, std::vector<NodeConfig> nodes,
       const GeoIpDatabase* geoV4, const GeoIpDatabase* geoV6, std::function<void()> groupsChanged);
  ~Core();

  // Binds the inbound and starts serving; empty on success, else the error text.
  std::string start();
  void stop();
  bool running() const { return running_; }

  nlohmann::ordered_json groups() const;
  std::string select(const std::string& group, const std::string& outbound);
  // Tests the members of a group (or one node); completes when every test has finished.
  awaitable<std::string> urlTest(const std::string& group);
  const Counters& counters() const { return counters_; }
  uint16_t port() const { return boundPort_; }

 private:
  struct SessionHandle {
    Stream* client = nullptr;
    Stream* remote = nullptr;
  };

  awaitable<void> acceptLoop();
  awaitable<void> session(tcp::socket socket);
  // A UDP ASSOCIATE request answers with a bound association in udp and no stream.
  awaitable<std::unique_ptr<Stream>> socksHandshake(PlainStream& client,
                                                    const asio::ip::address& peer,
                                                    std::shared_ptr<UdpAssociation>& udp);
  // Relays the association's datagrams for as long as the control connection stays open.
  awaitable<void> holdAssociation(PlainStream& client, std::shared_ptr<UdpAssociation> udp);
  UdpEnvironment udpEnvironment();
  awaitable<std::unique_ptr<Stream>> httpHandshake(PlainStream& client);
  awaitable<std::unique_ptr<Stream>> dialRoute(const Target& target, Route route);
  awaitable<void> periodicTests();
  awaitable<void> testNodes(std::vector<size_t> which);
  awaitable<uint16_t> measure(size_t index);
  const NodeConfig* selectedNode() const;
  void pickAuto();

  asio::io_context& io_;
  CoreOptions options_;
  std::vector<NodeConfig> nodes_;
  std::vector<uint16_t> delays_;  // per node, 0 = none
  size_t autoIndex_ = 0;
  std::string selectChoice_ = "auto";
  std::optional<HttpUrl> testUrl_;
  Router router_;
  std::function<void()> groupsChanged_;
  std::unique_ptr<asio::ssl::context> tls_;
  tcp::acceptor acceptor_;
  asio::steady_timer testTimer_;
  std::list<SessionHandle*> sessions_;
  Counters counters_;
  uint16_t boundPort_ = 0;
  bool running_ = false;
};

}  // namespace velmora::core
