// libFuzzer target: the tunnel resolver's DNS query and answer parsers and the empty answer built
// from a query, on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "dns.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::core;
  std::span<const uint8_t> in(data, size);
  if (auto q = parseDnsQuery(in)) {
    if (q->end > size || q->name.size() > 253) __builtin_trap();
    Bytes answer = buildDnsEmptyAnswer(in, *q, kDnsNxDomain);
    auto r = parseDnsResponse(answer);
    if (!r || r->name != q->name || r->id != q->id || r->rcode != kDnsNxDomain ||
        !r->addresses.empty()) {
      __builtin_trap();
    }
  }
  if (auto r = parseDnsResponse(in)) {
    // Each address record needs at least 14 bytes of the message.
    if (r->addresses.size() * 14 > size) __builtin_trap();
  }
  return 0;
}
