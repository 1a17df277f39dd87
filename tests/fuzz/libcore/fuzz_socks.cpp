// libFuzzer target: the SOCKS5 greeting, request and UDP header parsers on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "inbound_parsers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::core;
  std::span<const uint8_t> in(data, size);
  auto g = parseSocksGreeting(in);
  if (g.status == ParseStatus::Done && g.consumed > size) __builtin_trap();
  auto r = parseSocksRequest(in);
  if (r.status == ParseStatus::Done && (r.consumed > size || r.target.host.empty())) {
    __builtin_trap();
  }
  auto u = parseSocksUdpHeader(in);
  if (u.status == ParseStatus::Done && u.headerSize > size) __builtin_trap();
  return 0;
}
