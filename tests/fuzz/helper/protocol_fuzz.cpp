// libFuzzer target of the control protocol's line parser: the root helper parses whatever a
// local program sends. A parsed request must survive formatting and parsing again unchanged,
// and percent-encoding must round-trip any bytes. tun.open's and tun.policy's arguments and the
// journal's lines are parsed from the same input; a journal line that parses must format back to
// itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <orvik/protocol.h>

#include "journal.h"
#include "open_request.h"
#include "token_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  namespace proto = orvik::proto;
  if (const auto request = proto::parseRequest(input)) {
    const auto again = proto::parseRequest(proto::formatRequest(*request));
    if (!again || again->token != request->token || again->command != request->command ||
        again->arguments != request->arguments) {
      std::abort();
    }
    (void)orvik::tokensEqual(request->token, "0123456789abcdef0123456789abcdef");
    std::string error;
    if (const auto open = orvik::parseOpenRequest(request->arguments, error)) {
      if (open->mtu < orvik::kMinMtu || open->mtu > orvik::kMaxMtu ||
          open->exclude.size() > orvik::kMaxExcludes ||
          open->nodes.size() > orvik::kMaxNodeEndpoints ||
          open->service.size() > orvik::kMaxServiceEndpoints ||
          open->pinned().size() > orvik::kMaxExcludes) {
        std::abort();
      }
    }
    (void)orvik::parsePolicyRequest(request->arguments, error);
  }
  if (proto::percentDecode(proto::percentEncode(input)) != std::string(input)) std::abort();
  if (const auto entry = orvik::parseEntry(input)) {
    const auto line = orvik::formatEntry(*entry);
    if (orvik::parseEntry(line) != entry) std::abort();
  }
  return 0;
}
