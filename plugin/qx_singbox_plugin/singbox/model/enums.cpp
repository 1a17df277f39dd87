/*
 * Maps texts to enum values without regard to letter case, by scanning the entries tables of the
 * header.
 */
#include "qx_singbox_plugin/singbox/model/enums.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace velmora::singbox {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative char values, which
  // non-ASCII bytes can be.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

ProxyType proxyTypeFromText(std::string_view text) {
  const std::string wanted = lower(text);
  for (const auto& entry : EnumTraits<ProxyType>::entries) {
    // Only the input is lowered, so ProxyType names in the table must stay lower case to be found.
    if (entry.name == wanted) return entry.value;
  }
  return ProxyType::unknown;
}

std::optional<SingboxAlert> alertFromText(std::string_view text) {
  const std::string wanted = lower(text);
  for (const auto& entry : EnumTraits<SingboxAlert>::entries) {
    if (lower(entry.name) == wanted) return entry.value;
  }
  return std::nullopt;
}

}  // namespace velmora::singbox
