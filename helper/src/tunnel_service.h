// The system-wide tunnel: tun.open / tun.status / tun.close, the descriptor handover on an
// abstract Unix socket, and the kill switch when the client's socket drops.
#pragma once

#include <sys/types.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "journal.h"
#include "netlink.h"
#include "tun_request.h"

namespace orvik {

class HelperLog;

class TunnelService {
 public:
  // `peerUid`: the user the helper was started for; that user and root may take the device.
  TunnelService(asio::io_context& io, HelperLog& log, uid_t peerUid);
  ~TunnelService();

  // Answer lines without their line end.
  std::string open(const std::vector<std::string>& arguments);
  std::string status() const;
  std::string close();
  // Undoes everything; for exit and SIGTERM.
  void shutdown();

  std::chrono::milliseconds handoverLimit{10000};

 private:
  enum class State { Idle, Open, Blocked };

  bool build(const OpenRequest& request, bool replacing, std::size_t oldEntries, OpenResult& result,
             std::string& why);
  bool addRoute(const Route& route, std::string& why);
  bool pointDns(bool ipv6, std::string& why);
  bool listen(std::string& why);
  void waitForPeer();
  void readClient();
  void onClientLine(const std::string& line);
  void onDrop(const std::string& why);
  void undoAll();
  void dropConnections();
  void undo(const JournalEntry& entry);

  asio::io_context& io_;
  HelperLog& log_;
  uid_t peerUid_;
  nl::Socket netlink_;
  Journal journal_;
  State state_ = State::Idle;
  std::string name_;
  std::string socketName_;
  bool killSwitch_ = true;
  int tunFd_ = -1;
  unsigned generation_ = 0;  // callbacks of an earlier tunnel find it changed and do nothing
  std::unique_ptr<asio::posix::stream_descriptor> listener_;
  std::unique_ptr<asio::posix::stream_descriptor> client_;
  asio::steady_timer handoverTimer_;
  std::string clientBuffer_;
};

// At start: undoes what an earlier run left in the journal (it crashed or was killed).
void undoLeftoverJournal(HelperLog& log);

}  // namespace orvik
