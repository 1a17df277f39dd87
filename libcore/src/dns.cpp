/*
 * Reads and builds DNS messages in wire format, and remembers which name an address was last given
 * for. Both parsers go through readQuestion and readName, and yield nothing when the header or
 * question is unusable. The offset where the question ends travels with the parsed result, and the
 * two builders use it to cut a reply out of the original message, so they need the same message
 * that was parsed. NameMemory is separate: a map plus a list in order of use.
 */
#include "dns.hpp"

#include <cstring>

#include "address.hpp"

namespace velmora::core {
namespace {

// Big-endian, so the bytes 1 and 0 read as 256; callers check that both bytes exist.
uint16_t read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

constexpr size_t kHeaderSize = 12;
// Bounds the work on pointers that lead back to each other, which would otherwise loop forever.
constexpr int kMaxPointers = 16;

// Reads the name at offset; sets end to the first byte after it where it is stored. Follows at
// most kMaxPointers compression pointers; allowPointers false refuses any.
bool readName(std::span<const uint8_t> m, size_t offset, std::string& name, size_t& end,
              bool allowPointers) {
  name.clear();
  size_t at = offset;
  bool jumped = false;
  int pointers = 0;
  for (;;) {
    if (at >= m.size()) return false;
    const uint8_t len = m[at];
    if ((len & 0xC0) == 0xC0) {
      if (!allowPointers || at + 1 >= m.size() || ++pointers > kMaxPointers) return false;
      // Only the first pointer fixes end, since the stored name stops there: a pointer at offset
      // 40 gives end = 42, wherever it leads.
      if (!jumped) end = at + 2;
      jumped = true;
      at = static_cast<size_t>((len & 0x3F) << 8 | m[at + 1]);
      continue;
    }
    // The other two patterns of the top bits are refused, so a label has at most 63 bytes.
    if ((len & 0xC0) != 0) return false;
    if (len == 0) {
      if (!jumped) end = at + 1;
      return true;
    }
    if (at + 1 + len > m.size()) return false;
    if (!name.empty()) name.push_back('.');
    for (size_t i = 0; i < len; ++i) {
      char c = static_cast<char>(m[at + 1 + i]);
      if (c == '.') return false;  // would read as two labels
      // Lower case makes names that differ only in case compare equal.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      name.push_back(c);
    }
    if (name.size() > 253) return false;
    at += 1 + len;
  }
}

bool readQuestion(std::span<const uint8_t> m, DnsQuestion& q, bool allowPointers) {
  // Exactly one question is accepted. For the label "www" stored at offset 12, the name ends at
  // 17, and type and class bring q.end to 21.
  if (m.size() < kHeaderSize || read16(m.data() + 4) != 1) return false;
  q.id = read16(m.data());
  size_t end = 0;
  if (!readName(m, kHeaderSize, q.name, end, allowPointers)) return false;
  // The root name is empty and skips the host name check.
  if (!q.name.empty() && !validHostName(q.name)) return false;
  if (end + 4 > m.size()) return false;
  q.type = read16(m.data() + end);
  q.klass = read16(m.data() + end + 2);
  q.end = end + 4;
  return true;
}

}  // namespace

std::optional<DnsQuestion> parseDnsQuery(std::span<const uint8_t> message) {
  if (message.size() < kHeaderSize) return std::nullopt;
  const uint8_t flags = message[2];
  if ((flags & 0x80) != 0 || (flags & 0x78) != 0) return std::nullopt;  // a response, or opcode
  DnsQuestion q;
  // Pointers are refused because the question's name comes first, with only the header before it.
  if (!readQuestion(message, q, false)) return std::nullopt;
  return q;
}

std::optional<DnsResponse> parseDnsResponse(std::span<const uint8_t> message) {
  if (message.size() < kHeaderSize || (message[2] & 0x80) == 0) return std::nullopt;
  DnsQuestion q;
  if (!readQuestion(message, q, true)) return std::nullopt;
  DnsResponse r;
  r.id = q.id;
  r.rcode = message[3] & 0x0F;
  r.name = q.name;
  r.type = q.type;
  r.questionEnd = q.end;
  const size_t answers = read16(message.data() + 6);
  size_t at = q.end;
  std::string owner;
  for (size_t i = 0; i < answers; ++i) {
    size_t end = 0;
    // The owner is read only to step over it and is not compared with the question, so addresses
    // listed under an alias's target are collected too. A record that is cut short ends the loop
    // and keeps the addresses found so far.
    if (!readName(message, at, owner, end, true)) break;
    // The fixed part of a record is 10 bytes: type, class, a 4-byte lifetime and the data length
    // at offset 8.
    if (end + 10 > message.size()) break;
    const uint16_t type = read16(message.data() + end);
    const uint16_t klass = read16(message.data() + end + 2);
    const size_t length = read16(message.data() + end + 8);
    const size_t data = end + 10;
    if (data + length > message.size()) break;
    if (klass == 1 && type == kDnsTypeA && length == 4) {
      IpAddr a;
      std::memcpy(a.bytes.data(), message.data() + data, 4);
      r.addresses.push_back(a);
    } else if (klass == 1 && type == kDnsTypeAAAA && length == 16) {
      IpAddr a;
      a.v6 = true;
      std::memcpy(a.bytes.data(), message.data() + data, 16);
      r.addresses.push_back(a);
    }
    at = data + length;
  }
  return r;
}

Bytes buildDnsEmptyAnswer(std::span<const uint8_t> query, const DnsQuestion& q, uint8_t rcode) {
  if (q.end > query.size() || q.end < kHeaderSize) return {};
  Bytes out(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(q.end));
  // A query byte of 0x01 becomes 0x81, and rcode 3 makes the next byte 0x83.
  out[2] = static_cast<uint8_t>(0x80 | (query[2] & 0x01));  // QR, RD as asked
  out[3] = static_cast<uint8_t>(0x80 | (rcode & 0x0F));     // RA
  out[4] = 0;
  out[5] = 1;
  // The answer, authority and additional counts must be zero, because those sections were cut off
  // with the rest of the query.
  std::memset(out.data() + 6, 0, 6);
  return out;
}

Bytes truncatedDnsAnswer(std::span<const uint8_t> answer, const DnsResponse& r) {
  if (r.questionEnd > answer.size() || r.questionEnd < kHeaderSize) return {};
  Bytes out(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(r.questionEnd));
  // Sets the truncation flag, which tells the client to ask again over TCP; the id, rcode and
  // other flags stay as they were.
  out[2] |= 0x02;
  std::memset(out.data() + 6, 0, 6);
  return out;
}

void NameMemory::remember(const IpAddr& address, const std::string& name) {
  if (capacity_ == 0) return;
  auto it = entries_.find(address);
  if (it != entries_.end()) {
    it->second.name = name;
    // splice moves the entry to the front without invalidating the iterator kept in the map.
    order_.splice(order_.begin(), order_, it->second.place);
    return;
  }
  if (entries_.size() >= capacity_) {
    // The map entry goes first, as its key is read from the list's last element.
    entries_.erase(order_.back());
    order_.pop_back();
  }
  order_.push_front(address);
  entries_.emplace(address, Item{name, order_.begin()});
}

// A lookup counts as use: with capacity 2, after storing A and B and looking up A, storing C drops
// B.
std::optional<std::string> NameMemory::nameOf(const IpAddr& address) {
  auto it = entries_.find(address);
  if (it == entries_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second.place);
  return it->second.name;
}

}  // namespace velmora::core
