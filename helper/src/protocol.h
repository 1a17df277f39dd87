// The control protocol's line format (see helper/README.md).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {

inline constexpr std::size_t kMaxLineBytes = 4096;
inline constexpr int kProtocolVersion = 1;

std::string percentEncode(std::string_view text);
std::optional<std::string> percentDecode(std::string_view text);

struct Request {
  std::string token;
  std::string command;
  std::vector<std::string> arguments;
};

// One line without its line end; nothing when it is not a well-formed request.
std::optional<Request> parseRequest(std::string_view line);
std::string formatRequest(const Request& request);

// Equal without revealing where or whether lengths differ.
bool tokensEqual(std::string_view a, std::string_view b);

}  // namespace orvik
