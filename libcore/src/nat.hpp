// The tunnel's TCP address-rewriting table: an application's flow (its source and the
// destination it asked for) is given a port on the tunnel's peer address, under which the core's
// local listener sees it. Live entries (a SYN seen, or relaying) are capped; finished ones only
// wait for the last FIN/ACKs and give way when ports run short. Every entry expires.
#pragma once

#include <chrono>
#include <map>
#include <optional>

#include "packet.hpp"

namespace velmora::core {

struct FlowKey {
  IpAddr src;
  uint16_t srcPort = 0;
  IpAddr dst;
  uint16_t dstPort = 0;
  auto operator<=>(const FlowKey&) const = default;
  bool operator==(const FlowKey&) const = default;
};

class NatTable {
 public:
  using Clock = std::chrono::steady_clock;
  struct Timeouts {
    Clock::duration unanswered = std::chrono::seconds(30);  // SYN seen, listener not reached
    Clock::duration open = std::chrono::hours(2) + std::chrono::minutes(5);  // relaying
    Clock::duration closing = std::chrono::seconds(30);  // relay over: the last FIN/ACKs
  };
  enum class State { Unanswered, Open, Closing };
  struct Entry {
    FlowKey key;
    uint16_t port = 0;
    State state = State::Unanswered;
    Clock::time_point expires;
  };

  // Ports are handed out from [firstPort, lastPort]; capacity (live entries) is at most one less
  // than that range.
  NatTable(size_t capacity, Timeouts timeouts, uint16_t firstPort = 10000,
           uint16_t lastPort = 65535);

  // The entry of an application's packet. A SYN without ACK opens one when there is none (or when
  // the one there is closing: the application reuses its port); other packets only find one.
  // Null when there is none or the live entries are at the cap: the caller refuses the flow.
  const Entry* outbound(const FlowKey& key, bool newFlow, Clock::time_point now);
  // The entry behind a packet the listener sends to the peer's port.
  const Entry* inbound(uint16_t port, Clock::time_point now);
  // The listener accepted the flow; and the relay behind it ended.
  void opened(uint16_t port, Clock::time_point now);
  void closed(uint16_t port, Clock::time_point now);
  // The flow was reset or refused: nothing more will pass, so its entry goes now.
  void release(uint16_t port);
  // Drops expired entries; returns how many went.
  size_t expire(Clock::time_point now);
  size_t size() const { return byPort_.size(); }
  size_t live() const { return live_; }
  size_t capacity() const { return capacity_; }

 private:
  Clock::duration timeoutOf(State s) const;
  void erase(std::map<uint16_t, Entry>::iterator it);
  // Out of ports: the finished entry nearest its end makes room.
  void evictClosing();

  size_t capacity_;
  size_t ports_;  // entries of every state together stay below this
  size_t live_ = 0;
  Clock::time_point lastExpired_{};
  Timeouts timeouts_;
  uint16_t firstPort_, lastPort_, next_;
  std::map<uint16_t, Entry> byPort_;
  std::map<FlowKey, uint16_t> byFlow_;
};

}  // namespace velmora::core
