// libFuzzer target: the HTTP proxy request parser. A head it accepts must forward without bare
// line breaks, and its target must be a plausible host.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "inbound_parsers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::core;
  auto r = parseHttpRequest({data, size});
  if (r.status != ParseStatus::Done) return 0;
  if (r.consumed > size || r.target.port == 0 || !validHostName(r.target.host)) __builtin_trap();
  std::string_view head = r.forwardHead;
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) __builtin_trap();
    if (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n')) __builtin_trap();
  }
  return 0;
}
