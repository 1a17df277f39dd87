// DNS messages the tunnel's resolver handles: the one question of a query, the addresses of an
// answer, empty answers built from a query, and the memory of which name an address came from.
// Messages are untrusted: every length and every compression pointer is checked.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "packet.hpp"

namespace velmora::core {

constexpr uint16_t kDnsTypeA = 1;
constexpr uint16_t kDnsTypeAAAA = 28;
constexpr uint8_t kDnsNoError = 0;
constexpr uint8_t kDnsServFail = 2;
constexpr uint8_t kDnsNxDomain = 3;
constexpr uint8_t kDnsRefused = 5;

struct DnsQuestion {
  uint16_t id = 0;
  std::string name;  // lower case, without the final dot; "" for the root
  uint16_t type = 0;
  uint16_t klass = 0;
  size_t end = 0;  // where the question ends in the message
};

// A standard query (QR 0, opcode 0) with exactly one question; nullopt otherwise.
std::optional<DnsQuestion> parseDnsQuery(std::span<const uint8_t> message);

struct DnsResponse {
  uint16_t id = 0;
  uint8_t rcode = 0;
  std::string name;  // the question's
  uint16_t type = 0;
  std::vector<IpAddr> addresses;  // A and AAAA records of the answer section
  size_t questionEnd = 0;         // where the question ends in the message
};

// A response (QR 1) with one question; records that cannot be read end the answer list early,
// a malformed header or question gives nullopt.
std::optional<DnsResponse> parseDnsResponse(std::span<const uint8_t> message);

// The answer to query (as parsed into q) with no records and the given code: header and question
// copied, any further sections dropped.
Bytes buildDnsEmptyAnswer(std::span<const uint8_t> query, const DnsQuestion& q, uint8_t rcode);

// The answer cut to its header and question, with TC set: the client asks again over TCP.
Bytes truncatedDnsAnswer(std::span<const uint8_t> answer, const DnsResponse& r);

inline void setDnsId(std::span<uint8_t> message, uint16_t id) {
  if (message.size() < 2) return;
  message[0] = static_cast<uint8_t>(id >> 8);
  message[1] = static_cast<uint8_t>(id & 0xFF);
}

// Which name the core's resolver last answered with an address, for at most capacity addresses;
// the least recently used goes first.
class NameMemory {
 public:
  explicit NameMemory(size_t capacity) : capacity_(capacity) {}
  void remember(const IpAddr& address, const std::string& name);
  std::optional<std::string> nameOf(const IpAddr& address);
  size_t size() const { return entries_.size(); }

 private:
  using Order = std::list<IpAddr>;
  struct Item {
    std::string name;
    Order::iterator place;
  };
  size_t capacity_;
  Order order_;  // most recent first
  std::map<IpAddr, Item> entries_;
};

}  // namespace velmora::core
