#include "nat.hpp"

namespace velmora::core {

NatTable::NatTable(size_t capacity, Timeouts timeouts, uint16_t firstPort, uint16_t lastPort)
    : capacity_(std::min<size_t>(capacity, static_cast<size_t>(lastPort - firstPort))),
      ports_(static_cast<size_t>(lastPort - firstPort)),
      timeouts_(timeouts),
      firstPort_(firstPort),
      lastPort_(lastPort),
      next_(firstPort) {}

NatTable::Clock::duration NatTable::timeoutOf(State s) const {
  switch (s) {
    case State::Unanswered:
      return timeouts_.unanswered;
    case State::Open:
      return timeouts_.open;
    case State::Closing:
      return timeouts_.closing;
  }
  return timeouts_.closing;
}

void NatTable::erase(std::map<uint16_t, Entry>::iterator it) {
  if (it->second.state != State::Closing) --live_;
  byFlow_.erase(it->second.key);
  byPort_.erase(it);
}

const NatTable::Entry* NatTable::outbound(const FlowKey& key, bool newFlow, Clock::time_point now) {
  auto known = byFlow_.find(key);
  if (known != byFlow_.end()) {
    auto it = byPort_.find(known->second);
    Entry& e = it->second;
    if (newFlow && e.state == State::Closing) {
      erase(it);
    } else if (now >= e.expires) {
      erase(it);
      if (!newFlow) return nullptr;
    } else {
      e.expires = now + timeoutOf(e.state);
      return &e;
    }
  }
  if (!newFlow) return nullptr;
  // A scan of the whole table at most once a second: a flood of SYNs over the cap must not make
  // every refusal cost one.
  if ((live_ >= capacity_ || byPort_.size() >= ports_) &&
      now - lastExpired_ >= std::chrono::seconds(1)) {
    expire(now);
  }
  if (live_ >= capacity_) return nullptr;
  if (byPort_.size() >= ports_) evictClosing();
  // A free port exists: fewer entries than ports.
  while (byPort_.count(next_) != 0) next_ = next_ >= lastPort_ ? firstPort_ : next_ + 1;
  const uint16_t port = next_;
  next_ = next_ >= lastPort_ ? firstPort_ : next_ + 1;
  Entry& e = byPort_[port];
  e = Entry{key, port, State::Unanswered, now + timeouts_.unanswered};
  byFlow_[key] = port;
  ++live_;
  return &e;
}

const NatTable::Entry* NatTable::inbound(uint16_t port, Clock::time_point now) {
  auto it = byPort_.find(port);
  if (it == byPort_.end()) return nullptr;
  if (now >= it->second.expires) {
    erase(it);
    return nullptr;
  }
  it->second.expires = now + timeoutOf(it->second.state);
  return &it->second;
}

void NatTable::opened(uint16_t port, Clock::time_point now) {
  auto it = byPort_.find(port);
  if (it == byPort_.end()) return;
  if (it->second.state == State::Closing) ++live_;
  it->second.state = State::Open;
  it->second.expires = now + timeouts_.open;
}

void NatTable::closed(uint16_t port, Clock::time_point now) {
  auto it = byPort_.find(port);
  if (it == byPort_.end()) return;
  if (it->second.state != State::Closing) --live_;
  it->second.state = State::Closing;
  it->second.expires = now + timeouts_.closing;
}

void NatTable::release(uint16_t port) {
  auto it = byPort_.find(port);
  if (it != byPort_.end()) erase(it);
}

void NatTable::evictClosing() {
  auto victim = byPort_.end();
  for (auto it = byPort_.begin(); it != byPort_.end(); ++it) {
    if (it->second.state != State::Closing) continue;
    if (victim == byPort_.end() || it->second.expires < victim->second.expires) victim = it;
  }
  // Fewer live entries than ports: with the ports all taken, one of them is closing.
  if (victim != byPort_.end()) erase(victim);
}

size_t NatTable::expire(Clock::time_point now) {
  lastExpired_ = now;
  size_t gone = 0;
  for (auto it = byPort_.begin(); it != byPort_.end();) {
    auto next = std::next(it);
    if (now >= it->second.expires) {
      erase(it);
      ++gone;
    }
    it = next;
  }
  return gone;
}

}  // namespace velmora::core
