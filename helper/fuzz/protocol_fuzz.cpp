// libFuzzer target of the control protocol's line parser: the root helper parses whatever a
// local program sends. A parsed request must survive formatting and parsing again unchanged,
// and percent-encoding must round-trip any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto request = orvik::parseRequest(input)) {
    const auto again = orvik::parseRequest(orvik::formatRequest(*request));
    if (!again || again->token != request->token || again->command != request->command ||
        again->arguments != request->arguments) {
      std::abort();
    }
    (void)orvik::tokensEqual(request->token, "0123456789abcdef0123456789abcdef");
  }
  if (orvik::percentDecode(orvik::percentEncode(input)) != std::string(input)) std::abort();
  return 0;
}
