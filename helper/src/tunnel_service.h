// The system-wide tunnel: tun.open / tun.status / tun.policy / tun.close, the descriptor handover
// on an abstract Unix socket with its protect channel, the firewall in every state, and the kill
// switch when the client's socket drops.
#pragma once

#include <sys/types.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "firewall.h"
#include "journal.h"
#include "netlink.h"
#include "open_request.h"
#include "resolv_watch.h"
#include "uplink_watch.h"

namespace orvik {

class HelperLog;

class TunnelService {
 public:
  // `peerUid`: the user the helper was started for; that user and root may take the device.
  TunnelService(asio::io_context& io, HelperLog& log, uid_t peerUid);
  ~TunnelService();

  // At start: what an earlier run left in the journal (it crashed or was killed). With the kill
  // switch on, the block is kept (state blocked, recovered); otherwise everything is undone.
  void recover();

  // Answer lines without their line end.
  std::string open(const std::vector<std::string>& arguments);
  std::string status();
  std::string policy(const std::vector<std::string>& arguments);
  // The client is about to close the tunnel only to open another (a line or mode switch): with
  // the kill switch on, that close keeps the block instead of undoing it, so nothing leaves
  // outside a tunnel between the two.
  std::string hold();
  std::string close();
  // Undoes everything; for exit and SIGTERM.
  void shutdown();

  std::chrono::milliseconds handoverLimit{10000};
  // A burst of network notifications (a link going down takes its addresses and routes with it)
  // is followed once, this long after its last message.
  std::chrono::milliseconds uplinkSettle{200};

 private:
  enum class State { Idle, Open, Blocked };

  bool build(const OpenRequest& request, bool replacing, std::size_t oldEntries, OpenResult& result,
             std::string& why);
  std::vector<Route> lookupServiceRoutes();
  bool addRoute(const Route& route, std::string& why);
  bool addBlockRoutes(std::string& why);
  void addServiceRoutes();
  bool pointDns(bool ipv6, std::string& why);
  bool applyFirewall(fw::Mode mode, std::string& why);
  PolicyRecord policyRecord() const;
  bool listen(std::string& why);
  void waitForPeer();
  void readClient();
  void serveProtect();
  void onClientLine(const std::string& line);
  void onDrop(const std::string& why);
  void block();
  void startWatch();
  void stopWatch();
  void waitForWatch();
  void checkResolvConf();
  void startUplinkWatch();
  void stopUplinkWatch();
  void waitForUplink();
  void followUplink();
  bool saveResolvConf(const std::string& content);
  void undoAll();
  void sweep();
  void dropConnections();
  void undo(const JournalEntry& entry);
  bool journalHas(JournalEntry::Kind kind) const;

  asio::io_context& io_;
  HelperLog& log_;
  uid_t peerUid_;
  nl::Socket netlink_;
  fw::Firewall firewall_;
  Journal journal_;
  State state_ = State::Idle;
  std::string name_;
  std::string socketName_;
  bool killSwitch_ = true;
  bool allowLan_ = true;  // kept from one tunnel to the next
  bool ipv6_ = true;
  bool recovered_ = false;
  bool holdOnClose_ = false;  // tun.hold: the next close keeps the block
  std::vector<fw::Endpoint> nodes_;
  std::vector<fw::Endpoint> service_;
  std::string uplink4_ = "-";
  std::string uplink6_ = "-";
  int tunFd_ = -1;
  unsigned generation_ = 0;  // callbacks of an earlier tunnel find it changed and do nothing
  std::unique_ptr<asio::posix::stream_descriptor> listener_;
  std::unique_ptr<asio::posix::stream_descriptor> client_;
  std::unique_ptr<asio::posix::stream_descriptor> protect_;
  asio::steady_timer handoverTimer_;
  std::string clientBuffer_;
  ResolvConfWatch resolvWatch_;
  std::unique_ptr<asio::posix::stream_descriptor> resolvWait_;
  unsigned watchGeneration_ = 0;
  // The addresses that get a route around the tunnel (the service's too while blocked), kept so
  // they are pinned again when the way out moves.
  std::vector<IpAddress> pinned_;
  std::vector<fw::Subnet> uplinkNets_;  // what the table in force lets out to
  nl::UplinkWatch uplinkWatch_;
  std::unique_ptr<asio::posix::stream_descriptor> uplinkWait_;
  asio::steady_timer uplinkTimer_;
  unsigned uplinkGeneration_ = 0;
};

}  // namespace orvik
